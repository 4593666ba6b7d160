// tw_config_gen: turns the settings, the capabilities and the permission
// catalogue into one C++ source of read-only tables that implements
// tw::config::construct(). Every literal is checked here, so that a value the
// program could not use fails the build (with the file and the value named)
// instead of the start-up.
//
//   tw_config_gen --settings FILE --root DIR --out FILE
//                 [--capability FILE]... [--catalogue FILE]...
//                 [--pubkey BASE64] [--version SEMVER] [--endpoint URL]
//                 [--insecure-transport]
//
// Relative icon paths in the settings are taken from --root. Exit status 0 on
// success; otherwise 1 with one line on standard error, and no output file.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Only ever thrown and caught inside this program; main turns it into the
// one-line report.
struct GenError {
  std::string message;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw GenError{where + ": " + what};
}

std::string in_quotes(std::string_view s) { return Json(std::string(s)).dump(); }

// ---------------------------------------------------------------- reading

Json read_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, std::string("cannot be read (") + std::strerror(errno) + ")");
  std::stringstream buf;
  buf << in.rdbuf();
  Json j = Json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) fail(path, "is not valid JSON");
  return j;
}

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

// ---------------------------------------------------------------- literals

// Gives the URL's scheme (lower case) or the parser's complaint.
std::string check_url(const std::string& where, const std::string& what, const std::string& url) {
  if (tw::has_stray_character(url)) fail(where, what + " " + in_quotes(url) + " is not a URL (stray character)");
  auto parsed = tw::parse_url(url);
  if (!parsed) fail(where, what + " " + in_quotes(url) + " is not a URL (" + parsed.error() + ")");
  const std::string& s = parsed->scheme;
  if ((s == "http" || s == "https") && parsed->host.empty()) fail(where, what + " " + in_quotes(url) + " has no host");
  return s;
}

void check_web_url(const std::string& where, const std::string& what, const std::string& url) {
  std::string scheme = check_url(where, what, url);
  if (scheme != "http" && scheme != "https") fail(where, what + " " + in_quotes(url) + " is not an http or https address");
}

// Label patterns are globs over window and web-view labels: the label
// characters plus '*' and '?'.
void check_label_pattern(const std::string& where, const std::string& what, const std::string& p) {
  if (p.empty()) fail(where, what + " " + in_quotes(p) + " is empty");
  for (char c : p) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '/' ||
              c == ':' || c == '_' || c == '*' || c == '?';
    if (!ok) fail(where, what + " " + in_quotes(p) + " is not a label pattern (letters, digits, - / : _ * ? only)");
  }
}

// The update plug-in reads its key as Base64 of a minisign public-key file:
// an untrusted comment line, then Base64 of "Ed", the 8-byte key id and the
// 32-byte Ed25519 key.
void check_minisign_pubkey(const std::string& where, const std::string& b64) {
  auto bad = [&](const std::string& why) {
    fail(where, in_quotes(b64) + " is not the Base64 of a minisign public-key file (" + why + ")");
  };
  auto text = tw::decode_base64(b64);
  if (!text || text->empty()) bad("not Base64");
  std::vector<std::string> lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (lines.size() < 2) bad("fewer than two lines");
  if (lines[0].rfind("untrusted comment:", 0) != 0) bad("the first line is not an untrusted comment");
  auto key = tw::decode_base64(lines[1]);
  if (!key) bad("the second line is not Base64");
  if (key->size() != 42) bad("the key is " + std::to_string(key->size()) + " bytes, not 42");
  if (key->compare(0, 2, "Ed") != 0) bad("the key does not start with \"Ed\"");
}

std::string strip_space(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// ---------------------------------------------------------------- icon

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bytes;
};

Rgba decode_png(const std::string& where, const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    fail(where, "icon " + in_quotes(path) + " cannot be decoded (" + image.message + ")");
  image.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = image.width;
  out.height = image.height;
  out.bytes.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.bytes.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    fail(where, "icon " + in_quotes(path) + " cannot be decoded (" + msg + ")");
  }
  return out;
}

bool file_exists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

// ---------------------------------------------------------------- access data

struct GrantSpec {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::string remote_url;

