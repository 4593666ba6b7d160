// The access decision: may the page in a given frame, window and web view
// call a given command? Pure functions of the compiled-in access data; the
// window shell asks them on every call of the command bridge.
//
// Which pages are local. A page is local only when
//   - it has the scheme, host and port of the frontend location
//     (Config::frontend_dist), default ports counting, whatever its path, and
//     the frontend location is one of the program's own pages right now
//     (`frontend_ours`: another program may hold its port), or
//   - its scheme is one of the registered custom schemes;
// everything else is remote. The shell serves no pages under a scheme of its
// own, so no such address counts as local. Addresses are read with libcurl's URL parser and
// compared exactly after its normalisation: the host is not case-folded
// ("http://LOCALHOST:8100/" is remote) and a trailing dot makes another host
// ("http://localhost.:8100/" is remote); a name and the address it resolves to
// are different hosts ("127.0.0.1", "[::1]" are remote). Web view origins
// already come lower-cased, so refusing the odd spellings costs nothing.
//
// Opaque origins are never local, even under a custom scheme: "null",
// about:, data:, javascript:, file: and blob: (whatever origin a blob: URL
// names inside it). Text that no browser would hand over as an address (empty,
// unparsable, with spaces, control characters, backslashes or non-ASCII bytes)
// is remote too: a backslash is where libcurl and the web's URL rules disagree
// on the host.
//
// frame_url may be an origin ("http://127.0.0.1:8100") or a full address;
// both classify the same. All functions are thread-safe and never fail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "config/config.hpp"

namespace tw::shell {

// The shell's internal command for fetching channel data; always let through.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

bool is_local_origin(const config::Config& config, std::string_view frame_url,
                     std::span<const std::string_view> custom_schemes = {}, bool frontend_ours = true);

// nullopt: admitted, or not a plug-in command (those go to the program's
// handler unchecked, as the program-command check is off). Otherwise the
// refusal text "Command {name} not allowed by ACL", with the name as given.
std::optional<std::string> check_access(const config::Config& config, std::string_view frame_url,
                                        std::string_view window_label, std::string_view webview_label,
                                        std::string_view command,
                                        std::span<const std::string_view> custom_schemes = {},
                                        bool frontend_ours = true);

// An address as the access rules read it (see above): the scheme in lower
// case, the host as libcurl normalised it, the port with the scheme's default
// filled in, and the whole address normalised. None for opaque origins and
// text that no browser would hand over as an address.
using PageAddress = ParsedUrl;
std::optional<PageAddress> parse_page_address(std::string_view text);

// Glob match of a label or address against a pattern: '*' matches any run of
// characters (also none), '?' exactly one, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tw::shell
