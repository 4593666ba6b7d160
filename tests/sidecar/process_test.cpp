/*
 * Checks run_tool and ChildProcess against real processes. run_tool is expected to return standard
 * output, to give no value only when the tool cannot be run, and to find tools through PATH.
 * ChildProcess::start is expected to report start failures with the system's text, to keep an exit
 * status once collected, and to leave the process running when its handle is dropped.
 */
#include "process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support.hpp"

namespace tw {
namespace {

TEST(RunTool, CapturesStdoutDropsStderrAndClosesStdin) {
  // sh reads stdin through cat: with stdin closed to /dev/null it ends at once.
  auto out = run_tool("sh", {"-c", "cat; echo out; echo err >&2; exit 3"});
  // The script exits with 3, yet a value is still expected, so a nonzero exit does not turn into
  // no value.
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "out\n");
}

TEST(RunTool, DrainsLargeOutputOnBothStreams) {
  // The 300000 bytes on standard error come before any standard output, so the test passes only if
  // that stream is consumed or discarded without stalling the child and all 200000 standard output
  // bytes arrive.
  auto out = run_tool("sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 200000u);
}

TEST(RunTool, FindsToolsThroughPathAndReportsMissingOnes) {
  test::TempDir dir;
  {
    std::ofstream(dir / "tw-fake-tool") << "#!/bin/sh\necho \"fake $1\"\n";
  }
  ::chmod((dir / "tw-fake-tool").c_str(), 0755);
  test::ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  // "a b" reaches the script as its single $1, which shows the arguments are passed without word
  // splitting.
  auto out = run_tool("tw-fake-tool", {"a b"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "fake a b\n");
  EXPECT_FALSE(run_tool("tw-no-such-tool", {}).has_value());
}

TEST(ChildProcess, StartFailuresCarryTheSystemText) {
  test::TempDir dir;
  std::ofstream(dir / "plain") << "not a program";
  struct Case {
    std::filesystem::path program;
    const char* text;
  } cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir.path(), "Permission denied (os error 13)"},
      {dir / "plain", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::start(Command{c.program, {}, std::nullopt, false});
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(child.error(), c.text) << c.program;
  }
}

TEST(ChildProcess, TryWaitCollectsOnceAndRepeatsTheStatus) {
  auto child = ChildProcess::start(Command{test::kFixture, {"--mode=exit:2"}, std::nullopt, true});
  ASSERT_TRUE(child.ok()) << child.error();
  std::optional<ExitStatus> st;
  ASSERT_TRUE(test::eventually([&] {
    auto r = child->try_wait();
    // The result is only taken once the call succeeded and reported an ended process; until then
    // eventually keeps polling.
    if (r.ok() && r->has_value()) st = **r;
    return st.has_value();
  }));
  EXPECT_EQ(st->code(), 2);
  auto again = child->try_wait();
  ASSERT_TRUE(again.ok());
  // A second try_wait after collection must repeat the same status rather than fail or return
  // none.
  EXPECT_EQ(*again, st);
  EXPECT_EQ(child->wait().value(), *st);
}

TEST(ChildProcess, ReleasingTheHandleLeavesTheProcessRunning) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::start(Command{test::kFixture, {"--mode=never"}, std::nullopt, true});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  EXPECT_TRUE(test::process_alive(pid));
  ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

}  // namespace
}  // namespace tw