  auto key() const { return std::tie(local, windows, webviews, remote_url); }
  bool operator<(const GrantSpec& o) const { return key() < o.key(); }
  bool operator==(const GrantSpec& o) const { return key() == o.key(); }
};

struct Permission {
  std::vector<std::string> allow;    // full command names
  std::vector<std::string> deny;     // full command names
  std::vector<std::string> members;  // for sets: fully qualified permission names
  std::string file;
};

std::string kebab(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

class Catalogue {
 public:
  void load(const std::string& path) {
    Json j = read_json(path);
    Doc d(path, j);
    std::string ns = d.str("/namespace");
    if (ns.empty()) fail(path, "\"namespace\" is empty");
    const Json& plugin = d.at("/plugin");
    if (!plugin.is_null() && !plugin.is_string()) fail(path, "\"plugin\" must be a string or null");
    std::vector<std::string> commands = d.strings("/commands");
    if (!commands.empty() && plugin.is_null()) fail(path, "lists commands but names no plugin");
    for (const auto& c : commands) {
      std::string full = "plugin:" + plugin.get<std::string>() + "|" + c;
      for (char ch : c)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'))
          fail(path, "command " + in_quotes(c) + " is not a command name (a-z, 0-9, _)");
      add(path, ns + ":allow-" + kebab(c), Permission{{full}, {}, {}, path});
      add(path, ns + ":deny-" + kebab(c), Permission{{}, {full}, {}, path});
    }
    if (d.has("/sets")) {
      const Json& sets = d.at("/sets");
      if (!sets.is_object()) fail(path, "\"sets\" must be an object");
      for (const auto& [name, body] : sets.items()) {
        Doc sd(path, body);
        Permission p;
        p.file = path;
        for (auto m : sd.strings("/permissions")) {
          // Members without a namespace are this file's own.
          p.members.push_back(m.find(':') == std::string::npos ? ns + ":" + m : m);
        }
        add(path, ns + ":" + name, std::move(p));
      }
    }
  }

  // Expands a permission into the commands it allows and refuses.
  void resolve(const std::string& where, const std::string& name, std::set<std::string>& allow,
               std::set<std::string>& deny, std::vector<std::string>& stack) const {
    auto it = perms_.find(name);
    if (it == perms_.end()) fail(where, "permission " + in_quotes(name) + " is not in the catalogue");
    if (std::find(stack.begin(), stack.end(), name) != stack.end())
      fail(it->second.file, "permission set " + in_quotes(name) + " contains itself");
    stack.push_back(name);
    allow.insert(it->second.allow.begin(), it->second.allow.end());
    deny.insert(it->second.deny.begin(), it->second.deny.end());
    for (const auto& m : it->second.members) resolve(it->second.file, m, allow, deny, stack);
    stack.pop_back();
  }

 private:
  void add(const std::string& path, const std::string& name, Permission p) {
    if (!perms_.emplace(name, std::move(p)).second) fail(path, "permission " + in_quotes(name) + " is defined twice");
  }
  std::map<std::string, Permission> perms_;
};

struct AccessTables {
  std::map<std::string, std::vector<GrantSpec>> allowed;
  std::map<std::string, std::vector<GrantSpec>> refused;
};

void add_capability(const std::string& path, const Catalogue& cat, AccessTables& out) {
  Json j = read_json(path);
  Doc d(path, j);
  std::string id = d.str("/identifier");
  if (id.empty()) fail(path, "\"identifier\" is empty");
  bool local = d.has("/local") ? d.boolean("/local") : true;
  std::vector<std::string> remote;
  if (d.has("/remote")) remote = d.strings("/remote/urls");
  for (const auto& u : remote) {
    // '*' is a wildcard in address patterns; what is around it must still be a URL.
    std::string probe = u;
    std::replace(probe.begin(), probe.end(), '*', 'x');
    check_web_url(path, "remote address pattern", probe);
  }
  std::vector<std::string> windows = d.has("/windows") ? d.strings("/windows") : std::vector<std::string>{};
  std::vector<std::string> webviews = d.has("/webviews") ? d.strings("/webviews") : std::vector<std::string>{};
  for (const auto& w : windows) check_label_pattern(path, "window label pattern", w);
  for (const auto& w : webviews) check_label_pattern(path, "web-view label pattern", w);
  if (windows.empty() && webviews.empty()) fail(path, "names no window and no web view, so it grants nothing");

  std::vector<GrantSpec> grants;
  if (local) grants.push_back(GrantSpec{true, windows, webviews, {}});
  for (const auto& u : remote) grants.push_back(GrantSpec{false, windows, webviews, u});
  if (grants.empty()) fail(path, "is for neither local nor remote pages");

  std::set<std::string> allow, deny;
  for (const auto& p : d.strings("/permissions")) {
    std::vector<std::string> stack;
    cat.resolve(path, p, allow, deny, stack);
  }
  auto put = [&](std::map<std::string, std::vector<GrantSpec>>& table, const std::set<std::string>& names) {
    for (const auto& n : names)
      for (const auto& g : grants) {
        auto& v = table[n];
        if (std::find(v.begin(), v.end(), g) == v.end()) v.push_back(g);
      }
  };
  put(out.allowed, allow);
  put(out.refused, deny);
}

// ---------------------------------------------------------------- output

// A C++ string literal of any bytes; octal escapes are always three digits
// so that a following digit is never swallowed.
std::string lit(std::string_view s) {
  std::string out = "std::string_view(\"";
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += "\", " + std::to_string(s.size()) + ")";
  return out;
}

class Writer {
 public:
  // Emits a static array of string_views and gives its name; an empty list
  // gives an empty span.
  std::string strings(const std::vector<std::string>& v) {
    if (v.empty()) return "{}";
    auto it = string_arrays_.find(v);
    if (it != string_arrays_.end()) return it->second;
    std::string name = "kStrings" + std::to_string(string_arrays_.size());
    out_ << "constexpr std::string_view " << name << "[] = {";
    for (std::size_t i = 0; i < v.size(); ++i) out_ << (i ? ", " : "") << lit(v[i]);
    out_ << "};\n";
    string_arrays_.emplace(v, name);
    return name;
  }

  std::string grants(const std::vector<GrantSpec>& v) {
    auto it = grant_arrays_.find(v);
    if (it != grant_arrays_.end()) return it->second;
    std::vector<std::string> parts;
    for (const auto& g : v) {
      std::string w = strings(g.windows);
      std::string wv = strings(g.webviews);
      parts.push_back(std::string("Grant{") + (g.local ? "OriginKind::Local" : "OriginKind::Remote") + ", " + w + ", " +
                      wv + ", " + lit(g.remote_url) + "}");
    }
    std::string name = "kGrants" + std::to_string(grant_arrays_.size());
    out_ << "constexpr Grant " << name << "[] = {";
    for (std::size_t i = 0; i < parts.size(); ++i) out_ << (i ? ", " : "") << parts[i];
    out_ << "};\n";
    grant_arrays_.emplace(v, name);
    return name;
  }

  std::string table(const std::string& name, const std::map<std::string, std::vector<GrantSpec>>& t) {
    if (t.empty()) return "{}";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [cmd, gs] : t) rows.emplace_back(cmd, grants(gs));
    out_ << "constexpr CommandGrants " << name << "[] = {\n";
    for (const auto& [cmd, g] : rows) out_ << "    {" << lit(cmd) << ", " << g << "},\n";
    out_ << "};\n";
    return name;
  }

  std::ostringstream& out() { return out_; }

 private:
  std::ostringstream out_;
  std::map<std::vector<std::string>, std::string> string_arrays_;
  std::map<std::vector<GrantSpec>, std::string> grant_arrays_;
};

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

