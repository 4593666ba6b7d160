#include "base/debug_quote.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string input;
  std::string quoted;
};

TEST(DebugQuote, EscapesQuotesBackslashesAndControlsAndKeepsText) {
  const Case cases[] = {
      {"", R"("")"},
      {"Could not find the tarnwick-server sidecar. Looked in ~/.tarnwick/.",
       R"("Could not find the tarnwick-server sidecar. Looked in ~/.tarnwick/.")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"c1 \xc2\x9b", R"("c1 \u{9b}")"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "\"caf\xc3\xa9 \xe2\x80\x94 ok\""},
      {"bad \xff byte", R"("bad \x{ff} byte")"},
      {"cut \xe2\x80", R"("cut \x{e2}\x{80}")"},
      {"it's", R"("it's")"},
  };
  // The failure message prints the expected quoted text, so a failing case can be found by its
  // quoted form.
  for (const Case& c : cases) EXPECT_EQ(tw::debug_quote(c.input), c.quoted) << c.quoted;
}

}  // namespace
