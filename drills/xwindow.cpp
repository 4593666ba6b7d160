// The drills' hand on the X display: find the application's window and close
// it the way a window manager does (WM_DELETE_WINDOW), since Xvfb runs none
// and xdotool here can only destroy windows or kill their client.
//
//   drill_xwindow find PID TITLE   prints the id of a viewable window of PID
//                                  titled TITLE; exit 1 when there is none
//   drill_xwindow close ID         asks window ID to close; exit 1 on failure
#include "tests/support/x_window.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  namespace ts = tw::test_support;
  if (argc == 4 && std::strcmp(argv[1], "find") == 0) {
    const auto w = ts::find_window(static_cast<pid_t>(std::atol(argv[2])), argv[3]);
    if (!w) return 1;
    std::printf("%lu\n", *w);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "close") == 0)
    return ts::request_close(std::strtoul(argv[2], nullptr, 10)) ? 0 : 1;
  std::fprintf(stderr, "usage: drill_xwindow find PID TITLE | close ID\n");
  return 2;
}