// Stage 1: reads the settings file and checks each value on its own.
Settings read_settings(const Options& o) {
  Json j = read_json(o.settings);
  Doc d(o.settings, j);
  const std::string& f = o.settings;
  Settings s;

  s.product_name = d.str("/productName");
  if (s.product_name.empty()) fail(f, "\"productName\" is empty");
  s.identifier = d.str("/identifier");
  if (s.identifier.empty() || s.identifier.find('.') == std::string::npos)
    fail(f, "identifier " + in_quotes(s.identifier) + " is not a reverse-domain name");

  s.version = d.str("/version");
  if (!tw::parse_version(s.version))
    fail(f, "version " + in_quotes(s.version) + " is not a semantic version (MAJOR.MINOR.PATCH)");
  // The build's own version is checked as early as the settings' one.
  if (o.version && !tw::parse_version(*o.version))
    fail("TARNWICK_VERSION", in_quotes(*o.version) + " is not a semantic version (MAJOR.MINOR.PATCH)");

  s.frontend = d.str("/build/frontendDist");
  check_web_url(f, "frontendDist", s.frontend);
  s.dev_url = d.str("/build/devUrl");
  check_web_url(f, "devUrl", s.dev_url);

  const Json& windows_json = d.at("/app/windows");
  if (!windows_json.is_array()) fail(f, "\"/app/windows\" must be a list");
  for (std::size_t i = 0; i < windows_json.size(); ++i) {
    Doc w(f, windows_json[i]);
    std::string label = w.str("/label");
    std::string url = w.str("/url");
    check_label_pattern(f, "window label", label);
    if (label.find_first_of("*?") != std::string::npos) fail(f, "window label " + in_quotes(label) + " is a pattern");
    check_url(f, "window url", url);
    s.windows.emplace_back(label, url);
  }
  s.tray = !d.at("/app/trayIcon").is_null();
  s.private_api = d.boolean("/app/macOSPrivateApi");
  s.global_api = d.boolean("/app/withGlobalApi");
  s.icon_path = d.str("/app/defaultWindowIcon");

  s.csp = d.str_or_null("/app/security/csp");
  s.dev_csp = d.str_or_null("/app/security/devCsp");
  s.freeze = d.boolean("/app/security/freezePrototype");
  s.asset = d.boolean("/app/security/assetProtocol/enable");
  s.asset_scope = d.strings("/app/security/assetProtocol/scope");
  s.pattern = d.str("/app/security/pattern");
  if (s.pattern != "brownfield" && s.pattern != "isolation")
    fail(f, "pattern " + in_quotes(s.pattern) + " is neither \"brownfield\" nor \"isolation\"");
  s.program_check = d.boolean("/app/security/programCommandCheck");

  s.bundle_icons = d.strings("/bundle/icon");
  for (const auto& i : s.bundle_icons)
    if (!file_exists(o.root + "/" + i)) fail(f, "icon " + in_quotes(i) + " does not exist under " + o.root);
  s.external_bin = d.strings("/bundle/externalBin");

  s.package_name = d.str("/package/name");
  s.authors = d.str("/package/authors");
  s.description = d.str("/package/description");

  const Json& plugins_json = d.at("/plugins");
  if (!plugins_json.is_object()) fail(f, "\"plugins\" must be an object");
  for (const auto& [name, section] : plugins_json.items()) s.plugins.emplace_back(name, section);
  return s;
}

