/*
 * Builds the plug-in groups that need no toolkit. TablePlugin keeps a name-keyed table of
 * synchronous commands and a set of names that answer command_unavailable. Each command lambda
 * decodes its arguments with arg/optional_arg and returns a Result, and TablePlugin::handle turns
 * that into exactly one resolve or reject on the call's responder. The event group forwards to an
 * EventBus held by reference, path commands forward to the paths functions, and resources closes
 * ids through the call's resource table. UnavailablePlugin rejects every command of whatever group
 * it is named for.
 */
#include "shell/builtins.hpp"

#include <cctype>
#include <vector>

#include "shell/args.hpp"
#include "shell/dispatch.hpp"
#include "shell/paths.hpp"

#ifndef TW_SHELL_VERSION
// Used only when the build passes no TW_SHELL_VERSION.
#define TW_SHELL_VERSION "0.0.0"
#endif

namespace tw::shell {

// Adding a name twice replaces the earlier command.
TablePlugin& TablePlugin::add(std::string command, Command fn) {
  commands_[std::move(command)] = std::move(fn);
  return *this;
}

TablePlugin& TablePlugin::unavailable(std::string command) {
  unavailable_.insert(std::move(command));
  return *this;
}

// The unavailable set is checked first, so a name in both sets answers unavailable. False is
// returned only for a name in neither, which leaves the not-found answer to the caller; the
// refusal uses the call's full command name.
bool TablePlugin::handle(std::string_view command, Invoke& call) {
  if (unavailable_.contains(command)) {
    call.responder.reject(command_unavailable(call.command));
    return true;
  }
  auto it = commands_.find(command);
  if (it == commands_.end()) return false;
  auto r = it->second(call);
  if (r)
    call.responder.resolve(std::move(*r));
  else
    call.responder.reject(r.error());
  return true;
}

std::string_view shell_version() { return TW_SHELL_VERSION; }

// Each byte is read as unsigned char, so non-ASCII bytes reach isalnum without a negative value;
// "app:ready" passes, "a b" and "" do not.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

namespace {

// The whole list is refused when any element is not a string, e.g. ["a", 1]; an empty array gives
// an empty list.
Result<std::vector<std::string>> string_list(const Invoke& call, std::string_view key) {
  auto v = arg<Json>(call, key);
  if (!v) return std::move(v).take_error();
  if (!v->is_array()) return detail::arg_error(call, key, "expected an array of strings");
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return detail::arg_error(call, key, "expected an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::string> event_name(const Invoke& call) {
  auto name = arg<std::string>(call, "event");
  // The failed result already has the right type, so it is returned as it is.
  if (!name) return name;
  if (!valid_event_name(*name))
    return detail::arg_error(call, "event", "event names may contain only letters, digits and -/:_");
  return name;
}

// emit_to's target: a label, or an object with a "label" member.
Result<std::string> target_label(const Invoke& call) {
  // Accepts "main" or {"label": "main"}; other members of the object are ignored.
  auto t = arg<Json>(call, "target");
  if (!t) return std::move(t).take_error();
  if (t->is_string()) return t->get<std::string>();
  if (t->is_object() && t->contains("label") && (*t)["label"].is_string()) return (*t)["label"].get<std::string>();
  return detail::arg_error(call, "target", "expected a label or an object with a label");
}

}  // namespace

std::unique_ptr<Plugin> make_app_plugin(const config::Config& config, std::optional<std::string> bundle_type) {
  auto p = std::make_unique<TablePlugin>("app");
  // The package name wins and the product name is used only when it is empty.
  std::string name(config.package.name.empty() ? config.product_name : config.package.name);
  std::string version(config.version);
  std::string identifier(config.identifier);
  // Each value is captured by copy when the plug-in is made, so the commands keep answering those
  // values.
  p->add("name", [name](Invoke&) -> Result<Json> { return Json(name); })
      .add("version", [version](Invoke&) -> Result<Json> { return Json(version); })
      .add("identifier", [identifier](Invoke&) -> Result<Json> { return Json(identifier); })
      .add("bundle_type",
           [bundle_type](Invoke&) -> Result<Json> { return bundle_type ? Json(*bundle_type) : Json(nullptr); })
      .add("shell_version", [](Invoke&) -> Result<Json> { return Json(std::string(shell_version())); })
      .unavailable("register_listener")
      .unavailable("remove_listener");
  return p;
}

std::unique_ptr<Plugin> make_event_plugin(EventBus& bus) {
  auto p = std::make_unique<TablePlugin>("event");
  p->add("listen",
         [&bus](Invoke& call) -> Result<Json> {
           auto name = event_name(call);
           if (!name) return std::move(name).take_error();
           auto handler = arg<Channel>(call, "handler");
           if (!handler) return std::move(handler).take_error();
           // The handler channel is registered under the calling web view's label; the answer is
           // the id bus.listen returns, which unlisten takes as "eventId".
           return Json(bus.listen(*name, call.webview_label, *handler));
         })
      .add("unlisten",
           [&bus](Invoke& call) -> Result<Json> {
             auto name = event_name(call);
             if (!name) return std::move(name).take_error();
             auto id = arg<std::uint32_t>(call, "eventId");
             if (!id) return std::move(id).take_error();
             // The answer is null whether or not a listener was removed.
             bus.unlisten(*name, *id);
             return Json(nullptr);
           })
      .add("emit",
           [&bus](Invoke& call) -> Result<Json> {
             auto name = event_name(call);
             if (!name) return std::move(name).take_error();
             auto payload = optional_arg<Json>(call, "payload");
             if (!payload) return std::move(payload).take_error();
             // A reference, not value_or's copy: the payload may be nested
             // as deep as a call may be.
             const Json none(nullptr);
             bus.emit(*name, *payload ? **payload : none);
             return Json(nullptr);
           })
      .add("emit_to", [&bus](Invoke& call) -> Result<Json> {
        auto target = target_label(call);
        if (!target) return std::move(target).take_error();
        auto name = event_name(call);
        if (!name) return std::move(name).take_error();
        auto payload = optional_arg<Json>(call, "payload");
        if (!payload) return std::move(payload).take_error();
        const Json none(nullptr);
        // The target is decoded before the event name, so a call wrong in both reports the target.
        bus.emit(*name, *payload ? **payload : none, *target);
        return Json(nullptr);
      });
  return p;
}

// A path command that reads its "path" argument and answers with `f` of it.
template <class F>
auto on_path(F f) {
  // Turns a function of the "path" string into a Command; f's Json converts into the Result.
  return [f](Invoke& call) -> Result<Json> {
    auto path = arg<std::string>(call, "path");
    if (!path) return std::move(path).take_error();
    return f(*path);
  };
}

std::unique_ptr<Plugin> make_path_plugin() {
  auto p = std::make_unique<TablePlugin>("path");
  p->add("basename",
         [](Invoke& call) -> Result<Json> {
           auto path = arg<std::string>(call, "path");
           if (!path) return std::move(path).take_error();
           auto ext = optional_arg<std::string>(call, "ext");
           if (!ext) return std::move(ext).take_error();
           // A missing or null "ext" is passed as an empty string.
           auto r = paths::basename(*path, ext->value_or(""));
           if (!r) return std::move(r).take_error();
           return Json(*r);
         })
      .add("dirname", on_path([](const std::string& path) { return Json(paths::dirname(path)); }))
      .add("extname", on_path([](const std::string& path) { return Json(paths::extname(path)); }))
      .add("is_absolute", on_path([](const std::string& path) { return Json(paths::is_absolute(path)); }))
      .add("normalize", on_path([](const std::string& path) { return Json(paths::normalize(path)); }))
      .add("join",
           [](Invoke& call) -> Result<Json> {
             auto parts = string_list(call, "paths");
             if (!parts) return std::move(parts).take_error();
             return Json(paths::join(*parts));
           })
      .add("resolve",
           [](Invoke& call) -> Result<Json> {
             auto parts = string_list(call, "paths");
             if (!parts) return std::move(parts).take_error();
             auto r = paths::resolve(*parts);
             if (!r) return std::move(r).take_error();
             return Json(*r);
           })
      .unavailable("resolve_directory");
  return p;
}

std::unique_ptr<Plugin> make_resources_plugin() {
  auto p = std::make_unique<TablePlugin>("resources");
  p->add("close", [](Invoke& call) -> Result<Json> {
    auto rid = arg<std::uint32_t>(call, "rid");
    if (!rid) return std::move(rid).take_error();
    // A call with no resource table is refused like an unknown id, e.g. rid 7 gives "resource id 7
    // is invalid".
    if (!call.resources || !call.resources->close(*rid))
      return err("resource id " + std::to_string(*rid) + " is invalid");
    return Json(nullptr);
  });
  return p;
}

namespace {

// handle always returns true, so the dispatcher never answers command_not_found for this group,
// and initialize ignores the configuration section.
class UnavailablePlugin final : public Plugin {
 public:
  explicit UnavailablePlugin(std::string group) : group_(std::move(group)) {}
  std::string name() const override { return group_; }
  Status initialize(const PluginContext&, const Json&) override { return {}; }
  bool handle(std::string_view, Invoke& call) override {
    call.responder.reject(command_unavailable(call.command));
    return true;
  }

 private:
  std::string group_;
};

}  // namespace

std::unique_ptr<Plugin> make_unavailable_plugin(std::string group) {
  return std::make_unique<UnavailablePlugin>(std::move(group));
}

}  // namespace tw::shell
