// An elevated install as the privileged helper receives it: one argument of
// JSON, written by the unprivileged program and read by the helper running as
// root. The reader trusts nothing it reads: sizes are bounded before parsing,
// and every path and value is checked so that a request can only name a
// bundle folder, a folder to copy from and entries below the bundle. Pure;
// any thread; nothing throws.
#pragma once

#include <string>
#include <string_view>

#include "update/elevation.hpp"
#include "base/result.hpp"

namespace tw::update {

// The largest request read; a longer text is refused unread. Linux passes no
// single argument of 128 KiB or more to a program anyway.
inline constexpr std::size_t kMaxElevatedRequest = 128 * 1024;

std::string encode_elevated_request(const ElevatedInstall& m);

// Error: not JSON, too large, nested deeper than a request goes, a member
// missing or of the wrong type, a path that is not absolute (bundle,
// unpacked) or not a plain relative path (listing, required: no empty, "."
// or ".." component), a mode above 07777, an id above 32 bits or a SHA-256
// that is not 64 lower-case hex digits.
Result<ElevatedInstall> decode_elevated_request(std::string_view text);

}  // namespace tw::update
