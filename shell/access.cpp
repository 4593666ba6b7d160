/*
 * Decides whether a frame may call a command. The frame's URL is parsed into a page address and
 * classed as local (the frontend's scheme, host and port, or a listed custom scheme) or remote. It
 * is then looked up by binary search in the refused and allowed tables, whose grants pair an
 * origin kind and a remote URL glob with label globs.
 */
#include "shell/access.hpp"

#include <algorithm>
#include <array>

#include "base/url.hpp"

namespace tw::shell {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_opaque_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 5> kOpaque = {"about", "blob", "data", "file", "javascript"};
  return std::find(kOpaque.begin(), kOpaque.end(), scheme) != kOpaque.end();
}

// Text before the first ':' when it has the form of a scheme.
std::optional<std::string> leading_scheme(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter; digits, '+', '-' and '.' count only after it, so
    // "1http:" has no scheme.
    if (!alpha && !(i > 0 && other)) return std::nullopt;
  }
  return ascii_lower(s.substr(0, colon));
}

}  // namespace

std::optional<PageAddress> parse_page_address(std::string_view text) {
  if (text.empty() || has_stray_character(text)) return std::nullopt;
  auto scheme = leading_scheme(text);
  // Opaque schemes such as data: or javascript: never yield an address, so such frames are neither
  // local nor matched by remote patterns.
  if (!scheme || is_opaque_scheme(*scheme)) return std::nullopt;
  auto parsed = parse_url(text);
  if (!parsed || parsed->scheme != *scheme) return std::nullopt;
  return std::move(*parsed);
}

namespace {

const config::CommandGrants* find(std::span<const config::CommandGrants> table, std::string_view command) {
  auto it = std::lower_bound(table.begin(), table.end(), command,
                             [](const config::CommandGrants& g, std::string_view c) { return g.command < c; });
  // lower_bound needs the table sorted by command; a hit requires an exact match, and with
  // duplicate commands only the first entry is used.
  return it != table.end() && it->command == command ? &*it : nullptr;
}

bool any_match(std::span<const std::string_view> patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](std::string_view p) { return glob_match(p, label); });
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // '*' first: a '*' in the text must not be taken as matching it literally,
    // which would drop the backtracking point.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // On a mismatch, the last '*' takes one more text character and matching restarts after it:
      // "a*c" on "abxc" retries at t=2, then at t=3, where 'c' matches.
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_local_origin(const config::Config& config, std::string_view frame_url,
                     std::span<const std::string_view> custom_schemes, bool frontend_ours) {
  auto a = parse_page_address(frame_url);
  if (!a) return false;

  if (auto front = frontend_ours ? parse_page_address(config.frontend_dist) : std::nullopt) {
    // A frontend address with an empty host or port never makes a frame local; otherwise scheme,
    // host and port must all be equal.
    if (!front->host.empty() && !front->port.empty() && a->scheme == front->scheme && a->host == front->host &&
        a->port == front->port)
      return true;
  }

  return std::any_of(custom_schemes.begin(), custom_schemes.end(),
                     [&](std::string_view s) { return !s.empty() && ascii_lower(s) == a->scheme; });
}

std::optional<std::string> check_access(const config::Config& config, std::string_view frame_url,
                                        std::string_view window_label, std::string_view webview_label,
                                        std::string_view command, std::span<const std::string_view> custom_schemes,
                                        bool frontend_ours) {
  // Commands outside "plugin:" pass unchecked unless program_command_check is set.
  if (command.substr(0, 7) != "plugin:" && !config.access.program_command_check) return std::nullopt;
  if (command == kChannelFetchCommand) return std::nullopt;

  const bool local = is_local_origin(config, frame_url, custom_schemes, frontend_ours);
  std::string remote_url;
  if (!local) {
    // A remote frame whose URL does not parse leaves remote_url empty, so no remote grant can fit
    // it.
    if (auto a = parse_page_address(frame_url)) remote_url = a->url;
  }
  auto origin_fits = [&](const config::Grant& g) {
    if (g.origin == config::OriginKind::Local) return local;
    return !local && !remote_url.empty() && glob_match(g.remote_url_pattern, remote_url);
  };
  std::string refusal = "Command " + std::string(command) + " not allowed by ACL";

  if (const auto* denied = find(config.access.refused, command)) {
    // A refusal applies as soon as one of its grants fits the origin; its labels are not
    // consulted.
    if (std::any_of(denied->grants.begin(), denied->grants.end(), origin_fits)) return refusal;
  }
  const auto* allowed = find(config.access.allowed, command);
  if (!allowed) return refusal;
  for (const auto& g : allowed->grants) {
    if (!origin_fits(g)) continue;
    // A grant that fits the origin allows the call when either the webview label or the window
    // label matches one of its patterns.
    if (any_match(g.webview_labels, webview_label) || any_match(g.window_labels, window_label)) return std::nullopt;
  }
  return refusal;
}

}  // namespace tw::shell
