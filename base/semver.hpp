// Semantic versions as SemVer 2.0.0 defines them, with the comparison the
// updater needs: precedence first, then build metadata as a last tie-break.
// Pure values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tw {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, without the leading '-'
  std::string build;  // dot-separated identifiers, without the leading '+'

  // Normal SemVer form: "1.2.3-rc.1+abc".
  std::string to_string() const;
};

// Strict SemVer 2.0.0: no leading zeros in numeric parts, no empty
// identifiers, only [0-9A-Za-z-] in identifiers. Leading "v" characters are
// not accepted here; the manifest strips them. Error: a message naming the
// version text.
Result<Version> parse_version(std::string_view text);

// SemVer precedence (build metadata ignored): negative, zero or positive.
int compare_precedence(const Version& a, const Version& b);

// Precedence, then build metadata: empty build sorts first, otherwise
// identifier by identifier (numeric ones by value and before alphanumeric
// ones, alphanumeric ones in ASCII order, a prefix before longer lists).
int compare_with_build(const Version& a, const Version& b);

}  // namespace tw
