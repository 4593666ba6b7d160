#include "update/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/base64.hpp"

namespace tw::update {
namespace {

void sodium_once() {
  static std::once_flag once;
  // A failed init leaves every check failing, which is the safe side.
  std::call_once(once, [] {
    [[maybe_unused]] int rc = sodium_init();
  });
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 6) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c >> 4) == 14) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c >> 3) == 30) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// Lines without their terminator; a trailing "\r" is dropped as minisign
// files written on Windows carry it.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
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

Status check_global(const PublicKey& key, const Signature& sig) {
  std::vector<std::uint8_t> msg(sig.signature.begin(), sig.signature.end());
  msg.insert(msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), msg.data(), msg.size(), key.key.data()) != 0)
    return err("Signature verification failed: the trusted comment or its global signature is not valid");
  return {};
}

Status check_key_id(const PublicKey& key, const Signature& sig) {
  if (key.key_id != sig.key_id)
    return err("Signature verification failed: the signature was made with a different key (key id mismatch)");
  return {};
}

Status os_error(const std::string& what, const std::string& path) {
  return err(what + " `" + path + "`: " + std::strerror(errno));
}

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
  if (raw->size() != 42) return err("invalid public key: the key has the wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return err("invalid public key: unsupported signature algorithm");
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
  if (raw->size() != 74) return err("invalid signature: the signature has the wrong length");
  Signature s;
  if (raw->compare(0, 2, "ED") == 0) {
    s.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return err("invalid signature: unsupported signature algorithm");
  }
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  if (!lines[2].starts_with(kTrusted)) return err("invalid signature: the third line must be a trusted comment");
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
  if (!valid_utf8(*text)) return err("failed to decode the public key: not UTF-8 text");
  return parse_public_key(*text);
}

Result<Signature> decode_signature(std::string_view b64) {
  auto text = decode_base64(trim(b64));
  if (!text) return err("failed to decode the signature: invalid Base64 text");
  if (!valid_utf8(*text)) return err("failed to decode the signature: not UTF-8 text");
  return parse_signature(*text);
}

Status verify_bytes(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  sodium_once();
  if (auto s = check_key_id(key, sig); !s) return s;
  if (auto s = check_global(key, sig); !s) return s;
  int rc;
  if (sig.prehashed) {
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return err("Signature verification failed: the data does not match its signature");
  return {};
}

Status verify_file(const PublicKey& key, const Signature& sig, const std::string& path) {
  sodium_once();
  if (auto s = check_key_id(key, sig); !s) return s;
  if (auto s = check_global(key, sig); !s) return s;
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error("cannot open", path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int rc;
  if (sig.prehashed) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buf(1 << 20);
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error("cannot read", path);
      if (n == 0) break;
      crypto_generichash_update(&st, buf.data(), static_cast<unsigned long long>(n));
    }
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&st, hash, sizeof hash);
    rc = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error("cannot read", path);
    auto size = static_cast<size_t>(st.st_size);
    if (size == 0) return verify_bytes(key, sig, {});
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return os_error("cannot map", path);
    rc = crypto_sign_verify_detached(sig.signature.data(), static_cast<const unsigned char*>(map), size,
                                     key.key.data());
    ::munmap(map, size);
  }
  if (rc != 0) return err("Signature verification failed: the data does not match its signature");
  return {};
}

}  // namespace tw::update
