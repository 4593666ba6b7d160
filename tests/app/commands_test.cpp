// The page commands against a real registry: the fixture server is copied in
// as tarnwick-server, started on the real port range, and stopped again.
#include "app/commands.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/our_pages.hpp"
#include "app/sidecar.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using tw::shell::Invoke;
using tw::shell::Json;

namespace {

struct Answer {
  bool answered = false;
  bool ok = false;
  Json payload;
};

// Calls the handler the way the bridge does and captures the one answer.
struct Call {
  bool handled = false;
  Answer answer;
};

Call invoke(tw::AppState* state, const std::string& command, Json args) {
  auto answer = std::make_shared<Answer>();
  Invoke call;
  call.command = command;
  call.args = std::move(args);
  call.responder = tw::shell::Responder([answer](bool ok, Json payload) {
    answer->answered = true;
    answer->ok = ok;
    answer->payload = std::move(payload);
  });
  Call out;
  out.handled = tw::handle_command(state, call);
  out.answer = *answer;
  return out;
}

using tw::test_support::TempDir;

// A registry whose server is the fixture, copied to `dir`/tarnwick-server.
// Stops everything it started when the test ends, whatever happened.
class CommandsTest : public testing::Test {
 protected:
  // The fixture is copied into the test's own directory, so its argv records and marker files such
  // as exit-at-once are found in dir_ and never shared between tests.
  void SetUp() override {
    server_ = dir_.path() / "tarnwick-server";
    fs::copy_file(TW_FIXTURE_SERVER, server_);
    // owner_all gives the copy the execute bit, so the registry can launch it.
    fs::permissions(server_, fs::perms::owner_all);
    // state_ is an optional only so the AppState can be built here, once server_ is known.
    state_.emplace(tw::SidecarManager(tw::ServerLaunch{server_, {}}));
  }
  void TearDown() override {
    // Every server still in the registry is killed, so no fixture process outlives the test.
    auto guard = state_->sidecar.lock();
    guard->kill_all();
  }

