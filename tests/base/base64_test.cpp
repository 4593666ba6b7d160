#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

TEST(DecodeBase64, DecodesEachPaddingForm) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"RWQAAQID", std::string("Ed\0\1\2\3", 6)},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
}

// One text per byte string: anything else is refused, so a key or signature
// cannot be spelt two ways.
TEST(DecodeBase64, RefusesEverythingButTheStrictForm) {
  for (const char* text : {"QQ", "QQ=", "QUJ", "Q===", "=QQQ", "QQ=A", "QQ==QQ==", "QUJD\n", " QUJD", "QU-D",
                           "QU_D", "QR==", "QUJ="}) {
    auto r = decode_base64(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "invalid Base64 text") << text;
  }
}

}  // namespace
}  // namespace tw
