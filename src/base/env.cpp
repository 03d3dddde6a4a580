#include "base/env.h"

#include <atomic>
#include <cstdlib>

namespace norvelta::base {

namespace {

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }
};

const ProcessEnvironment process_environment;
std::atomic<const Environment*> current{&process_environment};

}  // namespace

const Environment& environment() { return *current.load(std::memory_order_acquire); }

std::optional<std::string> env_var(std::string_view name) { return environment().get(name); }

ScopedEnvironment::ScopedEnvironment(const Environment& env) : previous_(current.exchange(&env)) {}

ScopedEnvironment::~ScopedEnvironment() { current.store(previous_); }

}  // namespace norvelta::base
