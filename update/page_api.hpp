// The update plug-in's part of the page API (window.desktop.updater),
// written as JavaScript in page_api.js and compiled in. The plug-in hands it
// to the shell through Plugin::page_script().
#pragma once

#include <string_view>

namespace tw::update {

extern const std::string_view kUpdaterPageScript;

}  // namespace tw::update
