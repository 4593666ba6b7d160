/*
 * Turns an ElevatedInstall into one line of compact JSON and reads such text back, checking every
 * member on the way. The encoder writes exactly the members the decoder asks for: a mode for
 * folders and files, a sha256 only for files and a target only for links. The decoder bounds size
 * and nesting first, returns the first problem it meets as an error, and ignores members it does
 * not read.
 */
#include "update/elevated_request.hpp"

#include "base/json_read.hpp"

namespace tw::update {
namespace {

using json = tw::json::Json;

// The deepest a well-formed request goes: the request, its listing, an entry.
constexpr std::size_t kMaxDepth = 3;

const char* kind_name(TreeEntry::Kind k) {
  switch (k) {
    case TreeEntry::Kind::Folder: return "folder";
    case TreeEntry::Kind::File: return "file";
    case TreeEntry::Kind::Link: return "link";
  }
  return "file";
}

// Components between slashes; none may be empty, "." or "..".
bool plain_components(std::string_view p) {
  if (p.empty()) return false;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = p.find('/', i);
    const std::string_view part = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // "a/b" passes, while "a//b", "a/", "/a" and "a/../b" each yield an empty or dotted part and
    // fail; a NUL byte inside a part fails too.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// A lone "/" is refused, and "/opt/x" passes as "opt/x" while "//x" fails on its empty first part.
bool absolute_path(const std::string& p) { return p.size() > 1 && p[0] == '/' && plain_components(p.substr(1)); }

// Exactly 64 lower-case hex digits; upper case or any other length fails.
bool sha256_hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return err(std::string("the request has no text `") + key + "`");
  return it->get<std::string>();
}

Result<unsigned> number(const json& o, const char* key, std::uint64_t max) {
  auto it = o.find(key);
  // Negative and fractional values fail is_number_unsigned, and the bound is checked before the
  // narrowing cast, so with `max` at most 0xFFFFFFFF the cast cannot lose bits.
  if (it == o.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > max)
    return err(std::string("the request's `") + key + "` is not a number up to " + std::to_string(max));
  return static_cast<unsigned>(it->get<std::uint64_t>());
}

}  // namespace

std::string encode_elevated_request(const ElevatedInstall& m) {
  json listing = json::object();
  for (const auto& [path, e] : m.listing) {
    json entry = {{"kind", kind_name(e.kind)}};
    // Links carry no mode, matching the decoder, which reads a mode only for folders and files.
    if (e.kind != TreeEntry::Kind::Link) entry["mode"] = e.mode;
    if (e.kind == TreeEntry::Kind::File) entry["sha256"] = e.sha256;
    if (e.kind == TreeEntry::Kind::Link) entry["target"] = e.target;
    listing[path] = std::move(entry);
  }
  const json j = {{"bundle", m.bundle}, {"unpacked", m.unpacked}, {"mode", m.mode},         {"uid", m.uid},
                  {"gid", m.gid},       {"required", m.required}, {"listing", std::move(listing)}};
  // Invalid UTF-8 in a name is carried as it is rather than refused here.
  return j.dump(-1, ' ', false, json::error_handler_t::ignore);
}

Result<ElevatedInstall> decode_elevated_request(std::string_view raw) {
  // The length test comes first so that an oversized text is refused unparsed; the reader is
  // further held to three levels of nesting.
  if (raw.size() > kMaxElevatedRequest) return err("the install request is too large");
  auto read = tw::json::read(raw, "the install request", {kMaxElevatedRequest, kMaxDepth});
  if (!read) return std::move(read).take_error();
  const json& j = *read;
  if (!j.is_object()) return err("the install request is not a JSON object");
  ElevatedInstall m;
  auto bundle = text(j, "bundle");
  if (!bundle) return std::move(bundle).take_error();
  auto unpacked = text(j, "unpacked");
  if (!unpacked) return std::move(unpacked).take_error();
  m.bundle = std::move(*bundle);
  m.unpacked = std::move(*unpacked);
  if (!absolute_path(m.bundle) || !absolute_path(m.unpacked))
    return err("the install request names a folder that is not an absolute plain path");
  // All three numbers are read before any is checked, so the error reported is that of the first
  // of mode, uid and gid to fail.
  auto mode = number(j, "mode", 07777);
  auto uid = number(j, "uid", 0xFFFFFFFFu);
  auto gid = number(j, "gid", 0xFFFFFFFFu);
  if (!mode) return std::move(mode).take_error();
  if (!uid) return std::move(uid).take_error();
  if (!gid) return std::move(gid).take_error();
  m.mode = *mode;
  m.uid = *uid;
  m.gid = *gid;

  auto req = j.find("required");
  if (req == j.end() || !req->is_array()) return err("the request has no list `required`");
  for (const auto& r : *req) {
    // Required names follow the same plain relative rule as listing keys, so that joined to a
    // folder they stay below it.
    if (!r.is_string() || !plain_components(r.get<std::string>())) return err("the request lists a bad required file");
    m.required.push_back(r.get<std::string>());
  }
  auto listing = j.find("listing");
  if (listing == j.end() || !listing->is_object()) return err("the request has no object `listing`");
  for (const auto& [path, e] : listing->items()) {
    // Each key must be a plain relative path and each value an object; an empty listing still
    // decodes.
    if (!plain_components(path) || !e.is_object()) return err("the request lists a bad entry");
    auto kind = text(e, "kind");
    if (!kind) return std::move(kind).take_error();
    TreeEntry entry;
    // A link's target text is kept as given, with no path check, while folders and files need a
    // mode up to 07777 and files a SHA-256 as well.
    if (*kind == "link") {
      entry.kind = TreeEntry::Kind::Link;
      auto target = text(e, "target");
      if (!target) return std::move(target).take_error();
      entry.target = std::move(*target);
    } else if (*kind == "folder" || *kind == "file") {
      entry.kind = *kind == "folder" ? TreeEntry::Kind::Folder : TreeEntry::Kind::File;
      auto emode = number(e, "mode", 07777);
      if (!emode) return std::move(emode).take_error();
      entry.mode = *emode;
      if (entry.kind == TreeEntry::Kind::File) {
        auto sha = text(e, "sha256");
        if (!sha || !sha256_hex(*sha)) return err("the request lists a file without a SHA-256");
        entry.sha256 = std::move(*sha);
      }
    } else {
      return err("the request lists an entry of unknown kind");
    }
    m.listing.emplace(path, std::move(entry));
  }
  return m;
}

}  // namespace tw::update
