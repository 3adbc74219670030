#include <gtest/gtest.h>
// Xlib defines None as a macro and gtest declares a type of that name, so gtest comes first.
#include "platform/x11/WindowProperty.hpp"

namespace muvra::platform::x11 {
namespace {

TEST(Latin1ToUtf8, EncodesTheUpperHalfInTwoBytes) {
  EXPECT_EQ(latin1ToUtf8("plain"), "plain");
  EXPECT_EQ(latin1ToUtf8("caf\xe9 \xa0\xff"), "caf\xc3\xa9 \xc2\xa0\xc3\xbf");
  EXPECT_EQ(latin1ToUtf8(std::string_view("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace muvra::platform::x11
