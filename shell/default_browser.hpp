// The user's default web browser, for addresses that a window will not show
// itself. The GTK backend asks GIO for the default handler of the address's
// scheme (x-scheme-handler/http or /https, as mimeapps.list names it), which
// is what the desktop's own "open link" does.
//
// Any thread. Returns once the handler has been started, not when it has
// shown the page; blocks only for that start.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace tw::shell {

// Error: an address that is not an http(s) address (is_web_address), or
// "Could not open {address} in the default browser: {reason}".
Status open_in_default_browser(std::string_view address);

}  // namespace tw::shell
