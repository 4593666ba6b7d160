/*
 * Tests the built-in plug-ins by feeding each command straight to a plug-in's handle method, with
 * no dispatcher in between. The run helper builds a call named the way the bridge would name it
 * and checks that the plug-in claims it and answers exactly once. Each test then reads the
 * answer's ok flag and payload. The event tests also capture what the bus pushes to listener
 * channels through per-webview sinks. The resource tests share one table across calls so that a
 * second close can be seen to fail.
 */
#include "shell/builtins.hpp"

#include <gtest/gtest.h>

#include "tests/shell/call_helpers.hpp"
#include "base/json_read.hpp"
#include "tests/shell/test_config.hpp"

namespace tw::shell {
namespace {

using testing::make_call;

// Names the call "plugin:<plug-in name>|<command>" with the frontend origin and the given label.
// It then hands only the bare command to handle, as the router would after splitting the name. A
// failed expectation still returns the answer, so the caller's own checks report too.
std::shared_ptr<testing::Answer> run(Plugin& p, std::string_view command, Json args,
                                     std::shared_ptr<ResourceTable> resources = nullptr,
                                     Channel::Sink sink = nullptr, std::string label = "main") {
  auto [call, answer] = make_call("plugin:" + p.name() + "|" + std::string(command), std::move(args),
                                  "http://localhost:8100", label);
  // make_call gives every call a fresh table, so it is replaced only when a test needs several
  // calls to see the same handles.
  if (resources) call.resources = resources;
  call.channel_sink = std::move(sink);
  // A true result means the plug-in took the call; a count other than 1 would show a missing or
  // doubled answer.
  EXPECT_TRUE(p.handle(command, call)) << command;
  EXPECT_EQ(answer->count, 1) << command;
  return answer;
}

TEST(AppPlugin, AnswersIdentityFromTheConfiguration) {
  testing::TestConfig cfg("http://localhost:8100/", {});
  auto p = make_app_plugin(cfg.get(), std::nullopt);
  EXPECT_EQ(run(*p, "name", {})->payload, "Tarnwick Test");
  EXPECT_EQ(run(*p, "version", {})->payload, "1.2.3");
  EXPECT_EQ(run(*p, "identifier", {})->payload, "org.tarnwick.test");
  // The test configuration sets no bundle type, so the command answers JSON null rather than an
  // empty string.
  EXPECT_EQ(run(*p, "bundle_type", {})->payload, nullptr);
  EXPECT_EQ(run(*p, "shell_version", {})->payload, std::string(shell_version()));
}

// Each listed command is one the plug-in knows but cannot serve here: it claims the call and
// rejects it, and never answers success.
TEST(UnavailableCommands, AnswerAnErrorNamingTheCommandNeverSuccess) {
  testing::TestConfig cfg("http://localhost:8100/", {});
  auto app = make_app_plugin(cfg.get(), std::nullopt);
  auto path = make_path_plugin();
  auto menu = make_unavailable_plugin("menu");
  struct Case {
    Plugin* plugin;
    const char* command;
  };
  for (Case c : {Case{app.get(), "register_listener"}, Case{path.get(), "resolve_directory"},
                 Case{menu.get(), "new"}, Case{menu.get(), "set_as_app_menu"}}) {
    auto a = run(*c.plugin, c.command, {});
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->payload, "command plugin:" + c.plugin->name() + "|" + c.command + " is not available in this build");
  }
  // This call has no responder set up; the check relies on handle returning false without
  // answering.
  Invoke call;
  EXPECT_FALSE(app->handle("no_such_command", call)) << "unknown names are left to the bridge's not-found error";
}

TEST(PathPlugin, DecodesItsArgumentsAndAnswers) {
  auto p = make_path_plugin();
  // The pieces join to "/a/b/../c", and normalising removes "b/.." to leave "/a/c".
  EXPECT_EQ(run(*p, "join", {{"paths", {"/a", "b/", "../c"}}})->payload, "/a/c");
  EXPECT_EQ(run(*p, "basename", {{"path", "/x/report.txt"}, {"ext", ".txt"}})->payload, "report");
  // A null ext is treated like no ext, so nothing is stripped.
  EXPECT_EQ(run(*p, "basename", {{"path", "/x/report.txt"}, {"ext", nullptr}})->payload, "report.txt");
  EXPECT_EQ(run(*p, "is_absolute", {{"path", "rel"}})->payload, false);
  // One non-string element is enough to fail decoding, and the error names the key in backticks.
  auto bad = run(*p, "join", {{"paths", {"a", 1}}});
  EXPECT_FALSE(bad->ok);
  EXPECT_NE(bad->payload.get<std::string>().find("`paths`"), std::string::npos);
  // A missing key is reported with the full command name, so the page can tell which call failed.
  auto missing = run(*p, "dirname", Json::object());
  EXPECT_FALSE(missing->ok);
  EXPECT_NE(missing->payload.get<std::string>().find("plugin:path|dirname"), std::string::npos);
  // "/" has no final component, so basename refuses it instead of answering an empty name.
  EXPECT_FALSE(run(*p, "basename", {{"path", "/"}})->ok);
}

// An empty Resource subtype, enough to occupy a slot and to be looked up by type.
struct Held : Resource {};

TEST(ResourcesPlugin, ClosesAHandleOnceAndRefusesUnknownOnes) {
  auto p = make_resources_plugin();
  auto table = std::make_shared<ResourceTable>();
  std::uint32_t rid = table->add(std::make_shared<Held>());
  EXPECT_TRUE(run(*p, "close", {{"rid", rid}}, table)->ok);
  // After close, the slot is empty, so a typed lookup yields null.
  EXPECT_EQ(table->get<Held>(rid), nullptr);
  // Closing the same id again is refused, so a handle cannot be released twice.
  auto again = run(*p, "close", {{"rid", rid}}, table);
  EXPECT_FALSE(again->ok);
  // -1 cannot be decoded as an unsigned id, so the call is refused before the table is consulted.
  EXPECT_FALSE(run(*p, "close", {{"rid", -1}}, table)->ok);
}

TEST(EventPlugin, DeliversEmitsToListenersUntilUnlistened) {
  EventBus bus;
  auto p = make_event_plugin(bus);
  std::vector<std::pair<std::uint32_t, Json>> main_got, other_got;
  Channel::Sink main_sink = [&](std::uint32_t id, std::string m) { main_got.emplace_back(id, Json::parse(m)); };
  Channel::Sink other_sink = [&](std::uint32_t id, std::string m) { other_got.emplace_back(id, Json::parse(m)); };

  // A handler object {"__channel__": n} stands for the page's channel n; deliveries come back
  // through the sink with that id.
  auto l1 = run(*p, "listen", {{"event", "tick"}, {"handler", {{"__channel__", 7}}}}, nullptr, main_sink, "main");
  ASSERT_TRUE(l1->ok);
  auto l2 = run(*p, "listen", {{"event", "tick"}, {"handler", {{"__channel__", 9}}}}, nullptr, other_sink, "other");
  ASSERT_TRUE(l2->ok);

  // With one listener on "main" and one on "other", this emit reaches both; emit_to reaches only
  // "other"; "other-event" reaches nobody. That leaves main with 1 message and other with 2.
  EXPECT_TRUE(run(*p, "emit", {{"event", "tick"}, {"payload", {{"n", 1}}}})->ok);
  EXPECT_TRUE(run(*p, "emit_to", {{"target", {{"kind", "Any"}, {"label", "other"}}}, {"event", "tick"}, {"payload", 2}})->ok);
  EXPECT_TRUE(run(*p, "emit", {{"event", "other-event"}})->ok);

  ASSERT_EQ(main_got.size(), 1u);
  EXPECT_EQ(main_got[0].first, 7u);
  // Each delivery carries the event name, the id that listen answered, and the payload unchanged.
  EXPECT_EQ(main_got[0].second, (Json{{"event", "tick"}, {"id", l1->payload}, {"payload", {{"n", 1}}}}));
  ASSERT_EQ(other_got.size(), 2u);
  EXPECT_EQ(other_got[1].second["payload"], 2);

  // Unlisten removes main's listener by its id. Dropping the "other" webview removes its listener
  // as well, so the final emit reaches no one and both counts stay put.
  EXPECT_TRUE(run(*p, "unlisten", {{"event", "tick"}, {"eventId", l1->payload}})->ok);
  bus.drop_webview("other");
  EXPECT_TRUE(run(*p, "emit", {{"event", "tick"}})->ok);
  EXPECT_EQ(main_got.size(), 1u);
  EXPECT_EQ(other_got.size(), 2u);
}

// A payload as deep as a call may carry reaches every listener without
// being copied or written recursively (which overflows the stack under
// AddressSanitizer at a few thousand levels).
TEST(EventPlugin, DeliversThePayloadOfTheDeepestAdmittedCall) {
  EventBus bus;
  auto p = make_event_plugin(bus);
  std::vector<std::string> got;
  Channel::Sink sink = [&](std::uint32_t, std::string m) { got.push_back(std::move(m)); };
  ASSERT_TRUE(run(*p, "listen", {{"event", "deep"}, {"handler", {{"__channel__", 1}}}}, nullptr, sink)->ok);
  ASSERT_TRUE(run(*p, "listen", {{"event", "deep"}, {"handler", {{"__channel__", 2}}}}, nullptr, sink)->ok);
  // The whole call then sits exactly at the reader's depth limit, the deepest payload a call can
  // carry.
  const std::size_t levels = json::kMaxDepth - 2;  // inside {"cmd","args":{"payload":…}}
  const std::string text = std::string(levels, '[') + std::string(levels, ']');
  auto args = json::read("{\"event\":\"deep\",\"payload\":" + text + "}", "the call");
  ASSERT_TRUE(args) << args.error();
  EXPECT_TRUE(run(*p, "emit", std::move(*args))->ok);
  ASSERT_EQ(got.size(), 2u);
  // The second listener's message still ends with the payload text unchanged, so neither delivery
  // altered it.
  EXPECT_NE(got[1].find(",\"payload\":" + text + "}"), std::string::npos);
}

TEST(EventPlugin, RefusesMalformedEventNames) {
  EventBus bus;
  auto p = make_event_plugin(bus);
  // An empty name, a space, angle brackets and a dot are each refused. The accepted name shows
  // that colon, slash, hyphen, underscore and digits are allowed.
  for (const char* name : {"", "has space", "<b>", "dot.ted"}) EXPECT_FALSE(run(*p, "emit", {{"event", name}})->ok) << name;
  EXPECT_TRUE(run(*p, "emit", {{"event", "app:ready/now-1_x"}})->ok);
}

}  // namespace
}  // namespace tw::shell
