// libFuzzer target: manifest validation and platform choice on any JSON text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw::update;  // NOLINT: fuzz entry
  auto json = Json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (json.is_discarded()) return 0;
  auto m = parse_manifest(std::move(json));
  if (!m) return 0;
  Platform p{"darwin", "aarch64", "app"};
  (void)choose_platform(*m, std::nullopt, p);
  (void)choose_platform(*m, std::string("darwin-aarch64"), p);
  if (m->pub_date) (void)format_rfc3339(*m->pub_date);
  (void)m->version.to_string();
  return 0;
}
