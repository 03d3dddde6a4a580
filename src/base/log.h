#pragma once
// The program's log. Warnings and errors that no caller reports (a
// clean-up that failed after the work itself succeeded, a background
// service that stopped, an update that had to be rolled back, a start that
// could not go on) go to standard error, one line per record, in one
// format: "[norvelta] " followed by the text. Nothing else in the program
// writes to standard error.
#include <string_view>

namespace norvelta::base {

// Something went wrong that the program works around: it carries on as
// before.
void log_warning(std::string_view text);

// Something failed that nothing else will report.
void log_error(std::string_view text);

}  // namespace norvelta::base
