// The update mechanism without the shell: settings, check and download with
// verification. Install is in install.hpp.
//
// check() and download() block on the network; call them from a worker
// thread. They share nothing, so several may run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/http.hpp"
#include "update/json.hpp"
#include "update/manifest.hpp"
#include "update/platform.hpp"
#include "base/result.hpp"
#include "base/temp_path.hpp"

namespace tw::update {

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  bool insecure_transport = false;  // dangerousInsecureTransportProtocol
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
};

// Reads the "updater" section. Null gives no endpoints and no key. Error: an
// unreadable member, or an endpoint that is not HTTPS while insecure
// transport is off.
Result<Settings> parse_settings(const Json& section);

struct CheckOptions {
  Headers headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  std::optional<std::string> target;
  bool allow_downgrades = false;
};

// What a check found: everything download and install need later.
struct Update {
  std::string current_version;
  std::string version;  // normal SemVer form
  std::optional<std::string> date;
  std::optional<std::string> body;
  Json raw_json;
  std::string download_url;
  std::string signature;
  Headers headers;
  std::optional<std::string> proxy;
};

// The check of the update endpoints. None: no newer release (or 204).
Result<std::optional<Update>> check_for_update(const Settings& settings, const Platform& platform,
                                               const std::string& current_version, const CheckOptions& opts);

struct DownloadOptions {
  std::optional<Headers> headers;  // replaces the update's headers
  std::optional<std::chrono::milliseconds> timeout;
  std::function<void(Json event)> on_event;  // Started, Progress, Finished
  std::string temp_root;                     // empty: system_temp_dir()
  const std::atomic<bool>* cancel = nullptr;
};

// Streams the archive into a temporary file, then verifies it against the
// configured key. Error: "Download request failed with status: {status}",
// network, disk or signature errors.
Result<TempFile> download_update(const Settings& settings, const Update& update, const DownloadOptions& opts);

}  // namespace tw::update
