/*
 * Reads and checks the settings file, and provides the JSON, URL and label checks that the other
 * stages share. read_settings pulls each value through Doc, so a missing or mistyped key names its
 * pointer, and it checks each value on its own. It fails at the first bad value in the order the
 * code reads them. Plug-in sections are kept as raw JSON in file order for the build options and
 * the emitter.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/semver.hpp"
#include "base/url.hpp"
#include "config/gen/gen.hpp"

namespace tw::config::gen {
Json read_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, std::string("cannot be read (") + std::strerror(errno) + ")");
  std::stringstream buf;
  buf << in.rdbuf();
  // Parsing without exceptions turns a syntax error into the discarded value, which is then
  // reported with the file name.
  Json j = Json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) fail(path, "is not valid JSON");
  return j;
}

std::string check_url(const std::string& where, const std::string& what, const std::string& url) {
  // Stray characters are refused before the parser sees the text. Only http and https addresses
  // need a host, and other schemes pass with an empty one. The scheme is returned so that callers
  // can restrict it.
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
  // An empty pattern is refused first, since the character loop alone would let it through.
  if (p.empty()) fail(where, what + " " + in_quotes(p) + " is empty");
  for (char c : p) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '/' ||
              c == ':' || c == '_' || c == '*' || c == '?';
    if (!ok) fail(where, what + " " + in_quotes(p) + " is not a label pattern (letters, digits, - / : _ * ? only)");
  }
}

namespace {

// A file counts as present when it can be opened for reading.
bool file_exists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

}  // namespace

Settings read_settings(const Options& o) {
  Json j = read_json(o.settings);
  Doc d(o.settings, j);
  const std::string& f = o.settings;
  Settings s;

  s.product_name = d.str("/productName");
  if (s.product_name.empty()) fail(f, "\"productName\" is empty");
  s.identifier = d.str("/identifier");
  // A reverse-domain name is only checked for a dot: "app" fails and "com.app" passes.
  if (s.identifier.empty() || s.identifier.find('.') == std::string::npos)
    fail(f, "identifier " + in_quotes(s.identifier) + " is not a reverse-domain name");

  s.version = d.str("/version");
  if (!tw::parse_version(s.version))
    fail(f, "version " + in_quotes(s.version) + " is not a semantic version (MAJOR.MINOR.PATCH)");
  // The build's own version is checked as early as the settings' one.
  if (o.version && !tw::parse_version(*o.version))
    fail("TARNWICK_VERSION", in_quotes(*o.version) + " is not a semantic version (MAJOR.MINOR.PATCH)");

  s.frontend = d.str("/build/frontendDist");
  // Both page addresses must be http or https and have a host.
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
    // Window labels use the pattern character set but must be literal, so * and ? are refused
    // here.
    if (label.find_first_of("*?") != std::string::npos) fail(f, "window label " + in_quotes(label) + " is a pattern");
    // A window url may have any scheme; only http and https need a host.
    check_url(f, "window url", url);
    s.windows.emplace_back(label, url);
  }
  // Any value other than null turns the tray on, even false or an empty object.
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
  // Bundle icons are resolved under --root and only checked to exist, while the window icon is
  // decoded later by check_inputs.
  for (const auto& i : s.bundle_icons)
    if (!file_exists(o.root + "/" + i)) fail(f, "icon " + in_quotes(i) + " does not exist under " + o.root);
  s.external_bin = d.strings("/bundle/externalBin");

  s.package_name = d.str("/package/name");
  s.authors = d.str("/package/authors");
  s.description = d.str("/package/description");

  const Json& plugins_json = d.at("/plugins");
  if (!plugins_json.is_object()) fail(f, "\"plugins\" must be an object");
  // Sections are copied in file order, as ordered_json keeps keys as written; only the updater
  // section is read by the build options.
  for (const auto& [name, section] : plugins_json.items()) s.plugins.emplace_back(name, section);
  return s;
}

}  // namespace tw::config::gen
