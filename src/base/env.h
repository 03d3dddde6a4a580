#pragma once
// Access to environment variables. Production reads the process
// environment; tests install their own table with ScopedEnvironment so that
// no test touches the real one.
#include <optional>
#include <string>
#include <string_view>

namespace norvelta::base {

class Environment {
 public:
  virtual ~Environment() = default;
  // The raw bytes of the variable, or nullopt when it is unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The environment in force: the process environment unless a test replaced it.
const Environment& environment();

// Shorthand for environment().get(name).
std::optional<std::string> env_var(std::string_view name);

// Replaces environment() for its lifetime (tests only; not thread-safe
// against concurrent readers while it is being installed or removed).
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const Environment& env);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const Environment* previous_;
};

}  // namespace norvelta::base
