// The release manifest that the update server returns, its validation and
// the choice of this platform's archive. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "update/json.hpp"
#include "update/platform.hpp"
#include "base/result.hpp"
#include "update/rfc3339.hpp"
#include "base/semver.hpp"

namespace tw::update {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // In the order received; absent when the member is missing or null.
  std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
  // The top-level archive, present exactly when `platforms` is absent.
  std::optional<PlatformEntry> top_level;
  Json raw;  // exactly as received
};

// Validates a parsed manifest. Error: why it is not a valid manifest, with the
// quoted texts for `pub_date`, `url` and `signature`.
Result<Manifest> parse_manifest(Json json);

// The archive for this platform: the top-level one without `platforms`; the
// entry under `target` when given; else the first of "{os}-{arch}-{bundle}"
// and "{os}-{arch}". Errors are the quoted not-found texts.
Result<PlatformEntry> choose_platform(const Manifest& m, const std::optional<std::string>& target,
                                      const Platform& platform);

// Whether `candidate` counts as an update over `current`.
bool is_newer(const Version& candidate, const Version& current, bool allow_downgrades);

}  // namespace tw::update
