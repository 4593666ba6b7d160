// The X side of the GUI tests: finding the application's window and
// asking it to close the way a window manager does (WM_DELETE_WINDOW), since
// Xvfb runs none. Uses $DISPLAY; main thread only. A window that vanishes
// during a call is not an error of the process: each call swaps in a
// non-fatal X error handler for its duration, restoring the previous one.
#pragma once

#include <sys/types.h>

#include <memory>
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

// Whether `upper` is above `lower` in the stacking order of their top-level
// windows (the root's children); none when either is gone.
std::optional<bool> is_above(unsigned long upper, unsigned long lower);
// A text property of the window, such as "_NET_STARTUP_ID"; none when unset.
std::optional<std::string> text_property(unsigned long window, const std::string& name);

// A plain window of the test's own, mapped on top of every other at the
// given place and size, as another application's window would be. It lives
// as long as its owner (which keeps its own display connection). Move-only.
class CoverWindow {
 public:
  static std::optional<CoverWindow> open(int x, int y, int width, int height);
  CoverWindow(CoverWindow&&) noexcept;
  CoverWindow& operator=(CoverWindow&&) noexcept;
  ~CoverWindow();
  unsigned long id() const;

 private:
  struct Impl;
  explicit CoverWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::test_support
