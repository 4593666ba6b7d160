#include "server/pages.hpp"

#include <gtest/gtest.h>

namespace tw::server {
namespace {

TEST(HtmlEscape, EscapesMarkupAndRepairsInvalidUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Aldric", "Aldric"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"\"q\" 'q'", "&quot;q&quot; &#39;q&#39;"},
      {"&amp;", "&amp;amp;"},
      {"Zoë 龍 🐉", "Zoë 龍 🐉"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                              // truncated sequence
      {"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong '<'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

TEST(FillTemplate, SubstitutesInOnePassWithoutRescanningValues) {
  const std::map<std::string, std::string> values = {{"A", "{{B}}"}, {"B", "bee"}, {"E", ""}};
  const struct {
    std::string tpl, out;
  } cases[] = {
      {"x{{A}}y{{B}}z", "x{{B}}ybeez"},
      {"{{E}}", ""},
      {"{{missing}} {{B}}", "{{missing}} bee"},
      {"{{{{B}}", "{{bee"},
      {"{{B", "{{B"},
      {"no placeholders", "no placeholders"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_template(c.tpl, values), c.out) << c.tpl;
}

TEST(Pages, LauncherIsSelfContainedAndKnowsItsPort) {
  const std::string page = launcher_page(8150);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_NE(page.find("data-port=\"8150\""), std::string::npos);
  EXPECT_NE(page.find("desktop.invoke"), std::string::npos);
  for (const char* external : {"src=\"http", "href=\"http", "@import", "url(http", "<script src"}) {
    EXPECT_EQ(page.find(external), std::string::npos) << external;
  }
}

TEST(Pages, SessionShowsEscapedCharacterAndNoLauncher) {
  const std::string page = session_page(8151, "<script>alert('x')</script> & {{PORT}}");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; {{PORT}}"), std::string::npos);
  EXPECT_NE(page.find("http://localhost:8151"), std::string::npos);
  EXPECT_EQ(page.find("desktop.invoke"), std::string::npos);
  EXPECT_EQ(page.find("Start a session"), std::string::npos);
}

}  // namespace
}  // namespace tw::server
