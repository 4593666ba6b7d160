// libFuzzer target: the public-key and signature readers and verification on
// any bytes. The first byte picks which input the rest is.
#include <cstddef>
#include <cstdint>
#include <string>

#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;          // NOLINT: fuzz entry
  using namespace tw::update;  // NOLINT
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: (void)decode_public_key(text); break;
    case 1: (void)decode_signature(text); break;
    case 2: (void)parse_public_key(text); break;
    default: {
      auto sig = parse_signature(text);
      if (sig) {
        PublicKey key;
        key.key_id = sig->key_id;
        (void)verify_bytes(key, *sig, {data, size});
      }
    }
  }
  return 0;
}
