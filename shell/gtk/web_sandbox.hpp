// Whether the web engine's processes can be confined in their bubblewrap
// sandbox on this system, decided once before the first web process starts.
// The sandbox needs the bwrap program and an unprivileged user namespace (or
// root); where either is missing, or the user's environment turns it off, the
// page still has to be shown, so the sandbox stays off, and the caller says
// so on standard error: it is never off without a word. Linux only; main
// thread, before any web view exists.
#pragma once

#include <string>

namespace tw::shell {

struct WebSandbox {
  bool enable = false;
  std::string why_not;  // when not enabled: the reason, for the user
};

// The bwrap program the web engine runs (its build's path on Debian).
inline constexpr const char* kBwrapPath = "/usr/bin/bwrap";

// Looks at WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS, `bwrap` (executable at
// kBwrapPath) and whether a child process may make a user namespace.
WebSandbox decide_web_sandbox(const char* bwrap = kBwrapPath);

// The line written to standard error when the sandbox stays off.
std::string sandbox_off_line(const WebSandbox& s);

}  // namespace tw::shell
