/*
 * Checks the exact text built from a fixed error and stack, that ToError carries the same text,
 * and that a really captured stack has at least three lines.
 */
#include "engine/p2p/stack_error.h"

#include <gtest/gtest.h>

namespace p2p {
namespace {

TEST(StackErrorTest, TextHoldsTheErrorAndTheStack) {
  StackError e{"Unknown channel 7F", "frame one\nframe two\n"};
  EXPECT_EQ(e.String(), "Error: Unknown channel 7F\nStack: frame one\nframe two\n");
  EXPECT_EQ(e.ToError().Message(), e.String());

  StackError here = NewStackError("boom");
  EXPECT_EQ(here.Err, "boom");
  // Several frames: this test, gtest's runner, main.
  EXPECT_GE(std::count(here.Stack.begin(), here.Stack.end(), '\n'), 3) << here.Stack;
  EXPECT_EQ(here.String().rfind("Error: boom\nStack: ", 0), 0u);
}

}  // namespace
}  // namespace p2p
