/*
 * Runs IsAddress over a table of texts, each paired with its wanted result.
 */
#include "util/address.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

TEST(IsAddressTest, FortyHexDigitsOnly) {
  const std::string forty = "0123456789abcdefABCDEF0123456789abcdefAB";
  // Later cases cut or extend this text, so their lengths depend on it.
  ASSERT_EQ(forty.size(), 40u);
  // "0x" plus 38 digits makes 40 characters, so that case passes the length test and fails at 'x'.
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {forty, true},
      {std::string(40, 'f'), true},
      {std::string(40, 'F'), true},
      {forty.substr(0, 39), false},
      {forty + "0", false},
      {"0x" + forty.substr(0, 38), false},
      {"0x" + forty, false},
      {forty.substr(0, 39) + "g", false},
      {forty.substr(0, 39) + " ", false},
      {std::string(20, '\0') + std::string(20, 'a'), false},
      {"", false},
  };
  // The brackets make a trailing blank or empty text visible on failure.
  for (const auto& c : cases) EXPECT_EQ(IsAddress(c.text), c.want) << "[" << c.text << "]";
}

}  // namespace
}  // namespace util
