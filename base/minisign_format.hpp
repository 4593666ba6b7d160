// The text formats of minisign: a public-key file and a signature file, and
// the Base64 of either as the update settings and manifests carry them.
// Parsing only; checking a signature is the update mechanism's
// (update/minisign.hpp). Shared by the configuration generator, which
// refuses a bad key at build time, and the updater, which reads it at run
// time, so both accept exactly the same keys.
//
// Every malformed input is an error value with a message meant for the
// user. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tw {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a minisign public-key file ("untrusted comment:" line, then the
// key line); a bare key line is accepted as well.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The text of a minisign signature file: four lines.
Result<Signature> parse_signature(std::string_view file_text);

// The configured forms: Base64 of the whole file, which must be UTF-8.
Result<PublicKey> decode_public_key(std::string_view base64_of_file);
Result<Signature> decode_signature(std::string_view base64_of_file);

}  // namespace tw
