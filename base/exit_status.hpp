// How a child process ended, decoded from the raw wait status, and its text
// for the user ("exit status: 2", "signal: 9 (SIGKILL)", "... (core dumped)").
// A plain value; safe to copy and to use from any thread.
#pragma once

#include <optional>
#include <string>

namespace tw {

class ExitStatus {
 public:
  // `wait_status` as filled in by waitpid() for a process that has ended.
  static ExitStatus from_wait_status(int wait_status) { return ExitStatus(wait_status); }

  // The exit code when the process ended normally, else none.
  std::optional<int> code() const;
  // The terminating signal when a signal ended it, else none.
  std::optional<int> signal() const;
  bool core_dumped() const;
  bool success() const { return code() == 0; }

  std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw_;
};

// Conventional name of a signal such as "SIGKILL"; empty for an unknown number.
std::string signal_name(int signo);

}  // namespace tw
