#include "shell/gtk/web_sandbox.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tw::shell {
namespace {

// The child is made in a user namespace of its own and ends at once: the
// kernel's answer to making it is the answer wanted, and this process keeps
// its namespaces whatever happens. It shares this process's memory until it
// ends (as vfork does), so the answer costs no copy of an address space that
// the toolkit and the web engine have made large by now; it runs nothing but
// the return below.
int ends_at_once(void*) { return 0; }

int user_namespace_error() {
  // The child's stack; this thread is suspended while the child runs on it.
  alignas(16) char stack[16 * 1024];
  const pid_t pid = ::clone(&ends_at_once, stack + sizeof stack, CLONE_NEWUSER | CLONE_VM | CLONE_VFORK | SIGCHLD,
                            nullptr);
  if (pid < 0) return errno;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return EINVAL;
  return 0;
}

}  // namespace

WebSandbox decide_web_sandbox(const char* bwrap) {
  const char* off = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  if (off && *off) return {false, "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set in the environment"};
  if (::access(bwrap, X_OK) != 0)
    return {false, std::string("bubblewrap (") + bwrap + ") cannot be run: " + std::strerror(errno)};
  if (const int e = user_namespace_error(); e != 0)
    return {false, std::string("this system refuses user namespaces to this account: ") + std::strerror(e)};
  return {true, ""};
}

std::string sandbox_off_line(const WebSandbox& s) {
  return "The web engine runs without its sandbox: " + s.why_not;
}

}  // namespace tw::shell
