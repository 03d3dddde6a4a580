// Results and errors: an error's kind and errno travel with its text
// through NV_TRY, and the text reads, joins and compares as before.
#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace norvelta {
namespace {

Result<int> opened(bool ok) {
  if (ok) return 3;
  return fail("Permission denied (os error 13)", ErrorKind::os, EACCES);
}

Result<int> doubled(bool ok) {
  NV_TRY(fd, opened(ok));
  return fd * 2;
}

TEST(Result, TryPassesTheValueOrTheWholeError) {
  EXPECT_EQ(doubled(true).value(), 6);
  auto failed = doubled(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Permission denied (os error 13)");
  EXPECT_EQ(failed.error().kind(), ErrorKind::os);
  EXPECT_EQ(failed.error().code(), EACCES);
  // A new text made from an error is a plain error again.
  Status wrapped = fail("failed to open SKILL.md: " + failed.error());
  EXPECT_EQ(wrapped.error(), "failed to open SKILL.md: Permission denied (os error 13)");
  EXPECT_EQ(wrapped.error().kind(), ErrorKind::unspecified);
  EXPECT_EQ(wrapped.error().code(), 0);
}

TEST(Result, ComparesByValueAndErrorText) {
  EXPECT_EQ(Result<std::string>("null"), Result<std::string>(std::string("null")));
  EXPECT_EQ(Result<std::string>(fail("gone")), Result<std::string>(fail("gone", ErrorKind::os, ENOENT)));
  EXPECT_FALSE(Result<std::string>(fail("gone")) == Result<std::string>(std::string("gone")));
  EXPECT_EQ(Status(), Status());
}

}  // namespace
}  // namespace norvelta
