/*
 * Drives SidecarManager::spawn over the real port range. spawn scans from next_port and prints a
 * skip line on standard error for each port held by another process. It registers the started
 * server under the chosen port and moves next_port past the port it tried. The tests check the
 * command line and environment the fixture records, foreign listeners on IPv4 or IPv6 loopback and
 * bound-only ports, and a full range. They also cover wrap-around after 8199, ports kept by
 * registered servers, programs that cannot start, and stopped ports not being reused at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <httplib.h>

#include "tests/app/sidecar/port_range.hpp"
#include "app/wait_for_server.hpp"

namespace tw {
namespace {

using test::HeldPort;
using test::PortRangeTest;

class Spawn : public PortRangeTest {};

TEST_F(Spawn, FirstSpawnOnAFreeRangeTakes8100Silently) {
  SidecarManager m(test::fixture_launch({}));
  Result<Port> port = err("not run");
  // port starts as an error, so a lambda that never assigns it makes the assertion below fail.
  const auto lines = stderr_lines([&] { port = m.spawn(std::nullopt); });
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(*port, 8100);
  EXPECT_EQ(m.ports(), std::vector<Port>{8100});
  EXPECT_EQ(m.next_port(), 8101);
  EXPECT_TRUE(lines.empty());
}

TEST_F(Spawn, CommandLineEndsWithPortAndOptionalCharacter) {
  struct Case {
    std::optional<std::string> character;
    std::vector<std::string> tail;
  } cases[] = {
      {std::nullopt, {"--port", "8100"}},
      {"Ada Lovelace", {"--port", "8100", "-c", "Ada Lovelace"}},
      {"", {"--port", "8100", "-c", ""}},
      {"--port", {"--port", "8100", "-c", "--port"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string record = (dir / "rec").string();
    {
      SidecarManager m(test::fixture_launch({"--mode=never", "--record=" + record}));
      ASSERT_EQ(m.spawn(c.character).value(), 8100);
      // The manager stops its server on destruction, so the test waits for the .env record while
      // the manager is still in scope.
      ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(record + ".env"); }));
    }
    std::vector<std::string> want = {test::kFixture.string(), "--mode=never", "--record=" + record};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // The launch options come first, then --port 8100, then -c and the character whenever one is
    // given, even an empty one or one that reads --port.
    EXPECT_EQ(test::read_nul_list(record + ".argv"), want);
  }
}

TEST_F(Spawn, ServerSeesOnlyAllowListedUtf8Variables) {
  test::TempDir dir;
  const std::string record = (dir / "rec").string();
  test::ScopedEnv home("HOME", "/home/t\xC3\xA9st");
  test::ScopedEnv user("USER", std::nullopt);
  test::ScopedEnv lang("LANG", std::string("caf\xE9"));  // Latin-1, not UTF-8
  test::ScopedEnv term("TERM", "xterm");
  test::ScopedEnv shell("SHELL", std::nullopt);
  test::ScopedEnv tmpdir("TMPDIR", "/tmp");
  test::ScopedEnv lc_all("LC_ALL", "");
  // A variable outside the allow-list must never reach the server.
  test::ScopedEnv secret("TW_SECRET_TOKEN", "hunter2");
  test::ScopedEnv ld("LD_PRELOAD", "");
  {
    SidecarManager m(test::fixture_launch({"--mode=never", "--record=" + record}));
    ASSERT_TRUE(m.spawn(std::nullopt).ok());
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(record + ".env"); }));
  }
  // Only set allow-listed values appear, in allow-list order, with LC_ALL kept though empty and
  // PATH taken from this process. USER and SHELL are unset, and the Latin-1 LANG is left out.
  const std::vector<std::string> want = {"HOME=/home/t\xC3\xA9st", "TERM=xterm", "TMPDIR=/tmp", "LC_ALL=",
                                         std::string("PATH=") + std::getenv("PATH")};
  EXPECT_EQ(test::read_nul_list(record + ".env"), want);
}

TEST_F(Spawn, ForeignListenerIsSkippedWithALine) {
  // With 8100 held by a foreign listener, the scan prints one skip line and takes 8101.
  HeldPort held(8100, HeldPort::kListening);
  ASSERT_TRUE(held.ok());
  SidecarManager m(test::fixture_launch({"--mode=never"}));
  Result<Port> port = err("not run");
  const auto lines = stderr_lines([&] { port = m.spawn(std::nullopt); });
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(*port, 8101);
  EXPECT_EQ(lines, std::vector<std::string>{skip_line(8100)});
}

#ifdef TW_REAL_SERVER
// A browser may resolve "localhost" to ::1 first: a port that someone else
// holds there would send our page's session addresses to them.
TEST_F(Spawn, ListenerOnIpv6LoopbackOnlyIsSkippedAndLocalhostOverIpv6ReachesOurServer) {
  // Only the IPv6 loopback is held, so 8100 is skipped only if the check covers ::1 as well as
  // IPv4.
  HeldPort foreign(8100, HeldPort::kListening, Loopback::kIpv6);
  ASSERT_TRUE(foreign.ok());
  PoisonMutex<SidecarManager> sidecar(SidecarManager(ServerLaunch{TW_REAL_SERVER, {}}));
  Result<Port> port = err("not run");
  const auto lines = stderr_lines([&] { port = sidecar.lock()->spawn(std::nullopt); });
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(*port, 8101);
  EXPECT_EQ(lines, std::vector<std::string>{skip_line(8100)});
  ASSERT_TRUE(wait_for_server(8101, sidecar, std::chrono::seconds(10)).ok());

  // What the engine does with http://localhost:8101 once it has picked ::1.
  httplib::Client client("::1", 8101);
  // Connecting to ::1 with a localhost Host header must reach our server, whose page names port
  // 8101.
  const auto answer = client.Get("/", httplib::Headers{{"Host", "localhost:8101"}});
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("data-port=\"8101\""), std::string::npos) << answer->body;
}
#endif

TEST_F(Spawn, PortBoundWithoutListeningIsSkippedWithALine) {
  // A plain bind can fail on a port whose old connections still linger from
  // earlier tests, so the bound-only holder takes the first port it can get
  // and listeners cover the ones before it.
  std::vector<HeldPort> listeners;
  std::optional<HeldPort> bound;
  Port q = 8100;
  // Every port before q ends up held by a listener, so the scan skips each of them before it
  // reaches the bound-only port.
  for (; q < 8150; ++q) {
    HeldPort h(q, HeldPort::kBoundOnly);
    if (h.ok()) {
      bound.emplace(std::move(h));
      break;
    }
    listeners.emplace_back(q, HeldPort::kListening);
    ASSERT_TRUE(listeners.back().ok()) << q;
  }
  ASSERT_TRUE(bound.has_value());
  ASSERT_FALSE(SidecarManager::health_check(q)) << "bound only: refuses connections";
  SidecarManager m(test::fixture_launch({"--mode=never"}));
  Result<Port> port = err("not run");
  const auto lines = stderr_lines([&] { port = m.spawn(std::nullopt); });
  ASSERT_TRUE(port.ok()) << port.error();
  // If 8100 binds at once, q is 8100, one skip line is printed and the server gets 8101. If 8100
  // to 8102 fail to bind, there are four skip lines and the server gets 8104.
  EXPECT_EQ(*port, q + 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), skip_line(q));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(q - 8100 + 1));
}

TEST_F(Spawn, FullRangeGivesOneSkipLinePerPortThenNoFreePort) {
  std::vector<HeldPort> held;
  for (int p = 8100; p <= 8199; ++p) {
    held.emplace_back(static_cast<Port>(p), HeldPort::kListening);
    ASSERT_TRUE(held.back().ok()) << p;
  }
  SidecarManager m(test::fixture_launch({}));
  // Two rounds show that a failed scan registers nothing and the same 100 lines repeat.
  for (int round = 0; round < 2; ++round) {
    Result<Port> port = Port{0};
    const auto lines = stderr_lines([&] { port = m.spawn(std::nullopt); });
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error(), "No free port in 8100-8200; close some sessions and retry");
    // There is one skip line for each port from 8100 through 8199.
    ASSERT_EQ(lines.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i], skip_line(8100 + i));
    EXPECT_TRUE(m.ports().empty());
  }
}

TEST_F(Spawn, WrapsAfter8199AndPassesOverPortsOurServersHold) {
  SidecarManager m(test::fixture_launch({"--mode=listen"}));
  ASSERT_EQ(m.spawn(std::nullopt).value(), 8100);
  ASSERT_TRUE(test::eventually([] { return SidecarManager::health_check(8100); }));
  {
    std::vector<HeldPort> held;
    for (int p = 8101; p <= 8198; ++p) held.emplace_back(static_cast<Port>(p), HeldPort::kListening);
    Result<Port> port = Port{0};
    // The skip lines are captured only to keep them out of the test output.
    stderr_lines([&] { port = m.spawn(std::nullopt); });
    ASSERT_EQ(port.value(), 8199);
  }
  EXPECT_EQ(m.next_port(), 8200);
  Result<Port> port = Port{0};
  const auto lines = stderr_lines([&] { port = m.spawn(std::nullopt); });
  // The held ports are closed by now, so the scan wraps past 8199 to 8100. There our own listening
  // server gets a skip line, and the scan takes 8101.
  EXPECT_EQ(port.value(), 8101);
  EXPECT_EQ(lines, std::vector<std::string>{skip_line(8100)});
}

TEST_F(Spawn, RegisteredServerThatStillRunsKeepsItsPortEvenWhenNotListening) {
  SidecarManager m(test::fixture_launch({"--mode=never"}));
  ASSERT_EQ(m.spawn(std::nullopt).value(), 8100);
  const pid_t first = *m.pid_of(8100);
  // 8100 belongs to a registered server that runs but never listens. With 8101 to 8199 held, the
  // scan fails, yet 8100's entry and process are kept.
  std::vector<HeldPort> held;
  for (int p = 8101; p <= 8199; ++p) held.emplace_back(static_cast<Port>(p), HeldPort::kListening);

  Result<Port> port = Port{0};
  auto lines = stderr_lines([&] { port = m.spawn(std::nullopt); });
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(lines.back(), skip_line(8100));
  EXPECT_EQ(m.pid_of(8100), first);
  EXPECT_TRUE(test::process_alive(first));

  // Once that server has ended, its port may be handed out again and the
  // dead entry is replaced.
  ::kill(first, SIGTERM);
  // exited(8100) gives a value once the manager sees the server has ended, and only then is 8100
  // free to hand out.
  ASSERT_TRUE(test::eventually([&] { return m.exited(8100).has_value(); }));
  lines = stderr_lines([&] { port = m.spawn(std::nullopt); });
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(*port, 8100);
  EXPECT_EQ(m.ports().size(), 1u);
  // A new process replaces the dead entry instead of adding a second one.
  EXPECT_NE(m.pid_of(8100), first);
}

TEST_F(Spawn, UnstartableProgramFailsAndTheNextSpawnMovesOn) {
  test::TempDir dir;
  std::ofstream(dir / "plain") << "not a program";
  // A NUL would cut the path or the argument short where the system reads it.
  const std::string nul(1, '\0');
  struct Case {
    std::filesystem::path program;
    std::optional<std::string> character;
    const char* error;
  } cases[] = {
      {dir / "missing", std::nullopt, "Failed to spawn tarnwick-server: No such file or directory (os error 2)"},
      {dir.path(), std::nullopt, "Failed to spawn tarnwick-server: Permission denied (os error 13)"},
      {dir / "plain", std::nullopt, "Failed to spawn tarnwick-server: Permission denied (os error 13)"},
      {test::kFixture.string() + nul + "x", std::nullopt, "Failed to spawn tarnwick-server: Invalid argument (os error 22)"},
      {test::kFixture, "ab" + nul + "cd", "Failed to spawn tarnwick-server: Invalid argument (os error 22)"},
  };
  // Each failure registers nothing but still moves next_port to 8101, so the next spawn tries a
  // later port.
  for (const auto& c : cases) {
    SidecarManager m(ServerLaunch{c.program, {}});
    auto port = m.spawn(c.character);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error(), c.error);
    EXPECT_TRUE(m.ports().empty());
    EXPECT_EQ(m.next_port(), 8101);
  }
}

TEST_F(Spawn, StoppedPortIsNotReusedBeforeTheScanComesRound) {
  SidecarManager m(test::fixture_launch({"--mode=never"}));
  ASSERT_EQ(m.spawn(std::nullopt).value(), 8100);
  ASSERT_EQ(m.spawn("b").value(), 8101);
  // Killing 8100 does not rewind next_port, so the third spawn takes 8102.
  m.kill(8100);
  EXPECT_EQ(m.spawn("c").value(), 8102);
}

}  // namespace
}  // namespace tw
