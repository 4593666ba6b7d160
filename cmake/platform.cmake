# The one place where sources are chosen by operating system. Everything else
# in the tree builds the same everywhere: POSIX code (the *_posix.cpp files
# and base/posix/) serves Linux and macOS alike, so only what differs between
# the two is listed here, per layer.
#
# A port to another system fills in its branch below; base/macos/ already
# holds the parts that exist for macOS.

if(APPLE)
  # What a macOS build still lacks, by seam (see docs/porting-macos.md).
  message(FATAL_ERROR
    "The macOS build is not written yet. Still to write: "
    "shell/cocoa/ (the window shell on Cocoa and WKWebView: application and event loop, windows, "
    "the command bridge, the main-thread queue, the default browser, page recovery); "
    "update/macos/elevation.mm (the administrator prompt through NSAppleScript, run on the main thread); "
    "and the bundle build (Tarnwick.app with tarnwick-server beside the program in Contents/MacOS, "
    "signed with the hardened runtime). base/macos/ already has the executable path and the child "
    "streams.")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(TW_BASE_PLATFORM_SOURCES
    ${PROJECT_SOURCE_DIR}/base/linux/child_streams.cpp
    ${PROJECT_SOURCE_DIR}/base/linux/current_exe.cpp)
  set(TW_UPDATE_PLATFORM_SOURCES
    ${PROJECT_SOURCE_DIR}/update/elevation_linux.cpp)
  # The window shell's backend: GTK 3 with WebKitGTK 4.1.
  set(TW_SHELL_BACKEND_SOURCES
    ${PROJECT_SOURCE_DIR}/shell/gtk/app.cpp
    ${PROJECT_SOURCE_DIR}/shell/gtk/bridge.cpp
    ${PROJECT_SOURCE_DIR}/shell/gtk/page_keeper.cpp
    ${PROJECT_SOURCE_DIR}/shell/gtk/default_browser.cpp
    ${PROJECT_SOURCE_DIR}/shell/gtk/window_plugins.cpp
    ${PROJECT_SOURCE_DIR}/shell/gtk/main_thread.cpp
    ${PROJECT_SOURCE_DIR}/shell/gtk/web_sandbox.cpp)
  set(TW_SHELL_BACKEND_LIBS PkgConfig::WEBKIT)
else()
  message(FATAL_ERROR "Tarnwick builds on Linux; ${CMAKE_SYSTEM_NAME} is not a target")
endif()