// The updater's section with the build options applied, checked as the
// plug-in will read it.
void apply_updater_options(const Options& o, Json& section) {
  const std::string& f = o.settings;
  Doc u(f, section);
  bool insecure = o.insecure_transport;
  if (u.has("/dangerousInsecureTransportProtocol")) insecure = insecure || u.boolean("/dangerousInsecureTransportProtocol");
  std::vector<std::string> endpoints = u.strings("/endpoints");
  if (o.endpoint) {
    check_url("TARNWICK_UPDATER_ENDPOINT", "endpoint", *o.endpoint);
    endpoints = {*o.endpoint};
  }
  for (const auto& e : endpoints) {
    const std::string& where = o.endpoint ? std::string("TARNWICK_UPDATER_ENDPOINT") : f;
    std::string scheme = check_url(where, "endpoint", e);
    // The plug-in would refuse such an endpoint when the application is
    // built, ending every start; better to stop here.
    if (scheme != "https" && !(insecure && scheme == "http"))
      fail(where, "endpoint " + in_quotes(e) +
                      (insecure ? " is not an http or https address"
                                : " is not https (set TARNWICK_UPDATER_INSECURE_TRANSPORT to allow http)"));
  }
  std::string key = u.str("/pubkey");
  if (key.empty()) fail(f, "\"/plugins/updater/pubkey\" is empty");
  if (o.pubkey) check_minisign_pubkey("TARNWICK_UPDATER_PUBKEY", *o.pubkey);
  if (o.endpoint) section["endpoints"] = endpoints;
  if (o.pubkey) section["pubkey"] = *o.pubkey;
  if (o.insecure_transport) section["dangerousInsecureTransportProtocol"] = true;
}

