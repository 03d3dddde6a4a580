#pragma once
// Every fallible operation answers Result<T>: the value, or the exact
// user-facing error text.
#include <expected>
#include <string>
#include <utility>

namespace norvelta {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace norvelta
