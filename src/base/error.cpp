#include "base/error.h"

#include <cstring>

#include <fmt/format.h>

namespace norvelta::base {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code);
}

std::string os_error_with(std::string_view prefix, int code) { return std::string(prefix) + os_error_text(code); }

}  // namespace norvelta::base