// Stage 2: the build's options (version, updater endpoint, key and
// transport) replace what the settings say.
void apply_build_options(const Options& o, Settings& s) {
  if (o.version) s.version = *o.version;
  bool have_updater = false;
  for (auto& [name, section] : s.plugins) {
    if (name != "updater") continue;
    have_updater = true;
    apply_updater_options(o, section);
  }
  if (!have_updater && (o.pubkey || o.endpoint || o.insecure_transport))
    fail(o.settings, "has no \"updater\" section for the updater build options to change");
}

// Stage 3: what the settings point at: the window icon, and the access
// data from the capabilities and the permission catalogue.
struct Inputs {
  Rgba icon;
  AccessTables access;
};

Inputs check_inputs(const Options& o, const Settings& s) {
  Inputs in;
  in.icon = decode_png(o.settings, o.root + "/" + s.icon_path);
  if (in.icon.width != 32 || in.icon.height != 32)
    fail(o.settings, "default window icon " + in_quotes(s.icon_path) + " is " + std::to_string(in.icon.width) + "x" +
                         std::to_string(in.icon.height) + ", not 32x32");
  Catalogue cat;
  for (const auto& c : o.catalogues) cat.load(c);
  for (const auto& c : o.capabilities) add_capability(c, cat, in.access);
  return in;
}

// Stage 4: the C++ source that defines tw::config::construct().
std::string emit(const Options& o, const Settings& s, const Inputs& in) {
  const tw::Version sv = tw::parse_version(s.version).value();
  Writer w;
  auto& out = w.out();
  out << "// Generated by tw_config_gen from " << o.settings << " and the access sources. Do not edit.\n"
      << "#include \"config/config.hpp\"\n\n#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
      << "namespace tw::config {\nnamespace {\n\n";
  std::string allowed = w.table("kAllowed", in.access.allowed);
  std::string refused = w.table("kRefused", in.access.refused);
  std::string asset_scope_arr = w.strings(s.asset_scope);
  std::string bundle_icons_arr = w.strings(s.bundle_icons);
  std::string external_bin_arr = w.strings(s.external_bin);

  std::string windows_arr = "{}";
  if (!s.windows.empty()) {
    windows_arr = "kWindows";
    out << "constexpr WindowConfig kWindows[] = {";
    for (const auto& [label, url] : s.windows) out << "{" << lit(label) << ", " << lit(url) << "}, ";
    out << "};\n";
  }
  std::string plugins_arr = "{}";
  if (!s.plugins.empty()) {
    plugins_arr = "kPlugins";
    out << "constexpr PluginSection kPlugins[] = {\n";
    for (const auto& [name, section] : s.plugins) out << "    {" << lit(name) << ", " << lit(section.dump()) << "},\n";
    out << "};\n";
  }
  const Rgba& icon = in.icon;
  out << "constexpr std::uint8_t kIcon[" << icon.bytes.size() << "] = {";
  for (std::size_t i = 0; i < icon.bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n    ";
    out << static_cast<unsigned>(icon.bytes[i]) << ",";
  }
  out << "\n};\n\n}  // namespace\n\n";

  auto b = [](bool v) { return v ? "true" : "false"; };
  auto span_of = [](const std::string& type, const std::string& array) {
    return array == "{}" ? std::string("{}") : "std::span<const " + type + ">(" + array + ")";
  };
  out << "Config construct() {\n  Config c;\n"
      << "  c.product_name = " << lit(s.product_name) << ";\n"
      << "  c.version = " << lit(s.version) << ";\n"
      << "  c.identifier = " << lit(s.identifier) << ";\n"
      << "  c.frontend_dist = " << lit(s.frontend) << ";\n"
      << "  c.dev_url = " << lit(s.dev_url) << ";\n"
      << "  c.windows = " << span_of("WindowConfig", windows_arr) << ";\n"
      << "  c.tray_icon = " << b(s.tray) << ";\n"
      << "  c.macos_private_api = " << b(s.private_api) << ";\n"
      << "  c.with_global_api = " << b(s.global_api) << ";\n"
      << "  c.security.csp = " << lit(s.csp) << ";\n"
      << "  c.security.dev_csp = " << lit(s.dev_csp) << ";\n"
      << "  c.security.freeze_prototype = " << b(s.freeze) << ";\n"
      << "  c.security.asset_protocol = " << b(s.asset) << ";\n"
      << "  c.security.asset_scope = " << span_of("std::string_view", asset_scope_arr) << ";\n"
      << "  c.security.pattern = " << lit(s.pattern) << ";\n"
      << "  c.bundle_icons = " << span_of("std::string_view", bundle_icons_arr) << ";\n"
      << "  c.external_bin = " << span_of("std::string_view", external_bin_arr) << ";\n"
      << "  c.plugins = " << span_of("PluginSection", plugins_arr) << ";\n"
      << "  c.package.name = " << lit(s.product_name) << ";\n"
      << "  c.package.version = SemVer{" << sv.major << "u, " << sv.minor << "u, " << sv.patch << "u, " << lit(sv.pre)
      << ", " << lit(sv.build) << "};\n"
      << "  c.package.authors = " << lit(s.authors) << ";\n"
      << "  c.package.description = " << lit(s.description) << ";\n"
      << "  c.package.package_name = " << lit(s.package_name) << ";\n"
      << "  c.default_icon = Icon{" << icon.width << "u, " << icon.height << "u, std::span<const std::uint8_t>(kIcon)};\n"
      << "  c.assets = {};\n"
      << "  c.access.allowed = " << span_of("CommandGrants", allowed) << ";\n"
      << "  c.access.refused = " << span_of("CommandGrants", refused) << ";\n"
      << "  c.access.program_command_check = " << b(s.program_check) << ";\n"
      << "  return c;\n}\n\n}  // namespace tw::config\n";
  return out.str();
}

