// libFuzzer target: the install request the privileged helper reads. Whatever
// it accepts is written back and read again to the same install.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/elevated_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw::update;  // NOLINT: fuzz entry
  auto m = decode_elevated_request(std::string(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  if (m->bundle.empty() || m->bundle[0] != '/' || m->mode > 07777) std::abort();
  for (const auto& [path, e] : m->listing)
    if (path.empty() || path[0] == '/' || path.find("..") == 0) std::abort();
  auto again = decode_elevated_request(encode_elevated_request(*m));
  if (!again || again->listing != m->listing || again->bundle != m->bundle || again->required != m->required)
    std::abort();
  return 0;
}
