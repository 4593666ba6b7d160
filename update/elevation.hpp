// Putting a new bundle into a place the user may not write, with an
// administrator's consent, as one shell command run as root. The user can
// change everything the update left in their own folders, so the command
// trusts none of it: it copies the unpacked tree into a root-owned staging
// folder beside the bundle, checks that copy against the listing made while
// the verified archive was unpacked (which travels inside the command itself)
// and gives it the modes of that listing and the old bundle's owner, group
// and mode before anything is moved. The builders are pure functions;
// running them is the platform's part (AppleScript on macOS, pkexec on Linux).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "update/tree_listing.hpp"

namespace tw::update {

struct ElevatedInstall {
  std::string bundle;    // absolute path of the installed bundle
  std::string unpacked;  // absolute path of the new bundle as unpacked, anywhere
  TreeListing listing;   // what the archive put into `unpacked`; exactly this goes into place
  unsigned mode = 0755;  // the new bundle folder's mode, owner and group: the old one's
  unsigned uid = 0;
  unsigned gid = 0;
  // Paths below the bundle of the files that a complete bundle holds; decides
  // whether a leftover holding folder of a cut-off install is still needed.
  std::vector<std::string> required;
};

// The one tool of the command that differs between the systems: a SHA-256 of
// standard input, printed as "{hex}  -".
inline constexpr std::string_view kLinuxSha256 = "sha256sum";
inline constexpr std::string_view kMacSha256 = "shasum -a 256";

// `s` between single quotes, each quote written as '\''.
std::string shell_quote(const std::string& s);

// One line of sh that, as root: recovers leftovers of a cut-off install beside
// the bundle; copies `unpacked` into a fresh staging folder there; refuses
// unless the copy holds exactly the listed entries (kinds, file contents, link
// texts; nothing more, nothing less); applies the modes and owner; moves the
// old bundle aside, the copy in, and removes the old one. When the copy cannot
// move in, the old bundle is put back and the command fails, so there is
// always a complete bundle at the bundle's path; it leaves nothing behind
// beside the bundle. Exit status 0 only on success. Uses tools that Linux and
// macOS both have, apart from `sha256`. Entry names with a newline make the
// check fail.
std::string elevated_shell_command(const ElevatedInstall& m, std::string_view sha256);

// The AppleScript that runs that command "with administrator privileges":
// the command sits in an AppleScript string, with '\' and '"' escaped.
std::string elevated_applescript(const ElevatedInstall& m);

// The argument list that runs that command through pkexec and sh; polkit
// then asks to run /bin/sh. The fallback where the helper below is missing.
std::vector<std::string> elevated_pkexec_argv(const ElevatedInstall& m);

// The argument list that has pkexec run the installed update helper with the
// request (elevated_request.hpp), so that polkit asks for the update action,
// which names Tarnwick. The helper builds the same command itself.
std::vector<std::string> elevated_helper_argv(const ElevatedInstall& m, const std::string& helper);

// Runs an elevated install and waits. Error: refused, cancelled or failed.
class Elevator {
 public:
  virtual ~Elevator() = default;
  virtual Status run(const ElevatedInstall& m) = 0;
};

// This platform's elevator. `run_on_main_sync` runs a task on the main thread
// and waits; the macOS one needs it for AppleScript, the Linux one (pkexec, a
// child process) does not use it. Called from a worker thread.
std::unique_ptr<Elevator> make_system_elevator(std::function<void(std::function<void()>)> run_on_main_sync);

}  // namespace tw::update
