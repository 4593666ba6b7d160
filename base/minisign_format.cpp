/*
 * Parses minisign public-key and signature files, and the Base64-wrapped forms of them, into
 * fixed-size byte arrays. Text is split with lines_of, trailing blank lines are dropped, and the
 * lines are checked in a fixed order. Each key or signature line is Base64-decoded and sliced by
 * offset after a two-byte algorithm tag. The decode_ functions unwrap the outer Base64, require
 * UTF-8 and hand the text to the matching parse_ function, so both routes apply the same checks.
 */
#include "base/minisign_format.hpp"

#include <cstring>
#include <vector>

#include "base/base64.hpp"
#include "base/utf8_text.hpp"

namespace tw {
namespace {

// Lines without their terminator; a trailing "\r" is dropped as minisign
// files written on Windows carry it.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Empty input gives no lines, and a final "\n" adds no empty line because the loop stops once
  // start reaches the end: "a\r\nb\n" gives {"a", "b"}.
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  std::string_view key_line;
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else if (lines.size() == 1 && !lines[0].starts_with(kUntrusted)) {
    key_line = lines[0];
  } else {
    return err("invalid public key: expected an \"untrusted comment:\" line followed by the key");
  }
  auto raw = decode_base64(trim(key_line));
  if (!raw) return err("invalid public key: the key line is not Base64");
  // 42 bytes: a two-byte algorithm tag, the 8-byte key id at offset 2 and the 32-byte key at
  // offset 10, as the copies below take them.
  if (raw->size() != 42)
    return err("invalid public key: the key is " + std::to_string(raw->size()) + " bytes, not 42");
  if (raw->compare(0, 2, "Ed") != 0)
    return err("invalid public key: unsupported signature algorithm (the key does not start with \"Ed\")");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4) return err("invalid signature: expected four lines");
  if (!lines[0].starts_with(kUntrusted)) return err("invalid signature: the first line must be an untrusted comment");
  auto raw = decode_base64(trim(lines[1]));
  if (!raw) return err("invalid signature: the signature line is not Base64");
  // 74 bytes: the two-byte tag, the 8-byte key id at offset 2 and the 64-byte signature at offset
  // 10.
  if (raw->size() != 74) return err("invalid signature: the signature has the wrong length");
  Signature s;
  // "ED" sets prehashed and "Ed" leaves it false; any other tag is refused before anything is
  // copied.
  if (raw->compare(0, 2, "ED") == 0) {
    s.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return err("invalid signature: unsupported signature algorithm");
  }
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  if (!lines[2].starts_with(kTrusted)) return err("invalid signature: the third line must be a trusted comment");
  // Only the exact prefix is removed; the rest of the line, trailing spaces included, is kept as
  // it is.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(trim(lines[3]));
  if (!global) return err("invalid signature: the global signature is not Base64");
  if (global->size() != 64) return err("invalid signature: the global signature has the wrong length");
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

Result<PublicKey> decode_public_key(std::string_view b64) {
  auto text = decode_base64(trim(b64));
  if (!text) return err("failed to decode the public key: invalid Base64 text");
  // The outer Base64 holds a whole file's text, so bytes that are not UTF-8 are refused before any
  // line is parsed.
  if (!is_valid_utf8(*text)) return err("failed to decode the public key: not UTF-8 text");
  return parse_public_key(*text);
}

Result<Signature> decode_signature(std::string_view b64) {
  auto text = decode_base64(trim(b64));
  if (!text) return err("failed to decode the signature: invalid Base64 text");
  if (!is_valid_utf8(*text)) return err("failed to decode the signature: not UTF-8 text");
  return parse_signature(*text);
}

}  // namespace tw
