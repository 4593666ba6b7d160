/*
 * Decodes UTF-8 one sequence at a time through sequence_length, which both validators share:
 * is_valid_utf8 stops at the first ill-formed sequence, and utf8_lossy writes U+FFFD for it and
 * skips the bytes reported as its maximal ill-formed subpart.
 */
#include "base/utf8_text.hpp"

#include <cstddef>
#include <cstdint>

namespace tw {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when ill-formed;
// `bad` then receives how many bytes form the maximal ill-formed subpart.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // Lead bytes C0, C1 and F5 to FF never start a sequence. The narrowed second-byte range rules
  // out overlong forms after E0 and F0, surrogates after ED, and values past U+10FFFF after F4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // bad = k counts the lead and the continuation bytes already accepted, leaving the failing byte
  // to start the next scan: "\xE2\x82A" gives one U+FFFD, then "A".
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  std::size_t bad = 0;
  return sequence_length(bytes, i, bad);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tw
