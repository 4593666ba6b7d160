// The GTK backend's keeper of a window's page: it applies the navigation
// rule (navigation_rule.hpp) to a web view's navigations and new-window
// requests, and brings the page back after the web process ended
// (page_recovery.hpp).
//
// WebKitGTK's navigation decisions do not say which frame they are for, so a
// navigation to an address that is not ours is let go at first and stopped at
// its main-frame response (or at its failure, before the engine's error page
// could show it under that address): the request may reach the other site,
// the window never shows its answer. The user gesture of the navigation that
// led there is remembered by address until then.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace tw::shell {

// Whether an address is one of the program's own pages; must be quick.
using IsOurs = std::function<bool(std::string_view address)>;
// Hands an http(s) address to the default browser; reports its own failures.
using OpenOutside = std::function<void(std::string_view address)>;

// Keeps `view` for the rest of its life; the keeper goes with the view. `page`
// is the address the view is about to be given. Call before its first load.
void keep_page(WebKitWebView* view, std::string page, IsOurs ours, OpenOutside open);

}  // namespace tw::shell
