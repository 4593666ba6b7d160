// What a window may show. The program says which addresses are its own
// pages; a window's main frame shows nothing else. A navigation elsewhere is
// stopped, and when the user asked for it (a click or a key press, not a
// script on its own) and it is a web address, it goes to the user's default
// browser instead. A page never gets a second window: a new-window request is
// either handed to the default browser the same way or dropped. Sub-frames
// are not restricted by this rule.
//
// Pure functions of their arguments; thread-safe, never fail.
#pragma once

#include <cstddef>
#include <string_view>

namespace tw::shell {

// An address longer than this is never handed to another program: no real
// link comes near it, and a command line has limits of its own.
inline constexpr std::size_t kMaxBrowserAddress = 16 * 1024;

enum class Verdict {
  Show,           // the window goes on to show it
  Stop,           // the window stays where it is
  OpenInBrowser,  // the window stays where it is; the default browser gets the address
};

// An http or https address with a host, at most kMaxBrowserAddress long,
// that a browser would take as it is.
bool is_web_address(std::string_view address);

// The main frame is about to show `address`; `ours` is the program's word on it.
Verdict decide_main_frame(std::string_view address, bool ours, bool user_gesture);

// A page asked for a new window showing `address`.
Verdict decide_new_window(std::string_view address, bool user_gesture);

}  // namespace tw::shell
