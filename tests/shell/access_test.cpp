#include "shell/access.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace tw::shell {
namespace {

using config::CommandGrants;
using config::Config;
using config::Grant;
using config::OriginKind;

const Config& real() {
  static const Config c = config::construct();
  return c;
}

struct Decision {
  const char* frame;
  const char* command;
  bool admitted;
  const char* why;
  const char* window = "main";
  const char* webview = "main";
};

// Classifications stated here on purpose:
// - the host is compared after libcurl's normalisation, which decodes percent
//   escapes but keeps the case: "LOCALHOST" is another host, so remote;
// - "localhost." (trailing dot) is another host: remote;
// - opaque origins are never local, a blob: URL whatever origin it names.
const Decision kDecisions[] = {
    // The frontend location, as an origin and as a full address, any path, any window.
    {"http://localhost:8100", "plugin:window|inner_size", true, "frontend origin"},
    {"http://localhost:8100/", "plugin:updater|check", true, "frontend address"},
    {"http://localhost:8100/deep/page.html?q=1#frag", "plugin:updater|check", true, "frontend, other path",
     "settings", "side"},
    {"http://localhost:08100/", "plugin:window|title", true, "port written with a leading zero"},
    {"http://%6cocalhost:8100/", "plugin:window|title", true, "percent-escaped host decodes to localhost"},
    {"http://user@localhost:8100/", "plugin:window|title", true, "credentials do not change the host"},
    // The page the application really shows is remote.
    {"http://127.0.0.1:8100", "plugin:updater|check", false, "main window origin"},
    {"http://127.0.0.1:8137/", "plugin:window|title", false, "main window address"},
    {"http://127.0.0.1:8100/", "spawn_server", true, "program commands are not looked up"},
    {"http://127.0.0.1:8100/", "kill_server", true, "program commands are not looked up"},
    {"http://127.0.0.1:8100/", "list_servers", true, "program commands are not looked up"},
    {"http://127.0.0.1:8100/", "get_binary_path", true, "program commands are not looked up"},
    {"null", "no_such_program_command", true, "the program's handler declines it, not the ACL"},
    // Hostile and look-alike addresses.
    {"http://localhost:8100@evil.example/", "plugin:updater|check", false, "frontend as credentials"},
    {"http://evil.example/#http://localhost:8100/", "plugin:updater|check", false, "frontend in fragment"},
    {"http://evil.example/?http://localhost:8100/", "plugin:updater|check", false, "frontend in query"},
    {"http://localhost.evil.example:8100/", "plugin:updater|check", false, "frontend as subdomain"},
    {"http://evil.example\\@localhost:8100/", "plugin:updater|check", false,
     "backslash: the web reads host evil.example"},
    {"http://localhost.:8100/", "plugin:updater|check", false, "trailing dot is another host"},
    {"http://LOCALHOST:8100/x", "plugin:updater|check", false, "upper case is kept by the parser"},
    {"http://[::1]:8100/", "plugin:updater|check", false, "loopback address is not the name"},
    {"http://127.0.0.1:8100/", "plugin:updater|check", false, "loopback address is not the name"},
    {"https://localhost:8100/", "plugin:updater|check", false, "other scheme"},
    {"http://localhost:8101/", "plugin:updater|check", false, "other port"},
    {"http://localhost/", "plugin:updater|check", false, "default port 80 is not 8100"},
    {"ws://localhost:8100/", "plugin:updater|check", false, "other scheme, same port"},
    {"about:blank", "plugin:window|title", false, "opaque"},
    {"data:text/html,x", "plugin:window|title", false, "opaque"},
    {"file:///etc/passwd", "plugin:window|title", false, "opaque"},
    {"blob:http://localhost:8100/x", "plugin:window|title", false, "opaque, whatever origin it names"},
    {"null", "plugin:window|title", false, "opaque origin"},
    {"", "plugin:window|title", false, "empty"},
    {"%%%garbage", "plugin:window|title", false, "garbage"},
    {" http://localhost:8100/", "plugin:window|title", false, "leading space"},
    {"http://localhost:8100/\n", "plugin:window|title", false, "control character"},
    // The shell serves no pages of its own: its former scheme address is
    // no local page (any page could name it without being served by us).
    {"tarnwick://localhost", "plugin:window|title", false, "no scheme of the shell's own"},
    {"tarnwick://localhost/index.html", "plugin:app|version", false, "no scheme of the shell's own"},
    {"tarnwick://evil.example", "plugin:window|title", false, "own scheme, other host"},
    // Names outside the table are refused even for local pages.
    {"http://localhost:8100/", "plugin:window|close", false, "closes a window"},
    {"http://localhost:8100/", "plugin:window|set_position", false, "moves a window"},
    {"http://localhost:8100/", "plugin:webview|create_webview_window", false, "creates a window"},
    {"http://localhost:8100/", "plugin:app|app_hide", false, "hides the application"},
    {"http://localhost:8100/", "plugin:madeup|thing", false, "made-up plug-in"},
    {"http://localhost:8100/", "plugin:window|inner_size_", false, "near miss"},
    {"http://localhost:8100/", "plugin:", false, "empty plug-in name"},
    {"http://localhost:8100/", "plugin:Window|inner_size", false, "names are case-sensitive"},
    // The channel fetch passes whatever the tables say.
    {"http://127.0.0.1:8100/", "plugin:__channel__|fetch", true, "channel data fetch"},
    {"null", "plugin:__channel__|fetch", true, "channel data fetch"},
};

TEST(CheckAccess, DecidesByOriginWindowAndName) {
  for (const auto& d : kDecisions) {
    SCOPED_TRACE(std::string(d.frame) + " " + d.command + ": " + d.why);
    auto r = check_access(real(), d.frame, d.window, d.webview, d.command);
    if (d.admitted) {
      EXPECT_EQ(r, std::nullopt) << *r;
    } else {
      EXPECT_EQ(r, std::optional<std::string>("Command " + std::string(d.command) + " not allowed by ACL"));
    }
  }
}

// The frontend location is local only while it is one of the program's own
// pages: while another program holds its port, its page gets nothing.
TEST(CheckAccess, CountsTheFrontendLocalOnlyWhileItIsOurs) {
  for (const char* frame : {"http://localhost:8100", "http://localhost:8100/x?y"}) {
    SCOPED_TRACE(frame);
    EXPECT_TRUE(is_local_origin(real(), frame, {}, true));
    EXPECT_FALSE(is_local_origin(real(), frame, {}, false));
    EXPECT_EQ(check_access(real(), frame, "main", "main", "plugin:updater|check", {}, false),
              std::optional<std::string>("Command plugin:updater|check not allowed by ACL"));
  }
  const std::array<std::string_view, 1> schemes = {"asset"};
  EXPECT_TRUE(is_local_origin(real(), "asset://localhost/x", schemes, false));
}

TEST(CheckAccess, ClassifiesAnOriginAndItsFullAddressTheSame) {
  const std::array<std::pair<const char*, const char*>, 5> pairs = {{
      {"http://localhost:8100", "http://localhost:8100/a/b?c#d"},
      {"http://127.0.0.1:8100", "http://127.0.0.1:8100/"},
      {"https://localhost:8100", "https://localhost:8100/x"},
      {"http://localhost", "http://localhost/index.html"},
      {"tarnwick://localhost", "tarnwick://localhost/x"},
  }};
  for (const auto& [origin, full] : pairs)
    EXPECT_EQ(is_local_origin(real(), origin), is_local_origin(real(), full)) << origin;
}

TEST(CheckAccess, TreatsRegisteredCustomSchemesAsLocalButNeverOpaqueOnes) {
  const std::array<std::string_view, 3> schemes = {"asset", "Tw-Pages", "blob"};
  EXPECT_TRUE(is_local_origin(real(), "asset://localhost/x.png", schemes));
  EXPECT_TRUE(is_local_origin(real(), "tw-pages://anything", schemes));
  EXPECT_FALSE(is_local_origin(real(), "blob:http://127.0.0.1:8100/x", schemes));
  EXPECT_FALSE(is_local_origin(real(), "other://localhost/", schemes));
  EXPECT_FALSE(is_local_origin(real(), "asset://localhost/x.png"));
  EXPECT_EQ(check_access(real(), "asset://localhost", "w", "v", "plugin:updater|check", schemes), std::nullopt);
}

// A hand-made table for what the real one does not have: remote grants,
// refusals and web-view patterns.
TEST(CheckAccess, AppliesRefusalsRemotePatternsAndLabelPatterns) {
  static constexpr std::string_view kAll[] = {"*"};
  static constexpr std::string_view kSettings[] = {"settings-*"};
  static constexpr std::string_view kPanel[] = {"panel?"};
  static constexpr Grant kLocalAll[] = {{OriginKind::Local, kAll, {}, {}}};
  static constexpr Grant kLocalSettings[] = {{OriginKind::Local, kSettings, kPanel, {}}};
  static constexpr Grant kRemoteDocs[] = {{OriginKind::Remote, kAll, {}, "https://docs.tarnwick.org/*"}};
  static constexpr CommandGrants kAllowed[] = {
      {"plugin:a|local_any", kLocalAll},
      {"plugin:a|local_settings", kLocalSettings},
      {"plugin:a|refused", kLocalAll},
      {"plugin:a|remote_docs", kRemoteDocs},
  };
  static constexpr CommandGrants kRefused[] = {{"plugin:a|refused", kLocalAll}};
  Config c = real();
  c.access.allowed = kAllowed;
  c.access.refused = kRefused;

  struct Case {
    const char* frame;
    const char* window;
    const char* webview;
    const char* command;
    bool admitted;
  };
  const Case cases[] = {
      {"http://localhost:8100/", "main", "main", "plugin:a|local_any", true},
      {"http://localhost:8100/", "main", "main", "plugin:a|refused", false},
      {"http://localhost:8100/", "settings-1", "x", "plugin:a|local_settings", true},
      {"http://localhost:8100/", "main", "panel1", "plugin:a|local_settings", true},
      {"http://localhost:8100/", "main", "panel12", "plugin:a|local_settings", false},
      {"http://localhost:8100/", "settings", "x", "plugin:a|local_settings", false},
      {"https://docs.tarnwick.org/guide", "main", "main", "plugin:a|remote_docs", true},
      {"https://docs.tarnwick.org", "main", "main", "plugin:a|remote_docs", true},
      {"https://docs.tarnwick.org.evil.example/", "main", "main", "plugin:a|remote_docs", false},
      {"http://localhost:8100/", "main", "main", "plugin:a|remote_docs", false},
      {"https://docs.tarnwick.org/", "main", "main", "plugin:a|local_any", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.frame) + " " + k.window + "/" + k.webview + " " + k.command);
    EXPECT_EQ(check_access(c, k.frame, k.window, k.webview, k.command).has_value(), !k.admitted);
  }

  // With the program-command check on, program commands are looked up too.
  c.access.program_command_check = true;
  EXPECT_EQ(check_access(c, "http://localhost:8100/", "main", "main", "spawn_server"),
            std::optional<std::string>("Command spawn_server not allowed by ACL"));
}

TEST(GlobMatch, MatchesStarsAndQuestionMarks) {
  struct G {
    const char* pattern;
    const char* text;
    bool match;
  };
  const G cases[] = {
      {"*", "", true},         {"*", "main", true},      {"main", "main", true},   {"main", "Main", false},
      {"ma?n", "main", true},  {"ma?n", "man", false},   {"*-1", "a-b-1", true},   {"a*b*c", "abbbc", true},
      {"a*b*c", "acb", false}, {"", "", true},           {"", "x", false},         {"**", "x", true},
  };
  for (const auto& g : cases) EXPECT_EQ(glob_match(g.pattern, g.text), g.match) << g.pattern << " / " << g.text;
}

}  // namespace
}  // namespace tw::shell
