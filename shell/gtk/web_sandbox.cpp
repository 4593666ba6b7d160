#include "shell/gtk/web_sandbox.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tw::shell {
namespace {

// Tried in a child, so this process keeps its namespaces whatever happens;
// the child calls nothing but system calls before it ends.
int user_namespace_error() {
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : (errno & 0x7f) + 1);
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  if (!WIFEXITED(status)) return EINVAL;
  const int code = WEXITSTATUS(status);
  return code == 0 ? 0 : code - 1;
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