  // The argv the fixture recorded when started on `port`.
  std::vector<std::string> argv_of(tw::Port port) {
    // This polls up to 100 times at 20 ms, about two seconds, for the record the fixture writes
    // when started on this port. After that it reads the file whether or not it has appeared.
    const fs::path p = dir_.path() / ("argv-" + std::to_string(port) + ".json");
    for (int i = 0; i < 100 && !fs::exists(p); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Json::parse(tw::test_support::read_file(p))["argv"].get<std::vector<std::string>>();
  }

  std::vector<tw::Port> registered() { return state_->sidecar.lock()->ports(); }

  // dir_ is declared before state_, so it is destroyed after it. The registry is gone before the
  // directory holding the server is removed.
  TempDir dir_{"tw-commands"};
  fs::path server_;
  std::optional<tw::AppState> state_;
};

// Each name here differs from a real command by case, spacing, an extra character or a separator,
// or is a plug-in style name. All of them must be left unhandled and unanswered.
TEST_F(CommandsTest, NamesOtherThanTheFourAreDeclinedWithoutAnAnswer) {
  for (const char* name : {"", "Spawn_server", "LIST_SERVERS", "list_servers ", "list_serverss",
                           "kill-server", "get_binary_path2", "plugin:updater|check"}) {
    Call c = invoke(&*state_, name, Json::object());
    EXPECT_FALSE(c.handled) << name;
    EXPECT_FALSE(c.answer.answered) << name;
  }
  // A declined name must not have started a server either.
  EXPECT_TRUE(registered().empty());
}

TEST_F(CommandsTest, BadArgumentsAreRejectedByNameAndTouchNothing) {
  struct Case {
    const char* command;
    Json args;
    const char* key;
  };
  // The cases cover a character of the wrong type, an array in place of an argument object, and a
  // port that is absent, null, a string, a fraction, a bool, negative, above 65535, or under a key
  // spelled with a capital.
  const Case cases[] = {
      {"spawn_server", {{"character", 5}}, "character"},
      {"spawn_server", {{"character", true}}, "character"},
      {"spawn_server", {{"character", Json::array({"a"})}}, "character"},
      {"spawn_server", {{"character", Json::object()}}, "character"},
      {"spawn_server", Json::array(), "character"},
      {"kill_server", Json::object(), "port"},
      {"kill_server", {{"port", nullptr}}, "port"},
      {"kill_server", {{"port", "8100"}}, "port"},
      {"kill_server", {{"port", 70000}}, "port"},
      {"kill_server", {{"port", 65536}}, "port"},
      {"kill_server", {{"port", -1}}, "port"},
      {"kill_server", {{"port", 8100.5}}, "port"},
      {"kill_server", {{"port", true}}, "port"},
      {"kill_server", {{"Port", 8100}}, "port"},
  };
  for (const Case& c : cases) {
    Call r = invoke(&*state_, c.command, c.args);
    const std::string label = std::string(c.command) + " " + c.args.dump();
    EXPECT_TRUE(r.handled) << label;
    ASSERT_TRUE(r.answer.answered) << label;
    EXPECT_FALSE(r.answer.ok) << label;
    ASSERT_TRUE(r.answer.payload.is_string()) << label;
    const std::string text = r.answer.payload.get<std::string>();
    // The error text must name both the offending key and the command it was given to.
    EXPECT_NE(text.find(c.key), std::string::npos) << label << ": " << text;
    EXPECT_NE(text.find(c.command), std::string::npos) << label << ": " << text;
  }
  auto guard = state_->sidecar.lock();
  EXPECT_TRUE(guard->ports().empty());
  // Rejection happens before a port is taken from the registry's counter.
  EXPECT_EQ(guard->next_port(), tw::kFirstPort) << "a rejected call must not consume a port";
}

TEST_F(CommandsTest, SpawnPassesTheCharacterAsGivenAndAnswersServerInfo) {
  struct Case {
    Json args;
    std::vector<std::string> tail;  // the argv after "--port N"
  };
  // An absent or null character adds no -c, but an empty string still passes -c with an empty
  // value. Shell characters go through literally, and unknown or differently cased keys are
  // ignored.
  const Case cases[] = {
      {Json::object(), {}},
      {{{"character", nullptr}}, {}},
      {{{"character", ""}}, {"-c", ""}},
      {{{"character", "abc"}}, {"-c", "abc"}},
      {{{"character", "two words; $(x)"}, {"extra", 1}}, {"-c", "two words; $(x)"}},
      {{{"Character", "ignored"}}, {}},
  };
  for (const Case& c : cases) {
    Call r = invoke(&*state_, "spawn_server", c.args);
    ASSERT_TRUE(r.handled);
    ASSERT_TRUE(r.answer.ok) << c.args.dump() << ": " << r.answer.payload.dump();
    const auto port = r.answer.payload["port"].get<tw::Port>();
    // Comparing the dumped text also pins the key order and the localhost host in the url.
    EXPECT_EQ(r.answer.payload.dump(),
              "{\"port\":" + std::to_string(port) + ",\"url\":\"http://localhost:" +
                  std::to_string(port) + "\"}");
    // argv[0] is the launch path itself, followed by --port and the answered port.
    std::vector<std::string> expected = {server_.string(), "--port", std::to_string(port)};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(argv_of(port), expected) << c.args.dump();
  }
  // Each of the six successful spawns must leave one entry in the registry.
  EXPECT_EQ(registered().size(), std::size(cases));
}

TEST_F(CommandsTest, CharacterThatCannotBePassedOnFailsTheStartAndUsesUpItsPort) {
  // A program argument ends at its first NUL, so such a name would reach the
  // server cut short.
  const Json cases[] = {
      {{"character", std::string("ab\0cd", 5)}},
      {{"character", std::string("\0", 1)}},
      {{"character", std::string("abc\0", 4)}},
  };
  // Each failed start still advances next_port by one. After the three cases it sits three past
  // kFirstPort.
  tw::Port expected_next = tw::kFirstPort;
  for (const Json& args : cases) {
    Call r = invoke(&*state_, "spawn_server", args);
    ASSERT_TRUE(r.handled);
    ASSERT_TRUE(r.answer.answered);
    EXPECT_FALSE(r.answer.ok) << args.dump();
    EXPECT_EQ(r.answer.payload, Json("Failed to spawn tarnwick-server: Invalid argument (os error 22)")) << args.dump();
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(state_->sidecar.lock()->next_port(), ++expected_next) << args.dump();
  }
  // No file in the directory may start with argv-, the prefix of the fixture's start records. This
  // shows no server ran.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("argv-", 0), 0u) << "a server started: " << entry.path();
  }
  // A passable name after the failures gets the port just after the three that were used up.
  Call next = invoke(&*state_, "spawn_server", {{"character", "abcd"}});
  ASSERT_TRUE(next.answer.ok) << next.answer.payload.dump();
  EXPECT_EQ(next.answer.payload["port"], expected_next);
}

TEST_F(CommandsTest, ListAndKillFollowTheRegistry) {
  Call empty = invoke(&*state_, "list_servers", Json::object());
  ASSERT_TRUE(empty.answer.ok);
  EXPECT_EQ(empty.answer.payload, Json::array());

  Call a = invoke(&*state_, "spawn_server", Json::object());
  Call b = invoke(&*state_, "spawn_server", {{"character", "b"}});
  ASSERT_TRUE(a.answer.ok && b.answer.ok);
  const auto pa = a.answer.payload["port"].get<tw::Port>();
  const auto pb = b.answer.payload["port"].get<tw::Port>();
  // The pid is read before the kill, because the registry forgets it afterwards.
  const pid_t pid_a = *state_->sidecar.lock()->pid_of(pa);

  Call listed = invoke(&*state_, "list_servers", {{"ignored", 1}});
  ASSERT_TRUE(listed.answer.ok);
  auto ports = listed.answer.payload.get<std::vector<tw::Port>>();
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<tw::Port>{pa, pb}));

  // Killing a port that was never registered is not an error: it answers ok with null.
  Call never = invoke(&*state_, "kill_server", {{"port", 9999}});
  ASSERT_TRUE(never.answer.ok);
  EXPECT_TRUE(never.answer.payload.is_null());

  Call killed = invoke(&*state_, "kill_server", {{"port", pa}, {"extra", "x"}});
  ASSERT_TRUE(killed.answer.ok);
  EXPECT_TRUE(killed.answer.payload.is_null());
  EXPECT_EQ(registered(), std::vector<tw::Port>{pb});
  // Signal 0 only probes the process, so a nonzero result means the pid no longer names a process
  // this test can reach.
  EXPECT_NE(::kill(pid_a, 0), 0) << "the stopped server must be gone";
  // health_check false means nothing answers on the freed port any more.
  EXPECT_FALSE(tw::SidecarManager::health_check(pa));
}