std::string generate(const Options& o) {
  Settings settings = read_settings(o);
  apply_build_options(o, settings);
  const Inputs inputs = check_inputs(o, settings);
  return emit(o, settings, inputs);
}

void write_atomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o) fail(path, std::string("cannot be written (") + std::strerror(errno) + ")");
    o << text;
    o.flush();
    if (!o) fail(path, "cannot be written");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    std::remove(tmp.c_str());
    fail(path, "cannot be written (" + why + ")");
  }
}

Options parse_args(int argc, char** argv) {
  Options o;
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) fail("tw_config_gen", std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--settings") o.settings = need(i);
    else if (a == "--root") o.root = need(i);
    else if (a == "--out") o.out = need(i);
    else if (a == "--capability") o.capabilities.push_back(need(i));
    else if (a == "--catalogue") o.catalogues.push_back(need(i));
    // An empty option value means "keep the settings' value", as the CMake
    // cache variables default to empty.
    else if (a == "--pubkey") { std::string v = strip_space(need(i)); if (!v.empty()) o.pubkey = v; }
    else if (a == "--version") { std::string v = need(i); if (!v.empty()) o.version = v; }
    else if (a == "--endpoint") { std::string v = need(i); if (!v.empty()) o.endpoint = v; }
    else if (a == "--insecure-transport") o.insecure_transport = true;
    else fail("tw_config_gen", "unknown argument " + in_quotes(a));
  }
  if (o.settings.empty() || o.out.empty()) fail("tw_config_gen", "--settings and --out are required");
  if (o.root.empty()) o.root = ".";
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  try {
    Options o = parse_args(argc, argv);
    out = o.out;
    std::string text = generate(o);
    write_atomically(o.out, text);
    return 0;
  } catch (const GenError& e) {
    // A stale table must not survive a failed run and be compiled in.
    if (!out.empty()) std::remove(out.c_str());
    std::cerr << "error: " << e.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    if (!out.empty()) std::remove(out.c_str());
    std::cerr << "error: tw_config_gen: " << e.what() << "\n";
    return 1;
  }
}
