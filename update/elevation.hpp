// Moving a new bundle into a place the user may not write, with an
// administrator's consent. The commands are pure functions; running them is
// the platform's part (AppleScript on macOS, pkexec on Linux).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "result.hpp"

namespace tw::update {

// All three paths are absolute. `held` does not exist yet; its parent is a
// fresh temporary folder.
struct ElevatedMove {
  std::string bundle;    // the installed bundle
  std::string unpacked;  // the folder holding the new bundle
  std::string held;      // where the old bundle waits until the new one is in place
};

// `s` between single quotes, each quote written as '\''.
std::string shell_quote(const std::string& s);

// One line of sh: moves the old bundle aside, the new one in, and removes the
// old one; when the new one cannot be moved in, the old one is put back and
// the command fails, so the user is never left without a bundle.
std::string elevated_shell_command(const ElevatedMove& m);

// The AppleScript that runs that command "with administrator privileges":
// the command sits in an AppleScript string, with '\' and '"' escaped.
std::string elevated_applescript(const ElevatedMove& m);

// The argument list that runs that command through pkexec and sh.
std::vector<std::string> elevated_pkexec_argv(const ElevatedMove& m);

// Runs an elevated move and waits. Error: refused, cancelled or failed.
class Elevator {
 public:
  virtual ~Elevator() = default;
  virtual Status run(const ElevatedMove& m) = 0;
};

// This platform's elevator. `run_on_main_sync` runs a task on the main thread
// and waits; the macOS one needs it for AppleScript, the Linux one (pkexec, a
// child process) does not use it. Called from a worker thread.
std::unique_ptr<Elevator> make_system_elevator(std::function<void(std::function<void()>)> run_on_main_sync);

}  // namespace tw::update
