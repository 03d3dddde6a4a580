/*
 * Checks that copies of a RuntimeVersionState share their values: what is set through the copy is
 * read back through the original, while a separately constructed state still has its defaults.
 */
#include "base/runtime_version_state.h"

#include <gtest/gtest.h>

namespace norvelta::base {
namespace {

TEST(RuntimeVersionState, StartsAtTheBuiltInInterfaceAndCopiesShareValues) {
  RuntimeVersionState state;
  EXPECT_EQ(state.web_sequence(), 1u);
  EXPECT_FALSE(state.policy_verified());
  RuntimeVersionState copy = state;
  copy.set_web_sequence(42);
  copy.set_policy_verified(true);
  EXPECT_EQ(state.web_sequence(), 42u);
  EXPECT_TRUE(state.policy_verified());
  // A fresh state has its own handles.
  EXPECT_EQ(RuntimeVersionState().web_sequence(), 1u);
}

}  // namespace
}  // namespace norvelta::base
