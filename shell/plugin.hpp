// A plug-in of the window shell: a named group of "plugin:{name}|{command}"
// commands with settings from the compiled-in configuration.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "base/result.hpp"
#include "shell/invoke.hpp"

namespace tw::shell {

// What the shell offers a plug-in when the application is built.
struct PluginContext {
  const config::Config* config = nullptr;
  // Runs `task` on the main thread and waits for it to finish. Must not be
  // called from the main thread itself.
  std::function<void(std::function<void()> task)> run_on_main_sync;
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The group name, e.g. "updater".
  virtual std::string name() const = 0;

  // Called once on the main thread while the application is built, with the
  // plug-in's section of the configuration (null when there is none). An
  // error fails the build of the application.
  virtual Status initialize(const PluginContext& ctx, const Json& section) = 0;

  // Called on the main thread for an admitted call whose command is this
  // plug-in's: `command` is the part after "|". Returns false for a name the
  // plug-in does not know. A handler that returns true answers the call
  // exactly once, now or later from any thread; long work must leave the
  // main thread.
  virtual bool handle(std::string_view command, Invoke& call) = 0;

  // The plug-in's part of the page API: the body of a JavaScript function
  // that the page API calls with (invoke, Channel) in every frame at
  // document start, before window.desktop is frozen; what it returns
  // becomes window.desktop[name()], frozen. Empty: no part. Read once on
  // the main thread when the application is built; must stay valid for the
  // life of the plug-in.
  virtual std::string_view page_script() const { return {}; }
};

}  // namespace tw::shell
