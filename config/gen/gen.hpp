// The configuration generator's stages and what they hand each other. The
// generator runs them in order (main.cpp): reading and checking the settings
// (read.cpp), applying the build's options (options.cpp), checking what the
// settings point at, the icon and the access data (check.cpp), and emitting
// the source (emit.cpp). Each stage reports the first fault it finds by
// fail(), which names the file or option and the value; main turns that
// into the one-line report. Single-threaded, like the tool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::config::gen {

using Json = nlohmann::ordered_json;

// Only ever thrown and caught inside this program; main turns it into the
// one-line report.
struct GenError {
  std::string message;
};

[[noreturn]] inline void fail(const std::string& where, const std::string& what) {
  throw GenError{where + ": " + what};
}

inline std::string in_quotes(std::string_view s) { return Json(std::string(s)).dump(); }

Json read_json(const std::string& path);

// Typed access that names the file and the key on a mismatch.
class Doc {
 public:
  Doc(std::string file, const Json& j) : file_(std::move(file)), j_(j) {}

  const Json& at(const std::string& pointer) const {
    Json::json_pointer p(pointer);
    if (!j_.contains(p)) fail(file_, "missing key \"" + pointer + "\"");
    return j_.at(p);
  }
  bool has(const std::string& pointer) const { return j_.contains(Json::json_pointer(pointer)); }

  std::string str(const std::string& pointer) const {
    const Json& v = at(pointer);
    if (!v.is_string()) fail(file_, "\"" + pointer + "\" must be a string, not " + v.dump());
    return v.get<std::string>();
  }
  // null counts as "not set" and gives the empty text.
  std::string str_or_null(const std::string& pointer) const {
    const Json& v = at(pointer);
    if (v.is_null()) return {};
    if (!v.is_string()) fail(file_, "\"" + pointer + "\" must be a string or null, not " + v.dump());
    return v.get<std::string>();
  }
  bool boolean(const std::string& pointer) const {
    const Json& v = at(pointer);
    if (!v.is_boolean()) fail(file_, "\"" + pointer + "\" must be true or false, not " + v.dump());
    return v.get<bool>();
  }
  std::vector<std::string> strings(const std::string& pointer) const {
    const Json& v = at(pointer);
    if (!v.is_array()) fail(file_, "\"" + pointer + "\" must be a list of strings, not " + v.dump());
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) fail(file_, "\"" + pointer + "\" holds " + e.dump() + ", which is not a string");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  const std::string& file() const { return file_; }

 private:
  std::string file_;
  const Json& j_;
};

// Gives the URL's scheme (lower case) or fails with the parser's complaint,
// naming `where` and `what`.
std::string check_url(const std::string& where, const std::string& what, const std::string& url);
// The same, for an http or https address.
void check_web_url(const std::string& where, const std::string& what, const std::string& url);
// A glob over window and web-view labels: the label characters plus '*' and '?'.
void check_label_pattern(const std::string& where, const std::string& what, const std::string& p);

struct Options {
  std::string settings, root, out;
  std::vector<std::string> capabilities, catalogues;
  std::optional<std::string> pubkey, version, endpoint;
  bool insecure_transport = false;
};

// The settings file as read and checked, before the build options apply.
struct Settings {
  std::string product_name, identifier, version, frontend, dev_url, icon_path;
  std::vector<std::pair<std::string, std::string>> windows;  // label, url
  bool tray = false, private_api = false, global_api = false;
  std::string csp, dev_csp, pattern;
  bool freeze = false, asset = false, program_check = false;
  std::vector<std::string> asset_scope, bundle_icons, external_bin;
  std::string package_name, authors, description;
  std::vector<std::pair<std::string, Json>> plugins;  // name, section
};


struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bytes;
};

struct GrantSpec {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::string remote_url;

  auto key() const { return std::tie(local, windows, webviews, remote_url); }
  bool operator<(const GrantSpec& o) const { return key() < o.key(); }
  bool operator==(const GrantSpec& o) const { return key() == o.key(); }
};

struct AccessTables {
  std::map<std::string, std::vector<GrantSpec>> allowed;
  std::map<std::string, std::vector<GrantSpec>> refused;
};

// Stage 3: what the settings point at: the window icon, and the access
// data from the capabilities and the permission catalogue.
struct Inputs {
  Rgba icon;
  AccessTables access;
};

// Stage 1: reads the settings file and checks each value on its own.
Settings read_settings(const Options& o);
// Stage 2: the build's options (version, updater endpoint, key and
// transport) replace what the settings say.
void apply_build_options(const Options& o, Settings& s);
// Stage 3: the window icon, and the access data from the capabilities and
// the permission catalogue.
Inputs check_inputs(const Options& o, const Settings& s);
// Stage 4: the C++ source that defines tw::config::construct().
std::string emit(const Options& o, const Settings& s, const Inputs& in);

}  // namespace tw::config::gen
