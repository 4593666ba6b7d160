// Minisign signature verification on libsodium. Both algorithms are
// accepted: "ED" (Ed25519 over the BLAKE2b-512 hash of the file) and legacy
// "Ed" (Ed25519 over the file itself). The trusted comment is covered by the
// global signature, which must verify too.
//
// Every malformed input is an error value with a message meant for the user.
// Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tw::update {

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

// Checks key id, the global signature over signature and trusted comment,
// then the data. The file is read in chunks ("ED") or mapped ("Ed"), never
// copied whole into memory.
Status verify_file(const PublicKey& key, const Signature& sig, const std::string& path);
Status verify_bytes(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

}  // namespace tw::update
