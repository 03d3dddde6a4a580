#pragma once
// A fixed table of environment variables, for tests: installed with
// base::ScopedEnvironment, it replaces the process environment so that no
// test reads or changes the real one.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.h"

namespace norvelta::base {

class MapEnvironment : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name) {
    auto it = vars_.find(name);
    if (it != vars_.end()) vars_.erase(it);
  }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace norvelta::base
