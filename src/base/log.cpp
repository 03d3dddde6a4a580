#include "base/log.h"

#include <errno.h>
#include <unistd.h>

#include <string>

namespace norvelta::base {

namespace {

// One write per record, so that records of threads logging at the same
// time never interleave within a line.
void write_record(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 12);
  line += "[norvelta] ";
  line += text;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere to log to: the record is dropped
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void log_warning(std::string_view text) { write_record(text); }

void log_error(std::string_view text) { write_record(text); }

}  // namespace norvelta::base
