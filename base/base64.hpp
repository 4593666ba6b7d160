// Strict standard Base64 (RFC 4648 alphabet, '=' padding required, no white
// space, unused bits zero): the form of the configured update key and of
// minisign's key and signature lines. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tw {

// The decoded bytes; the empty text decodes to nothing. Error: "invalid Base64 text".
Result<std::string> decode_base64(std::string_view text);

}  // namespace tw
