// Which Host headers the server answers. A page on a DNS name that an
// attacker points at 127.0.0.1 reaches us with its own name in Host, so only
// the loopback names of our own port are accepted.
#pragma once

#include <cstdint>
#include <string_view>

namespace tw::server {

// True for exactly "127.0.0.1:PORT" or "localhost:PORT" (the name compared
// case-insensitively, the port spelled as plain decimal). When PORT is 80 a
// client may leave the port out, so the bare names count too. Pure.
bool host_allowed(std::string_view host, std::uint16_t port);

}  // namespace tw::server
