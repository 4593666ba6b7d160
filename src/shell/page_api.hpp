// The page-side API (window.desktop), written in page_api.js and compiled in.
#pragma once

#include <string_view>

namespace tw::shell {

// The script as written. The bridge prepends a line that defines the
// constants it depends on (see bridge_gtk.cpp), then injects it at document
// start into every frame.
extern const std::string_view kPageApiScript;

}  // namespace tw::shell
