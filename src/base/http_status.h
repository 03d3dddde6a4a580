#pragma once
// Status codes of HTTP answers as people read them: the three digits, a
// blank and the standard reason phrase ("404 Not Found"). The phrase comes
// from the standard's registry, never from the server, whose own phrase may
// say anything (or nothing, in HTTP/2).
#include <string>
#include <string_view>

namespace norvelta::base::http {

// The registered reason phrase of `code`; empty for a code without one.
std::string_view reason_phrase(int code);

// "404 Not Found"; a code without a registered phrase reads
// "599 <unknown status code>".
std::string status_text(int code);

}  // namespace norvelta::base::http
