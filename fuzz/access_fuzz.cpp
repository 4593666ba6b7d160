// The access decision under arbitrary page addresses, labels and command
// names. Input: five fields separated by '\n' (address, window label, web view
// label, command, and a last one that, when not empty, says the frontend
// location is not one of the program's pages); missing fields are empty.
//
// Beyond "no crash", it holds the decision to what must never go wrong:
//   - a page counted local really is at the frontend location while that is
//     ours, or under a registered custom scheme, checked by a lenient reader
//     written independently of the one under test; nothing under the shell's
//     former scheme address tarnwick://localhost counts;
//   - a remote page never gets a plug-in command (there are no remote grants);
//   - a refusal has exactly the documented text;
//   - the glob used for labels agrees with a plain dynamic-programming match.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "shell/access.hpp"

namespace {

const tw::config::Config& config() {
  static const tw::config::Config c = tw::config::construct();
  return c;
}

constexpr std::string_view kCustomScheme = "twasset";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_address(std::string_view rest) { return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#'; }

// After "scheme:" and its slashes, optional user info, then the host.
std::string_view authority_start(std::string_view s) {
  while (!s.empty() && s[0] == '/') s.remove_prefix(1);
  std::size_t end = s.find_first_of("/?#");
  std::size_t at = s.substr(0, end).rfind('@');
  if (at != std::string_view::npos) s.remove_prefix(at + 1);
  return s;
}

// Where a browser would send a request for `text`: is it the custom scheme,
// or the frontend location http://localhost:8100 while that is ours?
bool plausibly_local(std::string_view text, bool frontend_ours) {
  std::string low = lower(text);
  std::string_view s = low;
  if (s.starts_with(std::string(kCustomScheme) + ":")) return true;
  if (!frontend_ours || !s.starts_with("http:")) return false;
  // The host is compared as given, so take it from the original text.
  std::string_view orig = authority_start(text.substr(5));
  if (!orig.starts_with("localhost:")) return false;
  orig.remove_prefix(10);
  std::size_t digits = 0;
  while (digits < orig.size() && orig[digits] >= '0' && orig[digits] <= '9') ++digits;
  if (digits == 0 || !ends_address(orig.substr(digits))) return false;
  std::string_view num = orig.substr(0, digits);
  while (num.size() > 1 && num[0] == '0') num.remove_prefix(1);
  return num == "8100";
}

bool reference_glob(std::string_view p, std::string_view t) {
  // m[j]: pattern prefix seen so far matches t[0, j).
  std::vector<char> m(t.size() + 1, 0), next(t.size() + 1, 0);
  m[0] = 1;
  for (char pc : p) {
    std::fill(next.begin(), next.end(), 0);
    if (pc == '*') {
      char any = 0;
      for (std::size_t j = 0; j <= t.size(); ++j) {
        any = static_cast<char>(any | m[j]);
        next[j] = any;
      }
    } else {
      for (std::size_t j = 1; j <= t.size(); ++j)
        next[j] = static_cast<char>(m[j - 1] && (pc == '?' || pc == t[j - 1]));
    }
    m.swap(next);
  }
  return m[t.size()] != 0;
}

[[noreturn]] void fault(const char* what, std::string_view input) {
  std::fprintf(stderr, "access fuzz: %s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<std::string_view, 5> field{};
  std::string_view rest = input;
  for (std::size_t i = 0; i < field.size(); ++i) {
    std::size_t nl = i + 1 < field.size() ? rest.find('\n') : std::string_view::npos;
    field[i] = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  const auto [url, window, webview, command, not_ours] = field;
  const bool frontend_ours = not_ours.empty();
  const std::array<std::string_view, 1> schemes{kCustomScheme};

  const bool local = tw::shell::is_local_origin(config(), url, schemes, frontend_ours);
  if (local && !plausibly_local(url, frontend_ours)) fault("counted local but not at a local address", input);
  if (lower(url).starts_with("tarnwick:") && local) fault("the shell's former scheme address counted local", input);

  auto decision = tw::shell::check_access(config(), url, window, webview, command, schemes, frontend_ours);
  const bool plugin = command.starts_with("plugin:");
  if (!plugin || command == tw::shell::kChannelFetchCommand) {
    if (decision) fault("a non-plug-in command or the channel fetch was refused", input);
  } else if (!local && !decision) {
    fault("a remote page was admitted to a plug-in command", input);
  }
  if (decision && *decision != "Command " + std::string(command) + " not allowed by ACL")
    fault("refusal text differs from the documented one", input);

  if (tw::shell::glob_match(window, webview) != reference_glob(window, webview))
    fault("glob_match disagrees with the reference match", input);
  return 0;
}
