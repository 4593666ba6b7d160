// The decision to run web content in its sandbox, on this system: on where
// bwrap and user namespaces are there, and off with a reason otherwise.
#include "shell/gtk/web_sandbox.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tw::shell {
namespace {

class WebSandboxDecision : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"); }
  void TearDown() override { ::unsetenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"); }
};

TEST_F(WebSandboxDecision, OnWhereBwrapAndUserNamespacesAreThere) {
  if (::access(kBwrapPath, X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
  const WebSandbox s = decide_web_sandbox();
  EXPECT_TRUE(s.enable) << s.why_not;
}

TEST_F(WebSandboxDecision, OffWithAReasonWhenTheUserOrTheSystemSaysSo) {
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  WebSandbox s = decide_web_sandbox();
  EXPECT_FALSE(s.enable);
  EXPECT_EQ(sandbox_off_line(s),
            "The web engine runs without its sandbox: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set in the environment");
  ::unsetenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");

  s = decide_web_sandbox("/nonexistent/bwrap");
  EXPECT_FALSE(s.enable);
  EXPECT_NE(s.why_not.find("/nonexistent/bwrap"), std::string::npos) << s.why_not;
}

// A process that may not make user namespaces (as under a seccomp or a
// system that forbids them) is told so; shown with a child that has used up
// its nesting allowance, since the limit of nested user namespaces is 32.
TEST_F(WebSandboxDecision, OffWhenUserNamespacesAreRefused) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < 40; ++i)
      if (::unshare(CLONE_NEWUSER) != 0) break;
    const WebSandbox s = decide_web_sandbox("/bin/true");
    ::_exit(!s.enable && s.why_not.find("user namespaces") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tw::shell
