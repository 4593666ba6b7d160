/*
 * Checks what the settings point at and turns the access files into tables. decode_png reads the
 * default window icon into RGBA bytes. A Catalogue first loads every permission file, giving each
 * command an allow and a deny permission and each set its members. Each capability then resolves
 * its permissions through the catalogue into command names, and pairs every name with one grant
 * per page origin it covers. check_inputs runs these steps in that order and returns the icon
 * together with both tables.
 */
#include <png.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "config/gen/gen.hpp"

namespace tw::config::gen {
namespace {

// Uses libpng's simplified API: begin reads the header, then the format is set to RGBA so that
// finish converts whatever the file holds into four bytes per pixel.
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
  // With the RGBA format set, PNG_IMAGE_SIZE is width * height * 4, so a 32x32 icon takes 4096
  // bytes.
  out.bytes.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.bytes.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    fail(where, "icon " + in_quotes(path) + " cannot be decoded (" + msg + ")");
  }
  return out;
}

// One catalogue entry. A per-command permission puts its one full name in allow or in deny, while
// a set fills only members. file records where the entry was defined, so that faults can name it.
struct Permission {
  std::vector<std::string> allow;    // full command names
  std::vector<std::string> deny;     // full command names
  std::vector<std::string> members;  // for sets: fully qualified permission names
  std::string file;
};

// Permission names use hyphens where command names use underscores, so command get_value yields
// allow-get-value and deny-get-value.
std::string kebab(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

class Catalogue {
 public:
  // Each command c of plugin p becomes the full name plugin:p|c, which ns:allow-c allows and
  // ns:deny-c refuses, with c in kebab form. A file that lists commands but has a null plugin
  // fails, because there is no group to name.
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
        // Set names are qualified with this file's namespace, so two files may use the same set
        // name. The same full name defined twice fails in add.
        add(path, ns + ":" + name, std::move(p));
      }
    }
  }

  // Expands a permission into the commands it allows and refuses.
  void resolve(const std::string& where, const std::string& name, std::set<std::string>& allow,
               std::set<std::string>& deny, std::vector<std::string>& stack) const {
    // Depth-first walk. stack holds only the sets on the current path, so a set reached twice
    // through different parents is merged again without complaint, while a set found on its own
    // path fails. A missing member is reported against the file of the set that names it.
    auto it = perms_.find(name);
    if (it == perms_.end()) fail(where, "permission " + in_quotes(name) + " is not in the catalogue");
    if (std::find(stack.begin(), stack.end(), name) != stack.end())
      fail(it->second.file, "permission set " + in_quotes(name) + " contains itself");
    stack.push_back(name);
    // Everything reached is united. Allowed and refused names are kept apart, so a command found
    // in both stays in both.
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

void add_capability(const std::string& path, const Catalogue& cat, AccessTables& out) {
  Json j = read_json(path);
  Doc d(path, j);
  std::string id = d.str("/identifier");
  if (id.empty()) fail(path, "\"identifier\" is empty");
  // A capability without "local" covers local pages, and it may cover remote pages as well through
  // /remote/urls.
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
  // Builds one grant for local pages plus one per remote pattern, each carrying the same window
  // and web-view lists. With local false and no remote addresses the list stays empty, and the
  // capability fails.
  if (local) grants.push_back(GrantSpec{true, windows, webviews, {}});
  for (const auto& u : remote) grants.push_back(GrantSpec{false, windows, webviews, u});
  if (grants.empty()) fail(path, "is for neither local nor remote pages");

  // Every permission resolves into these two sets, so duplicates across permissions collapse and
  // the names come out in sorted order.
  std::set<std::string> allow, deny;
  for (const auto& p : d.strings("/permissions")) {
    std::vector<std::string> stack;
    cat.resolve(path, p, allow, deny, stack);
  }
  // Adds each grant to each command's list at most once, so a command named by several
  // capabilities collects every distinct grant. For example, local plus two remote patterns and
  // three allowed commands gives three commands with three grants each.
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

}  // namespace

Inputs check_inputs(const Options& o, const Settings& s) {
  Inputs in;
  in.icon = decode_png(o.settings, o.root + "/" + s.icon_path);
  // The icon must be exactly 32x32, measured from the decoded image.
  if (in.icon.width != 32 || in.icon.height != 32)
    fail(o.settings, "default window icon " + in_quotes(s.icon_path) + " is " + std::to_string(in.icon.width) + "x" +
                         std::to_string(in.icon.height) + ", not 32x32");
  Catalogue cat;
  // Every catalogue loads before any capability, since a capability or a set may name a permission
  // from any catalogue file.
  for (const auto& c : o.catalogues) cat.load(c);
  for (const auto& c : o.capabilities) add_capability(c, cat, in.access);
  return in;
}

}  // namespace tw::config::gen
