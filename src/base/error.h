#pragma once
// Display texts of operating-system errors, in the form users see them:
// "Permission denied (os error 13)".
#include <string>
#include <string_view>

namespace norvelta::base {

// strerror text of `code`, then " (os error <code>)".
std::string os_error_text(int code);

// `prefix` followed by os_error_text(code); for the "...: " texts.
std::string os_error_with(std::string_view prefix, int code);

}  // namespace norvelta::base
