/*
 * Offers check, download, download-and-install and install to the page as the "updater" plug-in.
 * Each command decodes its arguments on the calling thread, rejecting bad input at once, and
 * yields a Work closure that runs on a worker (the options' run_task, else its own TaskGroup) and
 * answers through the call's responder. Values that later commands need live in the page's
 * resource table: a check stores an UpdateResource and hands back its rid, a download stores an
 * ArchiveResource, and install looks both up. Installs are serialised by a mutex, and the
 * destructor raises a cancel flag that downloads are given before the task group joins them.
 */
#include "update/updater_plugin.hpp"

#include "base/json_tree.hpp"

#include <atomic>
#include <mutex>

#include "base/current_exe.hpp"
#include "update/bundle.hpp"
#include "update/install.hpp"
#include "base/path_name.hpp"
#include "shell/args.hpp"
#include "update/task_group.hpp"
#include "update/page_api.hpp"
#include "update/updater.hpp"

#ifndef TW_UPDATE_VERSION
// Used when neither the options nor the shell's configuration give a version.
#define TW_UPDATE_VERSION "0.0.0"
#endif

namespace tw::update {
namespace {

using shell::Invoke;
using shell::Responder;

// Holds a checked Update in the page's resource table so that a download can find it by rid.
struct UpdateResource final : shell::Resource {
  explicit UpdateResource(Update u) : update(std::move(u)) {}
  Update update;
};

struct ArchiveResource final : shell::Resource {
  explicit ArchiveResource(TempFile f) : file(std::move(f)) {}
  TempFile file;  // removed from disk when the page closes the handle
};

// An absent argument gives no headers; otherwise each element must be a two-string array, e.g.
// [["Accept", "text/plain"]], and the list must then pass the same header validation as the HTTP
// layer.
Result<Headers> decode_headers(const Invoke& call) {
  auto raw = shell::optional_arg<Json>(call, "headers");
  if (!raw) return std::move(raw).take_error();
  Headers out;
  if (!*raw) return out;
  auto bad = [&] {
    return err("invalid args `headers` for command `" + call.command +
               "`: expected an array of [name, value] string pairs");
  };
  if (!(*raw)->is_array()) return bad();
  for (const auto& pair : **raw) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return bad();
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  if (auto s = validate_headers(out); !s)
    return err("invalid args `headers` for command `" + call.command + "`: " + s.error());
  return out;
}

Result<std::optional<std::chrono::milliseconds>> decode_timeout(const Invoke& call) {
  auto t = shell::optional_arg<std::uint64_t>(call, "timeout");
  if (!t) return std::move(t).take_error();
  // An absent timeout leaves the request without one.
  if (!*t) return std::optional<std::chrono::milliseconds>{};
  // curl takes a long; anything longer than that is no limit at all.
  std::uint64_t ms = std::min<std::uint64_t>(**t, static_cast<std::uint64_t>(LONG_MAX));
  return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

// The page's view of an update: the rid for later commands plus the version fields; a missing date
// or body becomes null.
Json record(std::uint32_t rid, const Update& u) {
  Json r{{"rid", rid},
         {"currentVersion", u.current_version},
         {"version", u.version},
         {"date", u.date ? Json(*u.date) : Json(nullptr)},
         {"body", u.body ? Json(*u.body) : Json(nullptr)}};
  // The manifest may be nested as deep as the reader admits: no recursive copy.
  r["rawJson"] = json::copy(u.raw_json);
  return r;
}

std::string bad_handle(std::uint32_t rid) { return "Unknown or closed resource handle " + std::to_string(rid); }

class UpdaterPlugin final : public shell::Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions opts) : opts_(std::move(opts)) {
    // Without an explicit platform the build's own values are asked for.
    if (!opts_.platform) opts_.platform = build_platform();
  }
  // The flag is raised before any member goes; tasks_, destroyed first as the last member, then
  // joins workers whose downloads see it.
  ~UpdaterPlugin() override { cancel_.store(true); }

  std::string name() const override { return "updater"; }
  std::string_view page_script() const override { return kUpdaterPageScript; }

