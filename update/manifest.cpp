/*
 * Turns the update server's JSON into a checked Manifest and picks the archive for one platform.
 * parse_manifest accepts either a `platforms` object, whose entries parse_entry checks in the
 * order received, or a top-level `url` and `signature`, so exactly one of platforms and top_level
 * ends up set, which choose_platform relies on. is_newer decides whether the parsed version is
 * offered over the current one.
 */
#include "update/manifest.hpp"

#include "update/url.hpp"

namespace tw::update {
namespace {

// Both fields are required strings; the url must also pass url_scheme, whose error text is quoted
// into the message.
Result<PlatformEntry> parse_entry(const Json& j, const std::string& where) {
  if (!j.is_object()) return err("invalid type for " + where + ": expected an object");
  PlatformEntry e;
  auto url = j.find("url");
  if (url == j.end() || url->is_null()) return err("missing field `url` in " + where);
  if (!url->is_string()) return err("invalid type for `url` in " + where + ": expected a string");
  e.url = url->get<std::string>();
  if (auto s = url_scheme(e.url); !s) return err("invalid value for `url` in " + where + ": " + s.error());
  auto sig = j.find("signature");
  if (sig == j.end() || sig->is_null()) return err("missing field `signature` in " + where);
  if (!sig->is_string()) return err("invalid type for `signature` in " + where + ": expected a string");
  e.signature = sig->get<std::string>();
  return e;
}

// Missing and null both give an empty optional; only a present value that is not a string is an
// error.
Result<std::optional<std::string>> optional_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return err(std::string("invalid type for `") + key + "`: expected a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<Manifest> parse_manifest(Json json) {
  if (!json.is_object()) return err("invalid type: expected the release JSON to be an object");
  Manifest m;
  auto version = json.find("version");
  auto name = json.find("name");
  // The version may come under `version` or `name`, but not both.
  if (version != json.end() && name != json.end()) return err("duplicate field `version`");
  auto v = version != json.end() ? version : name;
  if (v == json.end()) return err("missing field `version`");
  if (!v->is_string()) return err("invalid type for `version`: expected a string");
  std::string text = v->get<std::string>();
  // Strips every leading 'v', so "v1.2.3" and "vv1.2.3" both parse as "1.2.3"; a text of only 'v's
  // becomes empty and fails in parse_version.
  size_t skip = text.find_first_not_of('v');
  auto parsed = parse_version(skip == std::string::npos ? std::string_view{} : std::string_view(text).substr(skip));
  if (!parsed) return err("invalid value for `version`: " + parsed.error());
  m.version = std::move(*parsed);

  auto notes = optional_string(json, "notes");
  if (!notes) return std::move(notes).take_error();
  m.notes = std::move(*notes);

  auto date = optional_string(json, "pub_date");
  if (!date) return std::move(date).take_error();
  if (*date) {
    auto dt = parse_rfc3339(**date);
    if (!dt) return err("invalid value for `pub_date`: " + dt.error());
    m.pub_date = *dt;
  }

  auto platforms = json.find("platforms");
  // A null `platforms` counts as absent, so the top-level `url` and `signature` are then required.
  if (platforms != json.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return err("invalid type for `platforms`: expected an object or null");
    std::vector<std::pair<std::string, PlatformEntry>> entries;
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      auto e = parse_entry(it.value(), "`platforms." + it.key() + "`");
      if (!e) return std::move(e).take_error();
      entries.emplace_back(it.key(), std::move(*e));
    }
    m.platforms = std::move(entries);
  } else {
    PlatformEntry top;
    auto url = json.find("url");
    if (url == json.end() || url->is_null()) return err("the `url` field was not set on the updater response");
    if (!url->is_string()) return err("invalid type for `url`: expected a string");
    top.url = url->get<std::string>();
    if (auto s = url_scheme(top.url); !s) return err("invalid value for `url`: " + s.error());
    auto sig = json.find("signature");
    if (sig == json.end() || sig->is_null())
      return err("the `signature` field was not set on the updater response");
    if (!sig->is_string()) return err("invalid type for `signature`: expected a string");
    top.signature = sig->get<std::string>();
    m.top_level = std::move(top);
  }
  // Moved last, since the iterators used above point into json.
  m.raw = std::move(json);
  return m;
}

Result<PlatformEntry> choose_platform(const Manifest& m, const std::optional<std::string>& target,
                                      const Platform& p) {
  // Dereferenced without a check: parse_manifest sets top_level whenever platforms is absent.
  if (!m.platforms) return *m.top_level;
  auto find = [&](const std::string& key) -> const PlatformEntry* {
    for (const auto& [k, e] : *m.platforms)
      if (k == key) return &e;
    return nullptr;
  };
  // An explicit target gets no fallback: a missing key is an error even if an os-arch entry
  // exists.
  if (target) {
    if (auto* e = find(*target)) return *e;
    return err("the platform `" + *target + "` was not found in the response `platforms` object");
  }
  // With os "linux", arch "x86_64" and bundle "appimage" this tries "linux-x86_64-appimage" and
  // then "linux-x86_64"; within each, the first entry with that key in received order wins.
  std::vector<std::string> keys = {p.os + "-" + p.arch + "-" + p.bundle_type, p.os + "-" + p.arch};
  for (const auto& k : keys)
    if (auto* e = find(k)) return *e;
  std::string list = "[";
  // For the keys above this yields ["linux-x86_64-appimage", "linux-x86_64"].
  for (size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
  list += "]";
  return err("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

bool is_newer(const Version& candidate, const Version& current, bool allow_downgrades) {
  // With downgrades allowed, any release that differs from current in precedence or build counts,
  // older ones included; otherwise it must order above current by compare_with_build.
  if (allow_downgrades) return compare_precedence(candidate, current) != 0 || candidate.build != current.build;
  return compare_with_build(candidate, current) > 0;
}

}  // namespace tw::update
