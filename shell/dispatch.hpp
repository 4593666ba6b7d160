// Routing of one page call: the access decision first, then the plug-in of
// the call's group or the program's command handler. Independent of the
// toolkit, so the routing rules are the same whatever backend delivers calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "shell/plugin.hpp"

namespace tw::shell {

// "command {name} not found": the answer for a name nobody handles.
std::string command_not_found(std::string_view command);

// "command {name} is not available in this build": for admitted commands this
// build cannot carry out, so that no call ever succeeds silently.
std::string command_unavailable(std::string_view command);

// Splits "plugin:{group}|{command}". Empty group when the name is no plug-in
// command; an empty command when the "|" is missing.
struct PluginName {
  std::string_view group;
  std::string_view command;
};
PluginName split_plugin_name(std::string_view name);

class Dispatcher {
 public:
  // `config` must outlive the dispatcher. Plug-ins are looked up by name();
  // they are not owned here.
  Dispatcher(const config::Config* config, CommandHandler handler);

  void add_plugin(Plugin* plugin);
  // The program's rule for its own pages. With a rule, the program's own
  // commands are answered only for frames whose origin is one of its pages,
  // and the frontend location counts as local only while the rule holds for
  // it. Without one, every page counts as the program's own.
  void set_own_pages(OwnPages rule);

  // Main thread. Answers `call` through its responder exactly once, now or
  // later (a plug-in may answer from another thread). `call.origin` is the
  // calling frame's origin as the engine reported it; an opaque or missing
  // origin counts as remote and as none of the program's pages. Once the
  // access decision admits the call, `call.on_admitted` runs (when set); its
  // error refuses the call instead. Exceptions of handlers and plug-ins stop
  // here and become the call's error.
  void dispatch(App& app, Invoke& call) const;

 private:
  const config::Config* config_;
  CommandHandler handler_;
  std::map<std::string, Plugin*, std::less<>> plugins_;
  OwnPages own_pages_;
};

}  // namespace tw::shell
