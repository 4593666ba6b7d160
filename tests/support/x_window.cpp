/*
 * X11 queries and actions for GUI tests; each function opens its own display connection and closes
 * it on return. find_window walks the whole window tree from the root and matches _NET_WM_PID,
 * title and viewability. is_above compares the places of two windows' top-level ancestors in the
 * root's child list. CoverWindow keeps its connection open for as long as its window must stay. In
 * each query function the QuietErrors guard is made before the DisplayPtr, so it is destroyed
 * after the connection has closed and synced its last errors.
 */
#include "tests/support/x_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <vector>

namespace tw::test_support {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Windows come and go while the tree is walked or a close is sent, and
// Xlib's default handler ends the whole process on the resulting BadWindow.
// A window gone meanwhile is simply not the one looked for, so errors are
// made non-fatal while a call runs. Must outlive the DisplayPtr of the call:
// XCloseDisplay syncs, delivering the last errors to this handler.
int ignore_error(Display*, XErrorEvent*) { return 0; }

class QuietErrors {
 public:
  // The handler is process-wide; the previous one is kept and put back by the destructor.
  QuietErrors() : previous_(XSetErrorHandler(ignore_error)) {}
  ~QuietErrors() { XSetErrorHandler(previous_); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  XErrorHandler previous_;
};

// Asks for one 32-bit CARDINAL. Xlib hands format-32 data back as long, hence the cast. A missing
// property or one of another type gives none.
std::optional<long> window_pid(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // With only_if_exists False the atom is created when the server does not know it yet.
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success)
    return std::nullopt;
  std::optional<long> out;
  if (data != nullptr && count == 1 && format == 32) out = *reinterpret_cast<long*>(data);
  if (data != nullptr) XFree(data);
  return out;
}

std::string window_title(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

// Depth-first, with each parent listed before its children. When a window vanished, XQueryTree
// fails and its subtree is skipped.
void collect(Display* d, Window w, std::vector<Window>& out) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(children[i]);
    collect(d, children[i], out);
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

std::optional<unsigned long> find_window(pid_t pid, const std::string& title) {
  const QuietErrors quiet;
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return std::nullopt;
  std::vector<Window> all;
  collect(d.get(), DefaultRootWindow(d.get()), all);
  for (Window w : all) {
    // Windows without a readable pid yield none, which never equals a real pid.
    if (window_pid(d.get(), w) != std::optional<long>(pid)) continue;
    if (window_title(d.get(), w) != title) continue;
    XWindowAttributes attrs;
    // Only windows that are mapped and whose ancestors are mapped count; the first match in tree
    // order wins.
    if (XGetWindowAttributes(d.get(), w, &attrs) && attrs.map_state == IsViewable) return w;
  }
  return std::nullopt;
}

std::optional<std::pair<int, int>> window_size(unsigned long window) {
  const QuietErrors quiet;
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return std::nullopt;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d.get(), window, &attrs)) return std::nullopt;
  // The size X reports, which does not include the border.
  return std::make_pair(attrs.width, attrs.height);
}

bool request_close(unsigned long window) {
  const QuietErrors quiet;
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  // This is the WM_PROTOCOLS message a window manager sends: the first data word carries the
  // WM_DELETE_WINDOW atom, the second the time.
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(d.get(), window, False, NoEventMask, &ev)) return false;
  // The sync sends the event before the connection closes. True means it was sent, not that the
  // window has closed.
  XSync(d.get(), False);
  return true;
}

std::optional<bool> is_above(unsigned long upper, unsigned long lower) {
  const QuietErrors quiet;
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return std::nullopt;
  const Window root_window = DefaultRootWindow(d.get());
  // The ancestor of `w` that is a child of the root.
  const auto top_level = [&](Window w) -> std::optional<Window> {
    for (;;) {
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d.get(), w, &root, &parent, &children, &n)) return std::nullopt;
      if (children != nullptr) XFree(children);
      if (parent == root_window) return w;
      // A parent of 0 means `w` is the root itself, which has no top-level ancestor.
      if (parent == 0) return std::nullopt;
      w = parent;
    }
  };
  const auto a = top_level(upper), b = top_level(lower);
  if (!a || !b) return std::nullopt;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  // The root's children come in stacking order, bottom first, so a higher index is higher up. For
  // children [a, x, b], at_a is 0 and at_b is 2, which gives false.
  if (!XQueryTree(d.get(), root_window, &root, &parent, &children, &n)) return std::nullopt;
  // Bottom to top.
  std::optional<unsigned int> at_a, at_b;
  for (unsigned int i = 0; i < n; ++i) {
    if (children[i] == *a) at_a = i;
    if (children[i] == *b) at_b = i;
  }
  if (children != nullptr) XFree(children);
  if (!at_a || !at_b) return std::nullopt;
  return *at_a > *at_b;
}

std::optional<std::string> text_property(unsigned long window, const std::string& name) {
  const QuietErrors quiet;
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom atom = XInternAtom(d.get(), name.c_str(), False);
  // The length counts 32-bit units, so at most 16384 bytes are read.
  if (XGetWindowProperty(d.get(), window, atom, 0, 4096, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  // Any type with format 8 is taken as text. An unset property comes back with type None and gives
  // none.
  if (data != nullptr && type != None && format == 8) out = std::string(reinterpret_cast<char*>(data), count);
  if (data != nullptr) XFree(data);
  return out;
}

struct CoverWindow::Impl {
  DisplayPtr display;
  Window window = 0;
};

std::optional<CoverWindow> CoverWindow::open(int x, int y, int width, int height) {
  auto impl = std::make_unique<Impl>();
  impl->display.reset(XOpenDisplay(nullptr));
  if (!impl->display) return std::nullopt;
  Display* d = impl->display.get();
  impl->window = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 0, BlackPixel(d, DefaultScreen(d)),
                                     WhitePixel(d, DefaultScreen(d)));
  XStoreName(d, impl->window, "cover");
  // XMapRaised puts the window on top of its siblings. The sync makes it exist before open
  // returns.
  XMapRaised(d, impl->window);
  XSync(d, False);
  return CoverWindow(std::move(impl));
}

CoverWindow::CoverWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CoverWindow::CoverWindow(CoverWindow&&) noexcept = default;
CoverWindow& CoverWindow::operator=(CoverWindow&&) noexcept = default;

CoverWindow::~CoverWindow() {
  // A moved-from CoverWindow has no Impl and nothing to destroy.
  if (!impl_) return;
  const QuietErrors quiet;
  XDestroyWindow(impl_->display.get(), impl_->window);
  // Closing inside the quiet scope sends any BadWindow from an already gone window to the
  // non-fatal handler.
  impl_->display.reset();  // while errors are still quiet
}

unsigned long CoverWindow::id() const { return impl_->window; }

}  // namespace tw::test_support
