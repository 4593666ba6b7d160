#include <csignal>
#include <sys/wait.h>

#include "base/exit_status.hpp"

namespace tw {

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::to_string() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) {
    std::string text = "signal: " + std::to_string(*s);
    const std::string name = signal_name(*s);
    if (!name.empty()) text += " (" + name + ")";
    if (core_dumped()) text += " (core dumped)";
    return text;
  }
  // Stopped or continued states are never collected (no WUNTRACED), but a
  // raw value must still read as something.
  return "unrecognised wait status: " + std::to_string(raw_);
}

std::string signal_name(int signo) {
  // A switch on the platform's own macros keeps the numbers right on every
  // system, where a hard-coded table would not.
  switch (signo) {
#define TW_SIG(name) \
  case name:         \
    return #name;
    TW_SIG(SIGHUP) TW_SIG(SIGINT) TW_SIG(SIGQUIT) TW_SIG(SIGILL) TW_SIG(SIGTRAP)
    TW_SIG(SIGABRT) TW_SIG(SIGBUS) TW_SIG(SIGFPE) TW_SIG(SIGKILL) TW_SIG(SIGUSR1)
    TW_SIG(SIGSEGV) TW_SIG(SIGUSR2) TW_SIG(SIGPIPE) TW_SIG(SIGALRM) TW_SIG(SIGTERM)
    TW_SIG(SIGCHLD) TW_SIG(SIGCONT) TW_SIG(SIGSTOP) TW_SIG(SIGTSTP) TW_SIG(SIGTTIN)
    TW_SIG(SIGTTOU) TW_SIG(SIGURG) TW_SIG(SIGXCPU) TW_SIG(SIGXFSZ) TW_SIG(SIGVTALRM)
    TW_SIG(SIGPROF) TW_SIG(SIGWINCH) TW_SIG(SIGIO) TW_SIG(SIGSYS)
#ifdef SIGSTKFLT
    TW_SIG(SIGSTKFLT)
#endif
#ifdef SIGPWR
    TW_SIG(SIGPWR)
#endif
#ifdef SIGEMT
    TW_SIG(SIGEMT)
#endif
#ifdef SIGINFO
    TW_SIG(SIGINFO)
#endif
#undef TW_SIG
    default:
      return {};
  }
}

}  // namespace tw
