/*
 * Tests the Dispatcher's decision chain for one call. The call's origin and command name are
 * checked against the configuration's frontend and allowed list, an optional own-pages rule and an
 * admission hook. Plug-in names then route by group to added plug-ins, and other names go to the
 * program's handler closure. The parameterised table exercises origins, names, thrown exceptions
 * and argument decoding, and every case must get exactly one answer. Further tests cover the
 * own-pages rule, errors raised while decoding arguments, and splitting plug-in names.
 */
#include "shell/dispatch.hpp"

#include <gtest/gtest.h>

#include "tests/shell/call_helpers.hpp"
#include "shell/access.hpp"
#include "shell/args.hpp"
#include "tests/shell/test_config.hpp"

namespace tw::shell {
namespace {

using testing::make_call;

// Answers only "ping"; any other command returns false, so the dispatcher has to produce the
// not-found error itself.
class ProbePlugin final : public Plugin {
 public:
  std::string name() const override { return "probe"; }
  Status initialize(const PluginContext&, const Json&) override { return {}; }
  bool handle(std::string_view command, Invoke& call) override {
    if (command != "ping") return false;
    call.responder.resolve("pong");
    return true;
  }
};

struct Case {
  const char* what;
  std::string origin;
  std::string command;
  bool ok;
  Json payload;
};

class DispatchTest : public ::testing::TestWithParam<Case> {};

TEST_P(DispatchTest, AnswersEachCallExactlyOnceWithTheRightOutcome) {
  const Case& c = GetParam();
  // "other" and "absent|x" are admitted though nothing serves them, which separates a not-found
  // answer from an ACL refusal.
  testing::TestConfig cfg("http://localhost:8100/", {"plugin:probe|ping", "plugin:probe|other", "plugin:absent|x"});
  ProbePlugin probe;
  // The program's handler: echo returns the arguments, add decodes integer a and answers a + 1,
  // and throws raises an exception. Any other name returns false.
  Dispatcher d(&cfg.get(), [](App&, Invoke& call) {
    if (call.command == "echo") {
      call.responder.resolve(call.args);
      return true;
    }
    if (call.command == "add") {
      auto a = arg<int>(call, "a");
      if (!a) {
        call.responder.reject(a.error());
        return true;
      }
      call.responder.resolve(*a + 1);
      return true;
    }
    // The dispatcher catches this and rejects with "command throws failed: boom", as the last
    // table case expects.
    if (call.command == "throws") throw std::runtime_error("boom");
    return false;
  });
  d.add_plugin(&probe);
  testing::NoWindowApp app;
  // Every case sends {"a": 41}, so echo answers kArgs and add answers 42.
  auto [call, answer] = make_call(c.command, Json{{"a", 41}}, c.origin);
  d.dispatch(app, call);
  // Exactly one answer, whether the call was refused, not found, thrown or served.
  EXPECT_EQ(answer->count, 1) << c.what;
  EXPECT_EQ(answer->ok, c.ok) << c.what;
  EXPECT_EQ(answer->payload, c.payload) << c.what;
}

const Json kArgs = Json{{"a", 41}};

INSTANTIATE_TEST_SUITE_P(
    Routing, DispatchTest,
    ::testing::Values(
        Case{"admitted plug-in call from the frontend origin", "http://localhost:8100", "plugin:probe|ping", true,
             "pong"},
        Case{"same call from another host is remote", "http://127.0.0.1:8100", "plugin:probe|ping", false,
             "Command plugin:probe|ping not allowed by ACL"},
        Case{"opaque origin is remote", "null", "plugin:probe|ping", false,
             "Command plugin:probe|ping not allowed by ACL"},
        Case{"missing origin is remote", "", "plugin:probe|ping", false,
             "Command plugin:probe|ping not allowed by ACL"},
        Case{"name outside the table is refused even locally", "http://localhost:8100", "plugin:probe|made_up", false,
             "Command plugin:probe|made_up not allowed by ACL"},
        Case{"admitted name the plug-in does not know", "http://localhost:8100", "plugin:probe|other", false,
             "command plugin:probe|other not found"},
        Case{"admitted name of a group nobody provides", "http://localhost:8100", "plugin:absent|x", false,
             "command plugin:absent|x not found"},
        Case{"program command from a remote page", "http://127.0.0.1:8100", "echo", true, kArgs},
        Case{"program command from an opaque origin", "null", "echo", true, kArgs},
        Case{"names are case-sensitive", "http://127.0.0.1:8100", "Echo", false, "command Echo not found"},
        Case{"an added character makes another name", "http://127.0.0.1:8100", "echo_", false,
             "command echo_ not found"},
        Case{"decoded argument reaches the handler", "null", "add", true, 42},
        Case{"a throwing handler becomes the call's error", "null", "throws", false, "command throws failed: boom"}),
    [](const ::testing::TestParamInfo<Case>& p) { return "case" + std::to_string(p.index); });

// With the program's rule for its own pages: its commands only for its
// pages, the frontend location local only while it is one of them, and the
// call's admission hook run only for admitted calls.
TEST(DispatchOwnPages, ProgramCommandsOnlyForOurPagesAndTheFrontendOnlyWhileOurs) {
  // Only ping is admitted, so the rest of this test turns on the own-pages rule alone.
  testing::TestConfig cfg("http://localhost:8100/", {"plugin:probe|ping"});
  ProbePlugin probe;
  Dispatcher d(&cfg.get(), [](App&, Invoke& call) {
    if (call.command != "echo") return false;
    call.responder.resolve(call.args);
    return true;
  });
  d.add_plugin(&probe);
  // Captured by reference, so each dispatch sees the value set for its case.
  bool frontend_ours = true;
  // Admits http on either loopback name at port 8101, and at port 8100 only while frontend_ours is
  // true. For example, https on 8101 fails on the scheme, and 8102 fails on the port.
  d.set_own_pages([&](App&, std::string_view address) {
    auto a = parse_page_address(address);
    return a && a->scheme == "http" && (a->host == "127.0.0.1" || a->host == "localhost") &&
           (a->port == "8101" || (a->port == "8100" && frontend_ours));
  });
  testing::NoWindowApp app;
  struct OwnCase {
    const char* origin;
    const char* command;
    bool frontend_ours;
    bool ok;
  };
  // A refused call always gets the ACL message, even for a name no handler knows, because refusal
  // comes before lookup. Plug-in ping from the frontend is refused once the frontend stops being
  // ours.
  const OwnCase cases[] = {
      {"http://127.0.0.1:8101", "echo", true, true},
      {"http://localhost:8101", "echo", true, true},
      {"http://127.0.0.1:8102", "echo", true, false},
      {"https://127.0.0.1:8101", "echo", true, false},
      {"null", "echo", true, false},
      {"", "echo", true, false},
      {"http://evil.example", "no_such_command", true, false},
      {"http://localhost:8100", "plugin:probe|ping", true, true},
      {"http://localhost:8100", "plugin:probe|ping", false, false},
      {"http://localhost:8100", "echo", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + c.command + (c.frontend_ours ? "" : ", frontend not ours"));
    frontend_ours = c.frontend_ours;
    int admitted = 0;
    auto [call, answer] = make_call(c.command, Json{{"a", 1}}, c.origin);
    // Counts how often the hook runs; returning nullopt lets the call continue.
    call.on_admitted = [&]() -> std::optional<std::string> {
      ++admitted;
      return std::nullopt;
    };
    d.dispatch(app, call);
    EXPECT_EQ(answer->count, 1);
    EXPECT_EQ(answer->ok, c.ok) << answer->payload;
    // Every admitted call here succeeds, so the hook count must match ok exactly: 1 when admitted,
    // 0 when refused.
    EXPECT_EQ(admitted, c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(answer->payload, "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  // The hook's error refuses an admitted call before any handler runs.
  auto [call, answer] = make_call("echo", Json::object(), "http://127.0.0.1:8101");
  // An error string from the hook becomes the call's rejection, and echo never runs.
  call.on_admitted = []() -> std::optional<std::string> { return "too many open channels"; };
  d.dispatch(app, call);
  EXPECT_EQ(answer->payload, "too many open channels");
  EXPECT_FALSE(answer->ok);
}

// The handler accepts any name, so "sum" reaches it and only argument decoding can fail.
TEST(DispatchArgs, ArgumentErrorsNameTheCommandAndTheKey) {
  testing::TestConfig cfg("http://localhost:8100/", {});
  Dispatcher d(&cfg.get(), [](App&, Invoke& call) {
    auto a = arg<int>(call, "a");
    if (!a) call.responder.reject(a.error());
    else call.responder.resolve(*a);
    return true;
  });
  testing::NoWindowApp app;
  // Missing, null, string, fractional, out-of-int-range (1e12) and non-object arguments must each
  // fail with a message naming both the command and the key.
  for (Json args : {Json::object(), Json{{"a", nullptr}}, Json{{"a", "1"}}, Json{{"a", 1.5}}, Json{{"a", 1e12}},
                    Json::array()}) {
    auto [call, answer] = make_call("sum", args);
    d.dispatch(app, call);
    ASSERT_FALSE(answer->ok) << args.dump();
    const std::string text = answer->payload.get<std::string>();
    EXPECT_NE(text.find("sum"), std::string::npos) << text;
    EXPECT_NE(text.find("`a`"), std::string::npos) << text;
  }
}

// The group is the text between "plugin:" and "|", and the command is the text after it. Without
// "|" the command is empty, and without the prefix the group is empty.
TEST(SplitPluginName, SeparatesGroupAndCommand) {
  EXPECT_EQ(split_plugin_name("plugin:updater|check").group, "updater");
  EXPECT_EQ(split_plugin_name("plugin:updater|check").command, "check");
  EXPECT_EQ(split_plugin_name("plugin:updater").command, "");
  EXPECT_EQ(split_plugin_name("spawn_server").group, "");
}

}  // namespace
}  // namespace tw::shell
