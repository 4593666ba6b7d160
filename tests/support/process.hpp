// Child processes for tests: running tools to completion with their output
// captured, and owning long-running children. Main thread only; running a
// tool makes this process ignore SIGPIPE, so a tool that exits without
// reading its input cannot kill the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::test_support {

struct RunOptions {
  std::filesystem::path cwd;                           // empty: inherit
  std::map<std::string, std::string> env;              // set on top of the inherited environment
  std::vector<std::string> unset_env;                  // removed from the inherited environment
  std::string stdin_text;                              // written to the child's standard input, then closed
  std::chrono::seconds timeout = std::chrono::seconds(120);
};

struct RunResult {
  int exit_code = -1;  // -1: killed by a signal or by the timeout
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (found through PATH) with argv to completion, capturing both
// output streams. A spawn failure gives exit_code 127 and the reason in err.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A started child process, killed (SIGKILL) and reaped when its owner is
// destroyed unless it was waited for. Standard output and error go to
// `log_file` (appended). Move-only.
class Child {
 public:
  static std::optional<Child> start(const std::vector<std::string>& argv, const RunOptions& options,
                                    const std::filesystem::path& log_file);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Non-blocking: the exit status once the child has ended (-1 for a signal).
  std::optional<int> poll();
  // Sends `signal`, waits up to `grace` for the end, then SIGKILLs and reaps.
  void stop(int signal, std::chrono::milliseconds grace);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Kills (SIGKILL) every process of this user whose executable lies under
// `folder`; the safety net that leaves no server behind when a test fails.
void kill_processes_under(const std::filesystem::path& folder);

}  // namespace tw::test_support
