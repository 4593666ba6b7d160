/*
 * Checks the navigation rules as tables of cases: which addresses count as web addresses, what a
 * main-frame navigation gets depending on whether the page is the program's own and whether a user
 * gesture asked for it, and what a request for a new window gets. Each check streams the address,
 * plus the flags where there are any, so a failing row is named in the output.
 */
#include "shell/navigation_rule.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::shell {
namespace {

// Only http and https addresses with a host pass, in any letter case and with a port or user info.
// Other schemes, an empty host, spaces, a newline, a backslash, raw non-ASCII bytes, a leading
// dash and the empty string are all refused.
TEST(NavigationRule, OnlyPlainWebAddressesCountAsWebAddresses) {
  struct Case {
    std::string address;
    bool web;
  };
  const Case cases[] = {
      {"http://example.com/", true},
      {"https://example.com/a?b=c#d", true},
      {"HTTPS://example.com/", true},
      {"http://127.0.0.1:8100/", true},
      {"http://user:pw@example.com/", true},
      {"ftp://example.com/", false},
      {"mailto:a@example.com", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"about:blank", false},
      {"file:///etc/passwd", false},
      {"blob:http://example.com/1234", false},
      {"ipc://localhost/x", false},
      {"http://", false},
      {"http://:8100/", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--flag", false},
      {"https://exa\\mple.com/", false},
      {"https://ex\xc3\xa4mple.com/", false},
      {"", false},
      {"-https://example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_address(c.address), c.web) << c.address;

  // The length limit is inclusive. head is 20 characters, so padding with kMaxBrowserAddress - 20
  // letters gives exactly kMaxBrowserAddress and passes, and one letter more fails.
  const std::string head = "https://example.com/";
  EXPECT_TRUE(is_web_address(head + std::string(kMaxBrowserAddress - head.size(), 'a')));
  EXPECT_FALSE(is_web_address(head + std::string(kMaxBrowserAddress - head.size() + 1, 'a')));
}

// The program's own pages are shown with or without a gesture. Any other page is stopped unless a
// gesture asked for it, and even then it goes to the browser only if it is a web address. Port
// 8150 on the same host does not count as ours.
TEST(NavigationRule, MainFrameShowsOursAndSendsOnlyAskedForWebAddressesToTheBrowser) {
  struct Case {
    const char* address;
    bool ours;
    bool gesture;
    Verdict verdict;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8100/", true, false, Verdict::Show},
      {"http://127.0.0.1:8100/", true, true, Verdict::Show},
      {"https://example.com/", false, false, Verdict::Stop},
      {"https://example.com/", false, true, Verdict::OpenInBrowser},
      {"http://127.0.0.1:8150/", false, true, Verdict::OpenInBrowser},
      {"mailto:a@example.com", false, true, Verdict::Stop},
      {"data:text/html,hi", false, true, Verdict::Stop},
      {"file:///etc/passwd", false, true, Verdict::Stop},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_main_frame(c.address, c.ours, c.gesture), c.verdict)
        << c.address << " ours=" << c.ours << " gesture=" << c.gesture;
}

// A new window is never shown. Even the program's own address is only handed to the browser, and
// only when a gesture asked for it and the address is a web address.
TEST(NavigationRule, NewWindowIsNeverShownOnlyHandedOnWhenAskedFor) {
  EXPECT_EQ(decide_new_window("https://example.com/", true), Verdict::OpenInBrowser);
  EXPECT_EQ(decide_new_window("http://127.0.0.1:8100/", true), Verdict::OpenInBrowser);
  EXPECT_EQ(decide_new_window("https://example.com/", false), Verdict::Stop);
  EXPECT_EQ(decide_new_window("about:blank", true), Verdict::Stop);
  EXPECT_EQ(decide_new_window("javascript:alert(1)", true), Verdict::Stop);
  EXPECT_EQ(decide_new_window("", true), Verdict::Stop);
}

}  // namespace
}  // namespace tw::shell
