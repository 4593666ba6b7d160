#include "server/host_check.hpp"

#include <string>

namespace tw::server {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool name_allowed(std::string_view name) { return name == "127.0.0.1" || iequals(name, "localhost"); }

}  // namespace

bool host_allowed(std::string_view host, std::uint16_t port) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return port == 80 && name_allowed(host);
  // "localhost:080" fails for port 80, since to_string(80) gives "80".
  return name_allowed(host.substr(0, colon)) && host.substr(colon + 1) == std::to_string(port);
}

}  // namespace tw::server
