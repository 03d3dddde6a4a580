// Status texts of HTTP answers: the registered phrase, never the server's.
#include "base/http_status.h"

#include <gtest/gtest.h>

namespace norvelta::base::http {
namespace {

TEST(HttpStatusTest, TextsUseTheRegisteredPhrase) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {307, "307 Temporary Redirect"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << code;
  EXPECT_EQ(reason_phrase(306), "");
}

}  // namespace
}  // namespace norvelta::base::http
