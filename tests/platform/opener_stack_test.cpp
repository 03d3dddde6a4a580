// In the tests that run with the stand-ins, the desktop's opener finds the
// stand-ins' fake browser first on PATH, and that browser walks the web
// site's sign-in page as a person would: it presses the page's button and
// follows the site back towards the application's loopback callback.
#include "platform/opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/devstack.h"
#include "support/temp_dir.h"

namespace norvelta::platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::vector<json> log_lines(const std::filesystem::path& file) {
  std::vector<json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
  return lines;
}

TEST(OpenerStack, TheFakeBrowserPressesTheSignInPagesButton) {
  const std::string site = test_support::devstack_info().at("site").get<std::string>();
  const std::filesystem::path folder = test_support::make_temp_folder("opener-stack");
  const std::filesystem::path log = folder / "browser.log";
  ::setenv("NORVELTA_FAKE_BROWSER_LOG", log.c_str(), 1);

  XdgOpener opener;
  ASSERT_TRUE(opener.open(site + "/desktop-browser-auth?state=opener-test"));
  // The walk ends with a `done` line, or an `error` one when nothing answers
  // at the application's callback.
  std::vector<json> lines;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    lines = log_lines(log);
    if (!lines.empty() && (lines.back().contains("done") || lines.back().contains("error"))) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(lines.size(), 3u) << json(lines).dump();
  EXPECT_EQ(lines[0].value("method", ""), "GET");
  EXPECT_EQ(lines[0].value("status", 0), 200);
  EXPECT_EQ(lines[1].value("method", ""), "POST");
  EXPECT_EQ(lines[1].value("status", 0), 303);
  const std::string location = lines[1].value("location", "");
  EXPECT_TRUE(location.starts_with("http://localhost:19886/callback?token=ey")) << location;
  EXPECT_TRUE(location.ends_with("&state=opener-test")) << location;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace norvelta::platform