  Status initialize(const shell::PluginContext& ctx, const shell::Json& section) override {
    auto s = parse_settings(section);
    if (!s) return std::move(s).take_error();
    settings_ = std::move(*s);
    // Version sources in order: the options, the configuration's version, the compile-time
    // default.
    if (opts_.current_version)
      version_ = *opts_.current_version;
    else if (ctx.config && !ctx.config->version.empty())
      version_ = std::string(ctx.config->version);
    else
      version_ = TW_UPDATE_VERSION;
    // The default elevator is made here because it needs the context's run_on_main_sync.
    if (!opts_.elevator) opts_.elevator = make_system_elevator(ctx.run_on_main_sync);
    initialized_ = true;
    return {};
  }

  // Returns false for any other command so the shell can route it elsewhere; true means this call
  // has been or will be answered.
  bool handle(std::string_view command, Invoke& call) override {
    if (command == "check") {
      run(call, [this](Invoke& c) { return check(c); });
    } else if (command == "download") {
      run(call, [this](Invoke& c) { return download(c, false); });
    } else if (command == "download_and_install") {
      run(call, [this](Invoke& c) { return download(c, true); });
    } else if (command == "install") {
      run(call, [this](Invoke& c) { return install(c); });
    } else {
      return false;
    }
    return true;
  }

 private:
  // A prepared command: its arguments decoded, its work still to do.
  using Work = std::function<void()>;

  template <class Prepare>
  void run(Invoke& call, Prepare prepare) {
    // initialized_ is set only at the end of initialize, so a failed initialize leaves every
    // command rejected here.
    if (!initialized_) return call.responder.reject("the updater plug-in was not initialised");
    if (!call.resources) return call.responder.reject("the calling page has no resource table");
    // Argument errors are rejected on this thread, before any worker is started.
    Result<Work> work = prepare(call);
    if (!work) return call.responder.reject(work.error());
    spawn(std::move(*work));
  }

  // A run_task given in the options replaces the plug-in's own threads.
  void spawn(Work w) {
    if (opts_.run_task)
      opts_.run_task(std::move(w));
    else
      tasks_.spawn(std::move(w));
  }

  Result<Work> check(Invoke& call) {
    CheckOptions o;
    auto headers = decode_headers(call);
    if (!headers) return std::move(headers).take_error();
    o.headers = std::move(*headers);
    auto timeout = decode_timeout(call);
    if (!timeout) return std::move(timeout).take_error();
    o.timeout = *timeout;
    auto proxy = shell::optional_arg<std::string>(call, "proxy");
    if (!proxy) return std::move(proxy).take_error();
    o.proxy = std::move(*proxy);
    auto target = shell::optional_arg<std::string>(call, "target");
    if (!target) return std::move(target).take_error();
    o.target = std::move(*target);
    auto down = shell::optional_arg<bool>(call, "allowDowngrades");
    if (!down) return std::move(down).take_error();
    o.allow_downgrades = down->value_or(false);
    // The closure reads settings_, opts_ and version_ through this, which is why the task group
    // must be joined before those members go.
    return Work([this, o = std::move(o), responder = call.responder, resources = call.resources] {
      auto r = check_for_update(settings_, *opts_.platform, version_, o);
      if (!r) return responder.reject(r.error());
      if (!*r) return responder.resolve(nullptr);
      auto res = std::make_shared<UpdateResource>(std::move(**r));
      std::uint32_t rid = resources->add(res);
      responder.resolve(record(rid, res->update));
    });
  }

