/*
 * Checks minisign signatures with libsodium's Ed25519, over a byte span or a file. Both entry
 * points keep one order: the key id must match, then the global signature over the signature and
 * trusted comment, then the data signature, over the data itself or, when prehashed, over its
 * 64-byte BLAKE2b hash. verify_file streams the file through the hash in 1 MiB reads when
 * prehashed, and otherwise maps it whole.
 */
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

#include "base/unique_fd.hpp"

namespace tw::update {
namespace {

void sodium_once() {
  static std::once_flag once;
  // A failed init leaves every check failing, which is the safe side.
  std::call_once(once, [] {
    [[maybe_unused]] int rc = sodium_init();
  });
}

Status check_global(const PublicKey& key, const Signature& sig) {
  // The global signature covers the data signature's bytes followed by the trusted comment, so a
  // changed comment fails here.
  std::vector<std::uint8_t> msg(sig.signature.begin(), sig.signature.end());
  msg.insert(msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), msg.data(), msg.size(), key.key.data()) != 0)
    return err("Signature verification failed: the trusted comment or its global signature is not valid");
  return {};
}

// Checked first so that a wrong key gets its own message rather than a failed signature.
Status check_key_id(const PublicKey& key, const Signature& sig) {
  if (key.key_id != sig.key_id)
    return err("Signature verification failed: the signature was made with a different key (key id mismatch)");
  return {};
}

Status os_error(const std::string& what, const std::string& path) {
  return err(what + " `" + path + "`: " + std::strerror(errno));
}

}  // namespace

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
  // Owns the descriptor from here, closing it on every return below.
  const UniqueFd owned(fd);
  int rc;
  if (sig.prehashed) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buf(1 << 20);
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // An interrupted read is retried; a short read just feeds fewer bytes to the hash.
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
    // An empty file cannot be mapped, so it is checked as an empty span; verify_bytes repeats the
    // key id and global checks.
    if (size == 0) return verify_bytes(key, sig, {});
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return os_error("cannot map", path);
    // The mapping is released after the check whether or not it passed.
    rc = crypto_sign_verify_detached(sig.signature.data(), static_cast<const unsigned char*>(map), size,
                                     key.key.data());
    ::munmap(map, size);
  }
  if (rc != 0) return err("Signature verification failed: the data does not match its signature");
  return {};
}

}  // namespace tw::update
