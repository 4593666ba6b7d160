// The X side of the GUI tests: finding the application's window and
// asking it to close the way a window manager does (WM_DELETE_WINDOW), since
// Xvfb runs none. Uses $DISPLAY; main thread only. A window that vanishes
// during a call is not an error of the process: each call swaps in a
// non-fatal X error handler for its duration, restoring the previous one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tw::test_support {

// A viewable window of process `pid` (by _NET_WM_PID) titled `title`.
std::optional<unsigned long> find_window(pid_t pid, const std::string& title);
// Its size as X reports it.
std::optional<std::pair<int, int>> window_size(unsigned long window);
// Sends WM_DELETE_WINDOW; false when the display cannot be opened or the
// event cannot be sent.
bool request_close(unsigned long window);

}  // namespace tw::test_support