TEST_F(CommandsTest, ServerThatExitsAtOnceIsReportedAndStaysListed) {
  // The test name holds that this marker file makes the fixture exit during startup.
  std::ofstream(dir_.path() / "exit-at-once").put('\n');
  Call r = invoke(&*state_, "spawn_server", Json::object());
  ASSERT_TRUE(r.handled);
  ASSERT_FALSE(r.answer.ok);
  const std::string text = r.answer.payload.get<std::string>();
  // The failed server still counts as registered, so its port appears in the message and stays
  // listed.
  const auto ports = registered();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(text, "tarnwick-server on port " + std::to_string(ports[0]) +
                      " exited during startup (exit status: 3). This usually means the sidecar "
                      "rejected an argument or failed to import; run " +
                      server_.string() + " directly to see the error (INSTALL.md shows how).");
}

TEST_F(CommandsTest, BinaryPathIsTheLaunchPathWithInvalidBytesReplaced) {
  Call r = invoke(&*state_, "get_binary_path", Json::object());
  ASSERT_TRUE(r.answer.ok);
  EXPECT_EQ(r.answer.payload, Json(server_.string()));

  // This AppState is built from a launch path that is not valid UTF-8. It needs no fixture,
  // because get_binary_path only reports the path.
  tw::AppState odd(tw::SidecarManager(tw::ServerLaunch{"/opt/t\xff\xfew/\xe2\x82-server", {}}));
  Call o = invoke(&odd, "get_binary_path", Json::object());
  ASSERT_TRUE(o.answer.ok);
  // The expected text is the path with each invalid byte run replaced, as the handler must answer
  // it.
  EXPECT_EQ(o.answer.payload, Json("/opt/t\xef\xbf\xbd\xef\xbf\xbdw/\xef\xbf\xbd-server"));
}

