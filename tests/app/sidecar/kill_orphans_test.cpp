/*
 * Tests SidecarManager::kill_orphans, which looks at who holds each busy port in the range and
 * either reaps a leftover server or leaves the holder alone, reporting each decision as one stderr
 * line. Most cases hold a port with HeldPort so it looks busy, then put FakeTools alone in PATH so
 * the lsof and ps answers come from files and every ps and kill call is only logged. The expected
 * lines are built with reap_line and foreign_line. The later cases use the real tools on real
 * child processes: a copy with the server's file name and our user id is reaped, while another
 * file name, another account or the test process itself is foreign.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "tests/app/sidecar/port_range.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::HeldPort;
using test::PortRangeTest;

// Expected line when a process is judged ours and signalled; name is the server's file name, e.g.
// reap_line("tarnwick-server", "4242", 8100).
std::string reap_line(const std::string& name, const std::string& pid, int port) {
  return "Reaping orphaned " + name + " (pid " + pid + ") on port " + std::to_string(port);
}
// Expected line when the holder is left alone; pid is the word as lsof printed it, so it can be
// garbage such as "-1" or "abc".
std::string foreign_line(const std::string& pid, int port) {
  return "Port " + std::to_string(port) + " is held by pid " + pid + ", which is not ours \u2014 leaving it alone";
}

// Fake lsof, ps and kill first in PATH, for answers the real tools cannot be
// made to give. lsof prints the file lsof.:PORT; ps prints the user id column
// (uid.PID, else our own id) and then ps.PID as the command; every call of ps
// and kill is logged.
class FakeTools {
 public:
  // With with_ps false no ps script is written, and since path() is the only PATH entry, ps cannot
  // be found at all.
  explicit FakeTools(bool with_ps = true) {
    // Prints the file lsof.<second argument> when it exists and exits 1 either way; the lsof()
    // setter names these files lsof.:PORT.
    write("lsof", "#!/bin/sh\nf=\"${0%/*}/lsof.$2\"\n[ -f \"$f\" ] && /bin/cat \"$f\"\nexit 1\n");
    if (with_ps) {
      // Logs the pid (its second argument), then prints the uid.PID file or the real effective
      // user id, then the ps.PID file, so the first word of the output is the id and the rest is
      // the command.
      write("ps", "#!/bin/sh\necho \"$2\" >> \"${0%/*}/ps.log\"\nf=\"${0%/*}/ps.$2\"\n"
                  "u=\"${0%/*}/uid.$2\"\n[ -f \"$u\" ] && /bin/cat \"$u\" || /usr/bin/id -u\n"
                  "[ -f \"$f\" ] && /bin/cat \"$f\"\nexit 0\n");
    }
    // Only appends its arguments to kill.log; no signal is ever sent, so a wrongly chosen pid in a
    // case touches no process.
    write("kill", "#!/bin/sh\necho \"$@\" >> \"${0%/*}/kill.log\"\n");
  }
  // Each setter overwrites one answer file, which the scripts read at call time, so setters must
  // run before kill_orphans.
  void lsof(int port, const std::string& out) { std::ofstream(dir_ / ("lsof.:" + std::to_string(port))) << out; }
  void ps(const std::string& pid, const std::string& out) { std::ofstream(dir_ / ("ps." + pid)) << out; }
  void uid(const std::string& pid, const std::string& out) { std::ofstream(dir_ / ("uid." + pid)) << out; }
  // Tests compare these logs with "" to assert that ps or kill was never run.
  std::string ps_log() const { return test::read_file(dir_ / "ps.log"); }
  std::string kill_log() const { return test::read_file(dir_ / "kill.log"); }
  // Only the fakes are reachable: a missing fake means a missing tool.
  std::string path() const { return dir_.path().string(); }

 private:
  // A script must be executable (0755) to be found through PATH.
  void write(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << body;
    ::chmod((dir_ / name).c_str(), 0755);
  }
  test::TempDir dir_;
};

class KillOrphans : public PortRangeTest {};

// No port in the range is held, so nothing is judged: no line is printed and ps and kill never
// run, even though an lsof answer for 8100 is ready.
TEST_F(KillOrphans, IdleRangeRunsNoToolAndWritesNothing) {
  FakeTools tools;
  tools.lsof(8100, "1\n");  // would be used if lsof were asked about 8100
  test::ScopedEnv path("PATH", tools.path());
  SidecarManager m(ServerLaunch{"/opt/tarnwick/tarnwick-server", {}});
  const auto lines = stderr_lines([&] { m.kill_orphans(); });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(tools.ps_log(), "");
  EXPECT_EQ(tools.kill_log(), "");
}

// One table row: the lsof answer for 8100, the ps answer per pid, whether ps exists, then the
// exact stderr lines, ps log and kill log expected.
struct FakeCase {
  const char* name;
  std::string lsof;                         // output for port 8100
  std::map<std::string, std::string> ps;    // pid -> args= output
  bool with_ps;
  std::vector<std::string> lines;
  std::string ps_log;
  std::string kill_log;
};

// gtest prints a parameter through PrintTo, so failure messages show only the case name.
void PrintTo(const FakeCase& c, std::ostream* os) { *os << c.name; }

class KillOrphansWithFakeTools : public KillOrphans, public ::testing::WithParamInterface<FakeCase> {};

TEST_P(KillOrphansWithFakeTools, JudgesEachListedProcessOnItsOwn) {
  const FakeCase& c = GetParam();
  // Holding 8100 makes it busy, which is what leads kill_orphans to ask lsof about it.
  HeldPort busy(8100, HeldPort::kListening);
  ASSERT_TRUE(busy.ok());
  FakeTools tools(c.with_ps);
  tools.lsof(8100, c.lsof);
  for (const auto& [pid, out] : c.ps) tools.ps(pid, out);
  test::ScopedEnv path("PATH", tools.path());
  SidecarManager m(ServerLaunch{"/opt/tarnwick/tarnwick-server", {}});
  const auto lines = stderr_lines([&] { m.kill_orphans(); });
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(tools.ps_log(), c.ps_log);
  EXPECT_EQ(tools.kill_log(), c.kill_log);
}

// A ps answer whose first word has the file name tarnwick-server, though its folder differs from
// the launch path under /opt/tarnwick.
const std::string kOurs = "/elsewhere/tarnwick-server --port 8100\n";

// Worked cases: 0012 and +5 are rejected although atoi would read 12 and 5; an empty ps answer is
// logged but judged foreign; a path with a space is cut at the first space, so /opt/my is judged
// and found foreign; Tarnwick-Server and tarnwick-server-old are foreign while a bare
// tarnwick-server is ours. The unreadable byte comes back in the foreign line in replaced form.
INSTANTIATE_TEST_SUITE_P(
    Cases, KillOrphansWithFakeTools,
    ::testing::Values(
        FakeCase{"several_pids_in_printed_order",
                 "4242\n77\n",
                 {{"4242", kOurs}, {"77", "/usr/bin/python3 -m http.server 8100\n"}},
                 true,
                 {reap_line("tarnwick-server", "4242", 8100), foreign_line("77", 8100)},
                 "4242\n77\n",
                 "4242\n"},
        // Words that are not positive decimal pids never reach ps or kill:
        // "kill -1" would signal every process we may signal.
        FakeCase{"garbage_words_are_never_signalled",
                 "-1 0 abc 12x 0012 +5 \xFF\n",
                 {},
                 true,
                 {foreign_line("-1", 8100), foreign_line("0", 8100), foreign_line("abc", 8100),
                  foreign_line("12x", 8100), foreign_line("0012", 8100), foreign_line("+5", 8100),
                  foreign_line("\xEF\xBF\xBD", 8100)},
                 "",
                 ""},
        FakeCase{"nothing_listed_writes_nothing", "", {}, true, {}, "", ""},
        FakeCase{"missing_ps_means_foreign", "4242\n", {}, false, {foreign_line("4242", 8100)}, "", ""},
        FakeCase{"empty_ps_output_means_foreign", "4242\n", {{"4242", "\n"}}, true,
                 {foreign_line("4242", 8100)}, "4242\n", ""},
        FakeCase{"path_with_space_is_judged_by_its_first_word",
                 "4242\n",
                 {{"4242", "/opt/my apps/tarnwick-server --port 8100\n"}},
                 true,
                 {foreign_line("4242", 8100)},
                 "4242\n",
                 ""},
        FakeCase{"name_match_is_exact_and_case_sensitive",
                 "1 2 3\n",
                 {{"1", "Tarnwick-Server\n"}, {"2", "tarnwick-server-old --port 8100\n"}, {"3", "tarnwick-server\n"}},
                 true,
                 {foreign_line("1", 8100), foreign_line("2", 8100), reap_line("tarnwick-server", "3", 8100)},
                 "1\n2\n3\n",
                 "3\n"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Our server's name under another account's id is that account's server; an
// id column that is not a number, or a name where the id should be, belongs
// to nobody we know.
TEST_F(KillOrphans, OnlyOurOwnUserIdMakesAProcessOurs) {
  HeldPort busy(8100, HeldPort::kListening);
  ASSERT_TRUE(busy.ok());
  FakeTools tools;
  // Four pids: 11 shows another id, 12 a non-number id, 13 has no uid file so the fake prints our
  // own id, and 14 has a name where the id belongs; only 13 is reaped.
  tools.lsof(8100, "11 12 13 14\n");
  for (const char* pid : {"11", "12", "13"}) tools.ps(pid, kOurs);
  // With an empty command for 14, the whole ps output is its uid file, whose first word is a path
  // rather than a number.
  tools.ps("14", "");
  // One above our effective id stands for another account, though the command is ours.
  tools.uid("11", std::to_string(::geteuid() + 1) + " ");
  tools.uid("12", "x ");
  tools.uid("14", "/opt/tarnwick/tarnwick-server " + std::to_string(::geteuid()) + "\n");
  test::ScopedEnv path("PATH", tools.path());
  SidecarManager m(ServerLaunch{"/opt/tarnwick/tarnwick-server", {}});
  const auto lines = stderr_lines([&] { m.kill_orphans(); });
  EXPECT_EQ(lines, (std::vector<std::string>{foreign_line("11", 8100), foreign_line("12", 8100),
                                             reap_line("tarnwick-server", "13", 8100), foreign_line("14", 8100)}));
  EXPECT_EQ(tools.kill_log(), "13\n");
}

// The same pid on 8100 and 8101 is judged and signalled once per port; nothing merges the two,
// hence two reap lines and two kill entries.
TEST_F(KillOrphans, OneProcessOnTwoPortsIsJudgedOncePerPort) {
  HeldPort a(8100, HeldPort::kListening), b(8101, HeldPort::kListening);
  ASSERT_TRUE(a.ok() && b.ok());
  FakeTools tools;
  tools.lsof(8100, "4242\n");
  tools.lsof(8101, "4242\n");
  tools.ps("4242", kOurs);
  test::ScopedEnv path("PATH", tools.path());
  SidecarManager m(ServerLaunch{"/opt/tarnwick/tarnwick-server", {}});
  const auto lines = stderr_lines([&] { m.kill_orphans(); });
  EXPECT_EQ(lines, (std::vector<std::string>{reap_line("tarnwick-server", "4242", 8100),
                                             reap_line("tarnwick-server", "4242", 8101)}));
  EXPECT_EQ(tools.kill_log(), "4242\n4242\n");
}

// The real server when the build has it, else the fixture under that name.
std::filesystem::path leftover_server(const test::TempDir& dir) {
#ifdef TW_REAL_SERVER
  (void)dir;
  return TW_REAL_SERVER;
#else
  // Copying the fixture under the server's file name makes it ours by name; copy_file throws if
  // the target exists, so each TempDir serves one copy.
  const auto copy = dir / "tarnwick-server";
  std::filesystem::copy_file(test::kFixture, copy);
  return copy;
#endif
}

// Real lsof, ps and kill: the leftover carries the server's file name on 8100, the foreign process
// runs under the fixture's own name on 8102.
TEST_F(KillOrphans, RealToolsReapALeftoverServerAndLeaveAForeignOneAlone) {
  test::TempDir dir;
  const auto server = leftover_server(dir);
  const pid_t leftover = start_unmanaged(server, {"--port", "8100"});
  const pid_t foreign = start_unmanaged(test::kFixture, {"--port", "8102"});
  // Both must accept connections first, or their ports would not yet look held.
  ASSERT_TRUE(test::eventually([] { return SidecarManager::health_check(8100) && SidecarManager::health_check(8102); }));

  // Another copy of the program in another folder: same file name, so ours.
  SidecarManager m(ServerLaunch{"/opt/elsewhere/tarnwick-server", {}});
  const auto lines = stderr_lines([&] { m.kill_orphans(); });
  EXPECT_EQ(lines, (std::vector<std::string>{reap_line("tarnwick-server", std::to_string(leftover), 8100),
                                             foreign_line(std::to_string(foreign), 8102)}));
  int st = 0;
  // The leftover is this test's child, so waitpid collects it once the terminate request ends it;
  // without --term-stamp the fixture keeps SIGTERM's default action.
  EXPECT_TRUE(test::eventually([&] { return ::waitpid(leftover, &st, WNOHANG) == leftover; }, 5s))
      << "the leftover ended on the terminate request";
  EXPECT_TRUE(test::process_alive(foreign));
}

TEST_F(KillOrphans, ListenerOnIpv6LoopbackOnlyIsExaminedLikeAnyOther) {
  HeldPort foreign(8101, HeldPort::kListening, Loopback::kIpv6);
  ASSERT_TRUE(foreign.ok());
  SidecarManager m(ServerLaunch{"/opt/elsewhere/tarnwick-server", {}});
  const auto lines = stderr_lines([&] { m.kill_orphans(); });
  // The port is held by this test process on ::1 only; its own pid in a foreign line shows the
  // IPv6 listener was found and judged by its name.
  EXPECT_EQ(lines, std::vector<std::string>{foreign_line(std::to_string(::getpid()), 8101)});
}

// Two accounts on one machine: a start by root (or by anyone) leaves the
// other account's live server running.
TEST_F(KillOrphans, ServerOfAnotherAccountIsLeftRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a server under another account needs root";
  constexpr const char* kNobody = "65534";
  test::TempDir dir;
  // Account 65534 must be able to enter the folder to run the copy kept there.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto server = dir / "tarnwick-server";
  std::filesystem::copy_file(test::kFixture, server);
  // Same file at the same path, but theirs runs as uid 65534 on 8100 and ours as root on 8101, so
  // only the user id tells them apart.
  const pid_t theirs = start_unmanaged("/usr/bin/setpriv", {"--reuid", kNobody, "--regid", kNobody, "--clear-groups",
                                                            server.string(), "--port", "8100"});
  const pid_t ours = start_unmanaged(server, {"--port", "8101"});
  ASSERT_TRUE(test::eventually([] { return SidecarManager::health_check(8100) && SidecarManager::health_check(8101); }));

  SidecarManager m(ServerLaunch{"/opt/elsewhere/tarnwick-server", {}});
  const auto lines = stderr_lines([&] { m.kill_orphans(); });
  EXPECT_EQ(lines, (std::vector<std::string>{foreign_line(std::to_string(theirs), 8100),
                                             reap_line("tarnwick-server", std::to_string(ours), 8101)}));
  int st = 0;
  EXPECT_TRUE(test::eventually([&] { return ::waitpid(ours, &st, WNOHANG) == ours; }, 5s));
  // A short wait so that a signal wrongly sent to theirs would have taken effect before the
  // checks.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(test::process_alive(theirs));
  EXPECT_TRUE(SidecarManager::health_check(8100));
}

TEST_F(KillOrphans, CopyUnderAnotherFileNameIsForeign) {
  test::TempDir dir;
  const pid_t leftover = start_unmanaged(leftover_server(dir), {"--port", "8100"});
  ASSERT_TRUE(test::eventually([] { return SidecarManager::health_check(8100); }));
  // The launch path's file name is tarnwick-server-nightly while the running copy is
  // tarnwick-server, so the names differ and the process is left running.
  SidecarManager m(ServerLaunch{"/opt/elsewhere/tarnwick-server-nightly", {}});
  const auto lines = stderr_lines([&] { m.kill_orphans(); });
  EXPECT_EQ(lines, std::vector<std::string>{foreign_line(std::to_string(leftover), 8100)});
  EXPECT_TRUE(test::process_alive(leftover));
}

}  // namespace
}  // namespace tw
