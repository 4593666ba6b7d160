// libFuzzer target: SemVer parsing, round trip and comparison, and RFC 3339.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/rfc3339.hpp"
#include "base/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;          // NOLINT: fuzz entry
  using namespace tw::update;  // NOLINT
  std::string text(reinterpret_cast<const char*>(data), size);
  auto v = parse_version(text);
  if (v) {
    // What was accepted is written back unchanged and equals itself.
    if (v->to_string() != text) std::abort();
    if (compare_with_build(*v, *v) != 0) std::abort();
    auto mid = text.size() / 2;
    auto w = parse_version(text.substr(0, mid) + text.substr(mid));
    if (w && compare_precedence(*v, *w) != -compare_precedence(*w, *v)) std::abort();
  }
  auto dt = parse_rfc3339(text);
  if (dt) {
    auto again = parse_rfc3339(format_rfc3339(*dt));
    if (!again || format_rfc3339(*again) != format_rfc3339(*dt)) std::abort();
  }
  return 0;
}
