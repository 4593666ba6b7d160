// The drills' hand on the X display: find the application's window and close
// it the way a window manager does (WM_DELETE_WINDOW), since Xvfb runs none
// and xdotool here can only destroy windows or kill their client.
//
//   drill_xwindow find PID TITLE   prints the id of a viewable window of PID
//                                  titled TITLE; exit 1 when there is none
//   drill_xwindow close ID         asks window ID to close; exit 1 on failure
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

long window_pid(Display* d, Window w) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return -1;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data != nullptr && n == 1 && format == 32)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

std::string window_title(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data)
    title.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  return title;
}

Window find(Display* d, Window w, long pid, const std::string& title) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable && window_pid(d, w) == pid &&
      window_title(d, w) == title)
    return w;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) found = find(d, children[i], pid, title);
  if (children) XFree(children);
  return found;
}

// Windows come and go while the tree is walked; a window gone meanwhile is
// simply not the one we look for, so errors are not fatal here.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  XSetErrorHandler(ignore_error);
  std::unique_ptr<Display, DisplayCloser> d(XOpenDisplay(nullptr));
  if (!d) {
    std::fprintf(stderr, "drill_xwindow: cannot open the display\n");
    return 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "find") == 0) {
    Window w = find(d.get(), DefaultRootWindow(d.get()), std::atol(argv[2]), argv[3]);
    if (!w) return 1;
    std::printf("%lu\n", static_cast<unsigned long>(w));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) {
    Window w = std::strtoul(argv[2], nullptr, 10);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(d.get(), w, False, NoEventMask, &ev)) return 1;
    XSync(d.get(), False);
    return 0;
  }
  std::fprintf(stderr, "usage: drill_xwindow find PID TITLE | close ID\n");
  return 2;
}
