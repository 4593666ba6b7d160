/*
 * Parses the address and looks its port up in this run's server registry.
 */
#include "app/our_pages.hpp"

#include <charconv>

#include "shell/access.hpp"

namespace tw {

bool is_our_page(AppState* state, std::string_view address) {
  if (state == nullptr) return false;
  auto a = shell::parse_page_address(address);
  if (!a || a->scheme != "http" || (a->host != "127.0.0.1" && a->host != "localhost")) return false;
  unsigned port = 0;
  const char* first = a->port.data();
  const char* last = first + a->port.size();
  // The whole port text must parse, so "81x" or an empty port fails; 0 and values over 65535 fail
  // too.
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || port == 0 || port > 65535) return false;
  auto known = with_registry(*state, [port](SidecarManager& m) { return m.pid_of(static_cast<Port>(port)).has_value(); });
  return known && *known;
}

}  // namespace tw
