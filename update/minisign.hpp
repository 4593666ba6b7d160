// Minisign signature verification on libsodium. Both algorithms are
// accepted: "ED" (Ed25519 over the BLAKE2b-512 hash of the file) and legacy
// "Ed" (Ed25519 over the file itself). The trusted comment is covered by the
// global signature, which must verify too.
//
// The key and signature files are read by base/minisign_format.hpp. Every
// malformed input is an error value with a message meant for the user. Safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/minisign_format.hpp"
#include "base/result.hpp"

namespace tw::update {

// Checks key id, the global signature over signature and trusted comment,
// then the data. The file is read in chunks ("ED") or mapped ("Ed"), never
// copied whole into memory.
Status verify_file(const PublicKey& key, const Signature& sig, const std::string& path);
Status verify_bytes(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

}  // namespace tw::update
