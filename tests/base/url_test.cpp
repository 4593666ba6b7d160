/*
 * Tests has_stray_character and parse_url. Whitespace, controls, backslashes and non-ASCII bytes
 * are refused with fixed messages before parsing. Accepted texts come back normalised, with the
 * default port filled in. Errors from the parser itself are passed on in its own wording.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

// Every caller (access decision, updater, start-up hook, configuration
// generator) refuses these before the parser sees them.
TEST(ParseUrl, RefusesStrayCharactersBeforeParsing) {
  struct Case {
    std::string text;
    const char* says;
  } cases[] = {
      {"http://127.0.0.1:8100/a b", "contains whitespace or control characters"},
      {"http://127.0.0.1:8100/\t", "contains whitespace or control characters"},
      {std::string("http://127.0.0.1:8100/\0x", 24), "contains whitespace or control characters"},
      {"http://127.0.0.1:8100/\x7f", "contains whitespace or control characters"},
      {"http://evil.test\\@127.0.0.1:8100/", "contains a backslash or a non-ASCII byte"},
      {"http://b\xc3\xbc" "cher.test/", "contains a backslash or a non-ASCII byte"},
  };
  // Each case must be flagged by the pre-check and refused by parse_url with the matching message;
  // the explicit length of 24 keeps the embedded NUL and the byte after it in the string.
  for (const auto& c : cases) {
    EXPECT_TRUE(has_stray_character(c.text)) << c.text;
    auto r = parse_url(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.says) << c.text;
  }
  // A percent-escaped plus sign in a query is not stray; only raw bytes count.
  EXPECT_FALSE(has_stray_character("https://u.test/tarnwick/latest.json?v=1.0.3%2B5"));
}

TEST(ParseUrl, GivesTheNormalisedPartsWithTheDefaultPort) {
  auto a = parse_url("HTTP://localhost:8100");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->scheme, "http");
  EXPECT_EQ(a->host, "localhost");
  EXPECT_EQ(a->port, "8100");
  // The capital scheme comes back lowercased, and the empty path as a single trailing slash.
  EXPECT_EQ(a->url, "http://localhost:8100/");

  auto b = parse_url("https://u.test/tarnwick/latest.json");
  ASSERT_TRUE(b) << b.error();
  // With no port in the text, the https default is filled in, as a string.
  EXPECT_EQ(b->port, "443");

  // Schemes libcurl does not know are read all the same.
  auto c = parse_url("tauri://localhost");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->scheme, "tauri");
  EXPECT_EQ(c->host, "localhost");
}

TEST(ParseUrl, PassesTheParsersOwnWordsOn) {
  // 99999 passes the stray-character check but is out of range, so the message is the parser's
  // own.
  auto r = parse_url("http://127.0.0.1:99999");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Port number was not a decimal number between 0 and 65535");
  // For these, only a non-empty message is required, not any exact wording.
  for (const char* text : {"", "no-scheme-at-all", "http://[::1"}) {
    auto bad = parse_url(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_FALSE(bad.error().empty()) << text;
  }
}

}  // namespace
}  // namespace tw
