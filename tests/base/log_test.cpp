/*
 * Checks the exact bytes that log_warning and log_error write to stderr, first from one thread and
 * then from eight at once. Both tests start the capture before the first record and read it back
 * after the last, so the compared text holds the records of that test.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace norvelta::base {
namespace {

// Warnings and errors share one format, one line per record.
TEST(Log, RecordsAreOneLineEachWithTheProgramsPrefix) {
  testing::internal::CaptureStderr();
  log_warning("installed Skill but could not remove its backup: Permission denied (os error 13)");
  log_error("Failed to persist the Clerk session: refused");
  log_warning("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[norvelta] installed Skill but could not remove its backup: Permission denied (os error 13)\n"
            "[norvelta] Failed to persist the Clerk session: refused\n"
            "[norvelta] \n");
}

// Records of threads logging at the same time never mix within a line.
TEST(Log, ConcurrentRecordsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter, 'a' for thread 0 up to 'h' for thread 7, so a byte
      // from another record is recognisable.
      const std::string text(2000, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) (t % 2 ? log_error : log_warning)(text);
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(testing::internal::GetCapturedStderr());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // The prefix "[norvelta] " is 11 bytes and the text 2000, which makes 2011; getline has
    // already dropped the newline.
    ASSERT_EQ(line.size(), 2011u);
    ASSERT_TRUE(line.starts_with("[norvelta] ")) << line.substr(0, 40);
    ASSERT_EQ(line.find_first_not_of(line[11], 11), std::string::npos) << "a record was cut by another";
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace norvelta::base
