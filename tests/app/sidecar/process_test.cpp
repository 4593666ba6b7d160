/*
 * Exercises the process helpers. tool_output runs a tool found through PATH and returns only its
 * standard output, or no value on failure. ChildProcess::start launches a Command and reports
 * failures as the system text with its error number. The tests cover draining large output on both
 * streams and refusing a NUL byte anywhere in program, arguments or environment. They also check
 * that children get only descriptors 0 to 2, that a reaped exit status is repeated, and that
 * dropping a handle leaves the process running.
 */
#include "base/process.hpp"
#include "base/tool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/app/sidecar/support.hpp"

namespace tw {
namespace {

TEST(RunTool, CapturesStdoutDropsStderrAndClosesStdin) {
  // sh reads stdin through cat: with stdin closed to /dev/null it ends at once.
  auto out = tool_output("sh", {"-c", "cat; echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "out\n");
}

TEST(RunTool, DrainsLargeOutputOnBothStreams) {
  // Each amount is larger than a default pipe buffer, so the call can only finish if both streams
  // are read while the tool runs. The result must be exactly the 200000 bytes of standard output.
  auto out = tool_output("sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 200000u);
}

TEST(RunTool, FindsToolsThroughPathAndReportsMissingOnes) {
  test::TempDir dir;
  {
    std::ofstream(dir / "tw-fake-tool") << "#!/bin/sh\necho \"fake $1\"\n";
  }
  ::chmod((dir / "tw-fake-tool").c_str(), 0755);
  // Putting the temp folder first on PATH makes the fake script the match. The script prints "fake
  // $1", so "fake a b" proves that "a b" arrived as one argument; splitting it would give "fake
  // a".
  test::ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  auto out = tool_output("tw-fake-tool", {"a b"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "fake a b\n");
  // A name found nowhere on PATH yields no value rather than an error text.
  EXPECT_FALSE(tool_output("tw-no-such-tool", {}).has_value());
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
  // A missing file gives error 2. Both a directory and a file without the execute bit give error
  // 13.
  for (const auto& c : cases) {
    auto child = ChildProcess::start(Command{c.program, {}, std::nullopt, false});
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(child.error(), c.text) << c.program;
  }
}

TEST(ChildProcess, NulByteAnywhereRefusesTheStartInsteadOfCuttingTheText) {
  // Each of these would otherwise start the fixture with the text cut at the
  // NUL and report success.
  const std::string nul(1, '\0');
  using Env = std::vector<std::pair<std::string, std::string>>;
  const Env env = {{"PATH", "/usr/bin"}};
  struct Case {
    const char* what;
    Command command;
  } cases[] = {
      {"program", {test::kFixture.string() + nul + "x", {"--mode=exit:0"}, std::nullopt, false}},
      {"program found through PATH", {"sh" + nul + "x", {"-c", "exit 0"}, std::nullopt, false, true}},
      {"argument", {test::kFixture, {"--mode=exit:0", "ab" + nul + "cd"}, std::nullopt, false}},
      {"environment value", {test::kFixture, {"--mode=exit:0"}, Env{{"HOME", "/h" + nul + "x"}}, false}},
      {"environment name", {test::kFixture, {"--mode=exit:0"}, Env{{"HO" + nul + "ME", "/h"}}, false}},
  };
  // Every case must fail with error 22 rather than start with truncated text.
  for (const auto& c : cases) {
    auto child = ChildProcess::start(c.command);
    ASSERT_FALSE(child.ok()) << c.what;
    EXPECT_EQ(child.error(), "Invalid argument (os error 22)") << c.what;
  }
  // tool_output likewise refuses a NUL in an argument or in the tool name.
  EXPECT_FALSE(tool_output("sh", {"-c", "echo cut" + nul + "; echo rest"}).has_value());
  EXPECT_FALSE(tool_output("sh" + nul + "x", {"-c", "echo cut"}).has_value());
  // This is the control: the same fixture with a NUL-free environment starts and exits 0, so the
  // failures above come from the NUL alone.
  auto clean = ChildProcess::start(Command{test::kFixture, {"--mode=exit:0"}, env, false});
  ASSERT_TRUE(clean.ok()) << clean.error();
  EXPECT_EQ(clean->wait().value().code(), 0);
}

TEST(ChildProcess, ChildrenGetTheStandardStreamsAndNothingElse) {
  test::TempDir dir;
  // Opened the way a lock of whoever started us arrives: without close-on-exec.
  const int inherited = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT, 0600);
  // Descriptors 0 to 2 are already taken, so this one is a real extra descriptor that a child
  // could inherit.
  ASSERT_GE(inherited, 3);
  const std::string started = (dir / "started").string(), tool = (dir / "tool").string();

  auto child = ChildProcess::start(Command{test::kFixture, {"--fds=" + started, "--mode=exit:0"}, std::nullopt, true});
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(child->wait().value().code(), 0);
  // The tool's output pipes sit above 2 in this process until they are moved
  // onto 1 and 2 in the child.
  ASSERT_TRUE(tool_output(test::kFixture.string(), {"--fds=" + tool, "--mode=exit:0"}).has_value());
  ::close(inherited);

  // The fixture writes each descriptor it finds open, one per line. Only 0, 1 and 2 may appear, so
  // neither the lock file nor any pipe end reached the child.
  EXPECT_EQ(test::read_file(started), "0\n1\n2\n");
  EXPECT_EQ(test::read_file(tool), "0\n1\n2\n");
}

// try_wait gives no value while the child runs. Once it has collected the status, a second
// try_wait and a wait must both return that same status.
TEST(ChildProcess, TryWaitCollectsOnceAndRepeatsTheStatus) {
  auto child = ChildProcess::start(Command{test::kFixture, {"--mode=exit:2"}, std::nullopt, true});
  ASSERT_TRUE(child.ok()) << child.error();
  std::optional<ExitStatus> st;
  ASSERT_TRUE(test::eventually([&] {
    auto r = child->try_wait();
    if (r.ok() && r->has_value()) st = **r;
    return st.has_value();
  }));
  EXPECT_EQ(st->code(), 2);
  auto again = child->try_wait();
  ASSERT_TRUE(again.ok());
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
  // The handle is gone but the process lives on. The test then kills its whole process group and
  // reaps it so nothing outlives the test.
  EXPECT_TRUE(test::process_alive(pid));
  ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

}  // namespace
}  // namespace tw
