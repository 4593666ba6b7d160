/*
 * Starts a program found through PATH with posix_spawnp, passing this process's environment, waits
 * for it, and folds the wait status into one exit code.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "process.hpp"

extern char** environ;

namespace tw::update {

Result<int> run_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("no program to run");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return err("could not start `" + argv[0] + "`: " + std::strerror(rc));
  int status = 0;
  // A signal arriving during the wait is retried rather than losing the child's status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return err("could not wait for `" + argv[0] + "`: " + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace tw::update
