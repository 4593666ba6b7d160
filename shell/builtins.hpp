// The shell's built-in plug-in groups that need no toolkit: app, event, path,
// resources, and the groups this build admits but cannot carry out (menu,
// tray, image). The window and webview groups are toolkit code
// (window_plugins_gtk.cpp).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "base/result.hpp"
#include "shell/event_bus.hpp"
#include "shell/plugin.hpp"

namespace tw::shell {

// A plug-in made of a table of synchronous commands, each answering a value
// or an error, plus names it admits but cannot carry out in this build (those
// answer command_unavailable). Commands run on the main thread.
class TablePlugin : public Plugin {
 public:
  using Command = std::function<Result<Json>(Invoke&)>;

  explicit TablePlugin(std::string name) : name_(std::move(name)) {}

  TablePlugin& add(std::string command, Command fn);
  TablePlugin& unavailable(std::string command);

  std::string name() const override { return name_; }
  Status initialize(const PluginContext&, const Json&) override { return {}; }
  bool handle(std::string_view command, Invoke& call) override;

 private:
  std::string name_;
  std::map<std::string, Command, std::less<>> commands_;
  std::set<std::string, std::less<>> unavailable_;
};

// The version of this shell layer, as "plugin:app|shell_version" reports it.
std::string_view shell_version();

// `bundle_type`: how the running program was packaged, or none when it runs
// unpackaged (as on Linux from a build tree).
std::unique_ptr<Plugin> make_app_plugin(const config::Config& config, std::optional<std::string> bundle_type);
// `bus` must outlive the plug-in.
std::unique_ptr<Plugin> make_event_plugin(EventBus& bus);
std::unique_ptr<Plugin> make_path_plugin();
std::unique_ptr<Plugin> make_resources_plugin();
// Every command of the group answers command_unavailable.
std::unique_ptr<Plugin> make_unavailable_plugin(std::string group);

// Event names are limited to letters, digits and "-/:_", so that they can be
// neither empty nor confused with markup when a page logs them.
bool valid_event_name(std::string_view name);

}  // namespace tw::shell
