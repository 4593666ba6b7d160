/*
 * Tests how SidecarManager stops its servers: kill on one port, kill_all, the destructor and the
 * move constructor, against fixture servers spawned from 8100 upward. Each case spawns through
 * fixture_launch with a fixture mode, waits for health_check where a listener is needed, and then
 * checks the registry through ports() and pid_of. It checks the process through kill(pid, 0),
 * which fails once the pid is gone and its status has been collected.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/app/sidecar/port_range.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::PortRangeTest;

class Kill : public PortRangeTest {};

// Killing an unknown port and killing with nothing registered both leave the registry empty
// without error.
TEST_F(Kill, UnregisteredPortAndEmptyRegistryDoNothing) {
  SidecarManager m(test::fixture_launch({}));
  m.kill(8100);
  m.kill_all();
  EXPECT_TRUE(m.ports().empty());
}

TEST_F(Kill, TerminateRequestStopsACooperativeServerWithoutForce) {
  test::TempDir dir;
  const std::string stamp = (dir / "term").string();
  SidecarManager m(test::fixture_launch({"--mode=listen", "--term-stamp=" + stamp}));
  ASSERT_EQ(m.spawn(std::nullopt).value(), 8100);
  ASSERT_TRUE(test::eventually([] { return SidecarManager::health_check(8100); }));
  const pid_t pid = *m.pid_of(8100);
  m.kill(8100);
  EXPECT_TRUE(m.ports().empty());
  // The stamp is written by the SIGTERM handler, which then exits 0: the
  // request came through the kill tool and the process was reaped.
  EXPECT_FALSE(test::read_file(stamp).empty());
  // A zombie still answers kill(pid, 0), so failure here means the child was also waited for.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(Kill, ServerIgnoringTerminateIsForceKilledAfterGraceWithItsHelpers) {
  test::TempDir dir;
  const std::string helper_file = (dir / "helper").string();
  SidecarManager m(test::fixture_launch({"--mode=ignore-term", "--helper=" + helper_file}));
  ASSERT_EQ(m.spawn(std::nullopt).value(), 8100);
  ASSERT_TRUE(test::eventually([] { return SidecarManager::health_check(8100); }));
  const pid_t pid = *m.pid_of(8100);
  // The fixture forked the helper and wrote its pid before listening, so the file is complete once
  // the health check passes.
  const pid_t helper = std::stoi(test::read_file(helper_file));
  ASSERT_TRUE(test::process_alive(helper));

  const auto t0 = std::chrono::steady_clock::now();
  m.kill(8100);
  // The forced kill comes only after at least 2 s of waiting on the terminate request.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s) << "grace period honoured";
  EXPECT_NE(::kill(pid, 0), 0) << "server ended and was reaped";
  // The helper ignores SIGTERM and is not the server, so only a signal to the whole process group
  // ends it.
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(helper); }, 5s))
      << "the forced kill reaches the server's process group";
  EXPECT_FALSE(SidecarManager::health_check(8100));
}

TEST_F(Kill, ChildWhoseStatusWasCollectedIsNotSignalledAgain) {
  // A fake kill tool records what it was asked to do; no signal may be sent
  // to a pid that the system is free to reuse.
  test::TempDir tools;
  // The fake kill is put first in PATH and only logs, so the log file exists only if kill was run.
  const std::string log = (tools / "kill.log").string();
  std::ofstream(tools / "kill") << "#!/bin/sh\necho \"$@\" >> " << log << "\n";
  ::chmod((tools / "kill").c_str(), 0755);
  test::ScopedEnv path("PATH", tools.path().string() + ":" + std::getenv("PATH"));

  SidecarManager m(test::fixture_launch({"--mode=exit:2"}));
  ASSERT_EQ(m.spawn(std::nullopt).value(), 8100);
  // exit:2 ends before listening; once exited() reports it, the status has been collected and the
  // pid may be reused.
  ASSERT_TRUE(test::eventually([&] { return m.exited(8100).has_value(); }));
  m.kill(8100);
  EXPECT_TRUE(m.ports().empty());
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(Kill, KillAllStopsEveryServerAndEmptiesTheRegistry) {
  std::vector<pid_t> pids;
  {
    SidecarManager m(test::fixture_launch({"--mode=listen"}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.spawn(std::nullopt).ok());
    for (Port p : m.ports()) pids.push_back(*m.pid_of(p));
    m.kill_all();
    EXPECT_TRUE(m.ports().empty());
    for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0);

    // The three earlier spawns took 8100 to 8102, and the next port is 8103 although all were
    // killed, so freed ports are not handed out again.
    ASSERT_EQ(m.spawn(std::nullopt).value(), 8103);
    pids = {*m.pid_of(8103)};
  }
  // Destroying the manager stopped the server it still held.
  EXPECT_NE(::kill(pids[0], 0), 0);
}

TEST_F(Kill, MovedFromManagerHoldsNothingAndTheNewOwnerStopsTheServers) {
  pid_t pid = -1;
  {
    SidecarManager a(test::fixture_launch({"--mode=never"}));
    ASSERT_EQ(a.spawn(std::nullopt).value(), 8100);
    pid = *a.pid_of(8100);
    SidecarManager b(std::move(a));
    EXPECT_TRUE(a.ports().empty());  // NOLINT(bugprone-use-after-move): the contract says so
    EXPECT_EQ(b.ports(), std::vector<Port>{8100});
    // The move carries next_port along, here 8101.
    EXPECT_EQ(b.next_port(), 8101);
    // kill_all on the moved-from manager must not reach b's server.
    a.kill_all();
    EXPECT_TRUE(test::process_alive(pid));
  }
  // b's destructor at the end of the scope stopped the server.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace tw