TEST_F(CommandsTest, PoisonedLockRejectsEveryCommandAfterDecoding) {
  // Throwing while the guard is held poisons the lock, which poisoned() then confirms.
  try {
    auto guard = state_->sidecar.lock();
    throw std::runtime_error("holder fails inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state_->sidecar.poisoned());
  // Each of the four commands gets valid arguments here, so only the poisoned lock can make them
  // fail.
  const std::pair<const char*, Json> calls[] = {
      {"spawn_server", Json::object()},
      {"kill_server", {{"port", 8100}}},
      {"list_servers", Json::object()},
      {"get_binary_path", Json::object()},
  };
  for (const auto& [name, args] : calls) {
    Call r = invoke(&*state_, name, args);
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.answer.ok) << name;
    EXPECT_EQ(r.answer.payload, Json("poisoned lock: another task failed inside")) << name;
  }
  // A bad port still yields the argument error, not the poisoned one. Arguments are decoded before
  // the lock is taken.
  Call bad = invoke(&*state_, "kill_server", {{"port", -1}});
  EXPECT_NE(bad.answer.payload.get<std::string>().find("port"), std::string::npos)
      << "argument errors come before the lock";
  EXPECT_TRUE(registered().empty());
}

TEST_F(CommandsTest, OurPagesAreHttpLoopbackNamesOnRegisteredPortsOnly) {
  Call a = invoke(&*state_, "spawn_server", Json::object());
  ASSERT_TRUE(a.answer.ok);
  const std::string p = std::to_string(a.answer.payload["port"].get<tw::Port>());
  const std::string other = std::to_string(a.answer.payload["port"].get<tw::Port>() + 1);
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:" + p, true},
      {"http://localhost:" + p, true},
      {"http://localhost:" + p + "/session?x=1#y", true},
      {"http://127.0.0.1:" + other, false},  // not registered
      {"https://127.0.0.1:" + p, false},
      {"ws://localhost:" + p, false},
      {"http://LOCALHOST:" + p, false},
      {"http://localhost.:" + p, false},
      {"http://[::1]:" + p, false},
      {"http://127.0.0.2:" + p, false},
      {"http://user@localhost:" + p, true},
      {"http://localhost", false},
      {"null", false},
      {"", false},
      {"data:text/html,x", false},
      {"blob:http://localhost:" + p + "/x", false},
      {"http://localhost:" + p + "\\@evil.example", false},
  };
  for (const auto& [address, ours] : cases) EXPECT_EQ(tw::is_our_page(&*state_, address), ours) << address;
  // A null state owns no page.
  EXPECT_FALSE(tw::is_our_page(nullptr, "http://127.0.0.1:" + p));

  try {
    auto guard = state_->sidecar.lock();
    throw std::runtime_error("holder fails inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(tw::is_our_page(&*state_, "http://127.0.0.1:" + p)) << "a poisoned registry owns nothing";
}

// With no fixture and a null state, the command is still claimed but answered with a failure.
TEST(CommandsWithoutState, AreRejectedNotCrashed) {
  Call r = invoke(nullptr, "list_servers", Json::object());
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.answer.ok);
}

}  // namespace
