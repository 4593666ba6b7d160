// The page-side scripts of the command bridge, written as JavaScript and
// compiled in: the page API (window.desktop, page_api.js) in the page's own
// world, and the relay (relay.js) in the bridge's private script world.
#pragma once

#include <string_view>

namespace tw::shell {

// The scripts as written. The bridge prepends the constants each depends
// on (see shell/gtk/bridge.cpp), then injects them at document start into every
// frame.
extern const std::string_view kPageApiScript;
extern const std::string_view kRelayScript;

}  // namespace tw::shell
