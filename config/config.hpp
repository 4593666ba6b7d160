// The compiled-in configuration: one read-only record of settings, package
// information, default window icon, page-file table and access data. The
// tables live in a source file generated at build time from config/*.json;
// nothing here is parsed at start-up.
//
// Every span and string_view points into static storage of the generated
// source, so a Config may be copied freely and outlives nothing.
//
// Members marked "carried" are part of the settings and of the record, but
// the program never reads them; they stay so that the record keeps the
// settings' full shape.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tw::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string_view pre;    // without the leading '-'
  std::string_view build;  // without the leading '+'
};

struct PackageInfo {
  std::string_view name;
  SemVer version;                 // carried
  std::string_view authors;       // carried
  std::string_view description;   // carried
  std::string_view package_name;  // carried
};

enum class OriginKind { Local, Remote };

// One grant of the access data. A local grant carries no address pattern.
struct Grant {
  OriginKind origin = OriginKind::Local;
  std::span<const std::string_view> window_labels;   // glob patterns, "*" matches all
  std::span<const std::string_view> webview_labels;  // glob patterns
  std::string_view remote_url_pattern;               // only for OriginKind::Remote
};

struct CommandGrants {
  std::string_view command;  // "plugin:{group}|{command}"
  std::span<const Grant> grants;
};

struct AccessData {
  std::span<const CommandGrants> allowed;  // sorted by command name
  std::span<const CommandGrants> refused;  // sorted by command name
  bool program_command_check = false;
};

// Carried as a whole.
struct Security {
  std::string_view csp;  // empty: no policy
  std::string_view dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::span<const std::string_view> asset_scope;
  std::string_view pattern;  // "brownfield"
};

struct WindowConfig {
  std::string_view label;
  std::string_view url;
};

struct PluginSection {
  std::string_view name;  // e.g. "updater"
  std::string_view json;  // the section as compact JSON text
};

struct Asset {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

struct Config {
  // identity
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  // page addresses
  std::string_view frontend_dist;  // the frontend location, an address here
  std::string_view dev_url;  // carried
  // application
  std::span<const WindowConfig> windows;  // carried: the start-up hook makes the main window
  bool tray_icon = false;                 // carried
  bool macos_private_api = false;         // carried
  bool with_global_api = true;            // carried
  Security security;                      // carried
  // packaging
  std::span<const std::string_view> bundle_icons;  // carried
  std::span<const std::string_view> external_bin;  // carried
  // plug-ins
  std::span<const PluginSection> plugins;
  // beside the settings
  PackageInfo package;
  Icon default_icon;
  std::span<const Asset> assets;  // the page-file table; carried, always empty
  AccessData access;

  // Finds a plug-in section; empty text when there is none.
  std::string_view plugin_json(std::string_view name) const {
    for (const auto& p : plugins)
      if (p.name == name) return p.json;
    return {};
  }
};

// Builds the record from the generated tables. Defined in the generated
// source. Cheap, but the entry calls it on a thread of its own with an 8 MiB
// stack, as the construction of large generated records needs.
Config construct();

}  // namespace tw::config
