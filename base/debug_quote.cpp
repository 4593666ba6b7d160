#include "base/debug_quote.hpp"

#include <cstdint>
#include <cstdio>

namespace tw {

namespace {

struct Step {
  std::size_t length = 1;  // bytes consumed, at least 1
  bool valid = false;      // false: `length` bytes are one maximal ill-formed subpart
  std::uint32_t code_point = 0;
};

// Reads one sequence at the start of a non-empty `s`; ill-formed input is
// split into maximal subparts as Unicode recommends, so each stray byte is
// shown once and a valid sequence after it is never swallowed.
Step next(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return {1, true, c};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0Fu;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07u;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size() || byte(i) < lo || byte(i) > hi) return {i, false, 0};
    cp = (cp << 6) | (byte(i) & 0x3Fu);
    lo = 0x80, hi = 0xBF;
  }
  return {i, true, cp};
}

void append_hex(std::string& out, const char* prefix, std::uint32_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%s%x}", prefix, static_cast<unsigned>(value));
  out += buf;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Step st = next(text);
    if (!st.valid) {
      for (std::size_t i = 0; i < st.length; ++i)
        append_hex(out, "\\x{", static_cast<unsigned char>(text[i]));
    } else {
      switch (st.code_point) {
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (st.code_point < 0x20 || (st.code_point >= 0x7F && st.code_point <= 0x9F))
            append_hex(out, "\\u{", st.code_point);
          else
            out.append(text.substr(0, st.length));
      }
    }
    text.remove_prefix(st.length);
  }
  out += '"';
  return out;
}

}  // namespace tw