  Result<Work> download(Invoke& call, bool and_install) {
    auto rid = shell::arg<std::uint32_t>(call, "rid");
    if (!rid) return std::move(rid).take_error();
    auto channel = shell::arg<shell::Channel>(call, "onEvent");
    if (!channel) return std::move(channel).take_error();
    DownloadOptions o;
    auto headers = shell::optional_arg<Json>(call, "headers");
    if (!headers) return std::move(headers).take_error();
    // The update's own headers are replaced only when the argument is present; otherwise o.headers
    // stays empty and the check's headers are used.
    if (*headers) {
      auto h = decode_headers(call);
      if (!h) return std::move(h).take_error();
      o.headers = std::move(*h);
    }
    auto timeout = decode_timeout(call);
    if (!timeout) return std::move(timeout).take_error();
    o.timeout = *timeout;
    // The handle is looked up before the work is made, so an unknown or closed rid is rejected at
    // once.
    auto update = call.resources->get<UpdateResource>(*rid);
    if (!update) return err(bad_handle(*rid));
    o.on_event = [ch = std::move(*channel)](Json e) { ch.send(std::move(e)); };
    o.temp_root = opts_.temp_root;
    // Points at the plug-in's flag, which the destructor raises.
    o.cancel = &cancel_;
    return Work([this, o = std::move(o), update, and_install, responder = call.responder,
                 resources = call.resources] {
      auto file = download_update(settings_, update->update, o);
      if (!file) return responder.reject(file.error());
      if (!and_install) {
        // The page gets the archive's rid, to pass to install as bytesRid.
        std::uint32_t bytes_rid = resources->add(std::make_shared<ArchiveResource>(std::move(*file)));
        return responder.resolve(bytes_rid);
      }
      Status installed = install_file(file->path());
      *file = TempFile{};  // the archive is gone before the page hears the outcome
      if (!installed) return responder.reject(installed.error());
      responder.resolve(nullptr);
    });
  }

  Result<Work> install(Invoke& call) {
    auto update_rid = shell::arg<std::uint32_t>(call, "updateRid");
    if (!update_rid) return std::move(update_rid).take_error();
    auto bytes_rid = shell::arg<std::uint32_t>(call, "bytesRid");
    if (!bytes_rid) return std::move(bytes_rid).take_error();
    // The update handle is only required to be open; the install itself uses just the archive.
    if (!call.resources->get<UpdateResource>(*update_rid)) return err(bad_handle(*update_rid));
    auto archive = call.resources->get<ArchiveResource>(*bytes_rid);
    if (!archive) return err(bad_handle(*bytes_rid));
    // mutable lets the closure drop its own reference to the archive.
    return Work([this, archive, rid = *bytes_rid, responder = call.responder, resources = call.resources]() mutable {
      if (auto s = install_file(archive->file.path()); !s) return responder.reject(s.error());
      // The handle is closed only on success; after a failed install the archive stays open for
      // another try.
      resources->close(rid);
      archive.reset();  // the archive is gone before the page hears the outcome
      responder.resolve(nullptr);
    });
  }

  Status install_file(const std::string& archive_path) {
    // Two installs over the same bundle must not interleave their renames.
    std::lock_guard lock(install_mu_);
    // An executable path from the options takes precedence over asking the system.
    std::string exe = opts_.executable_path;
    if (exe.empty()) {
      auto p = current_exe();
      if (!p) return std::move(p).take_error();
      exe = p->string();
    }
    InstallOptions io;
    io.temp_root = opts_.temp_root;
    io.files = opts_.file_ops.get();
    io.elevator = opts_.elevator.get();
    const std::string bundle = bundle_from_executable(exe);
    // A complete bundle holds this program, and its companions beside it.
    if (exe.size() > bundle.size() + 1 && exe.compare(0, bundle.size() + 1, bundle + "/") == 0) {
      // With bundle "/opt/app" and executable "/opt/app/bin/tarnwick", program is "bin/tarnwick"
      // and companions are required as "bin/<name>". An executable outside the bundle folder
      // leaves required_files empty.
      const std::string program = exe.substr(bundle.size() + 1);
      const std::string folder = parent_folder(program);
      io.required_files = {program};
      // "." means the program sits at the top of the bundle, so companions are listed by bare
      // name.
      for (const auto& name : opts_.companion_files) io.required_files.push_back(folder == "." ? name : folder + "/" + name);
    }
    return install_archive(archive_path, bundle, io);
  }

  UpdaterOptions opts_;
  Settings settings_;
  std::string version_;
  bool initialized_ = false;
  std::mutex install_mu_;
  std::atomic<bool> cancel_{false};
  TaskGroup tasks_;  // last: joined before anything the tasks use goes
};

}  // namespace

std::unique_ptr<shell::Plugin> make_updater_plugin(UpdaterOptions opts) {
  return std::make_unique<UpdaterPlugin>(std::move(opts));
}

}  // namespace tw::update
