// The update plug-in of the window shell: "plugin:updater|check",
// "|download", "|install" and "|download_and_install". Each command decodes
// its arguments on the calling (main) thread, then does its work on a worker
// thread and answers through the call's responder. Updates and downloaded
// archives are kept in the calling page's resource table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/elevation.hpp"
#include "base/file_ops.hpp"
#include "update/platform.hpp"
#include "shell/plugin.hpp"

namespace tw::update {

struct UpdaterOptions {
  std::optional<Platform> platform;            // none: this build's own, bundle type "app"
  std::optional<std::string> current_version;  // none: the configuration's version
  std::string executable_path;                 // empty: the running executable
  std::string temp_root;                       // empty: the system's temporary folder
  // Runs a command's work off the main thread. Empty: a thread per call, all
  // joined when the plug-in is destroyed.
  std::function<void(std::function<void()>)> run_task;
  std::shared_ptr<FileOps> file_ops;  // null: the real file operations
  std::shared_ptr<Elevator> elevator;  // null: this platform's elevator
  // File names that a complete bundle holds beside the program (for
  // Tarnwick, its server); the update mechanism knows no program of its
  // own. Decides whether a bundle held aside by a cut-off install is still
  // needed. Empty: the program alone.
  std::vector<std::string> companion_files;
};

std::unique_ptr<tw::shell::Plugin> make_updater_plugin(UpdaterOptions opts = {});

}  // namespace tw::update
