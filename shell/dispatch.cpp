#include "shell/dispatch.hpp"

#include <exception>

#include "shell/access.hpp"

namespace tw::shell {

std::string command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string command_unavailable(std::string_view command) {
  return "command " + std::string(command) + " is not available in this build";
}

PluginName split_plugin_name(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return {};
  name.remove_prefix(prefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return {name, {}};
  return {name.substr(0, bar), name.substr(bar + 1)};
}

Dispatcher::Dispatcher(const config::Config* config, CommandHandler handler)
    : config_(config), handler_(std::move(handler)) {}

void Dispatcher::add_plugin(Plugin* plugin) { plugins_[plugin->name()] = plugin; }

void Dispatcher::set_own_pages(OwnPages rule) { own_pages_ = std::move(rule); }

void Dispatcher::dispatch(App& app, Invoke& call) const {
  // The engine's opaque origin is "null"; a frame without any origin gets
  // the same treatment, so neither can pass for the application's own page.
  std::string frame_url = call.origin.empty() ? std::string("null") : call.origin;
  const bool plugin = call.command.starts_with("plugin:");
  if (!plugin && own_pages_ && !own_pages_(app, frame_url)) {
    // The program's commands reach its servers: only its own pages get them.
    call.responder.reject("Command " + call.command + " not allowed by ACL");
    return;
  }
  // The frontend location is another program's page while its port is not
  // one of ours.
  const bool frontend_ours = !plugin || !own_pages_ || own_pages_(app, config_->frontend_dist);
  // The shell registers no scheme of its own, so no custom scheme is local.
  if (auto refusal = check_access(*config_, frame_url, call.window_label, call.webview_label, call.command, {},
                                  frontend_ours)) {
    call.responder.reject(*refusal);
    return;
  }
  if (call.on_admitted) {
    if (auto refusal = call.on_admitted()) {
      call.responder.reject(*refusal);
      return;
    }
  }
  try {
    bool handled = false;
    if (call.command.starts_with("plugin:")) {
      auto name = split_plugin_name(call.command);
      auto it = plugins_.find(name.group);
      if (it != plugins_.end() && !name.command.empty()) handled = it->second->handle(name.command, call);
    } else if (handler_) {
      handled = handler_(app, call);
    }
    if (!handled) call.responder.reject(command_not_found(call.command));
  } catch (const std::exception& e) {
    call.responder.reject(std::string("command ") + call.command + " failed: " + e.what());
  } catch (...) {
    call.responder.reject(std::string("command ") + call.command + " failed");
  }
}

}  // namespace tw::shell
