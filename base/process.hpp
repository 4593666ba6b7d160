// Child processes: starting a program with an argument vector (never a shell)
// and an optional replacement environment, and asking whether it has ended.
// Running a system tool to completion is base/tool.hpp's.
//
// Threads: a ChildProcess is not synchronised; its owner serialises calls
// (the session registry does so under its mutex). Nothing here throws;
// failures are values.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/exit_status.hpp"
#include "base/result.hpp"

namespace tw {

// A prepared command. The program is started from `program` as given (a
// relative path is relative to the working directory), unless `search_path`
// asks for a bare name to be looked up through this process's PATH.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;  // without argv[0], which is `program`
  // Unset: the child inherits this process's environment. Set: exactly these
  // pairs, in this order, and nothing else.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  // The child leads a new process group of its own, so a forced stop can
  // reach the helpers it starts.
  bool own_process_group = false;
  // A `program` without '/' is looked up through PATH, as a shell would.
  bool search_path = false;
};

// Owner of one started child. Move-only. Destroying or releasing the handle
// neither stops nor waits for the process: stopping is the registry's job.
class ChildProcess {
 public:
  // Starts `command` without waiting. Standard streams and the working
  // directory are inherited; no other descriptor of this process reaches the
  // child, close-on-exec or not. Signal dispositions and mask are reset to
  // the defaults. Error: the system's description and "(os error N)", e.g.
  // "No such file or directory (os error 2)"; a NUL byte in the program, an
  // argument or an environment name or value gives "Invalid argument (os
  // error 22)" and starts nothing.
  static Result<ChildProcess> start(const Command& command);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }

  // The status once collected by try_wait() or wait(); the pid then no longer
  // belongs to this child.
  const std::optional<ExitStatus>& status() const { return status_; }

  // Non-blocking: the status if the child has ended (collected the first time,
  // repeated afterwards), none while it runs, or an error when the system
  // cannot answer.
  Result<std::optional<ExitStatus>> try_wait();

  // Blocks until the child has ended. EINTR is retried.
  Result<ExitStatus> wait();

  // Sends `signo` to the child, and to its whole process group when it leads
  // one. Does nothing once the status has been collected, because the pid may
  // belong to another process by then. Failures are ignored.
  void signal(int signo) const;

 private:
  ChildProcess(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
};

// "Description (os error N)" for an errno value.
std::string os_error_text(int errnum);

}  // namespace tw
