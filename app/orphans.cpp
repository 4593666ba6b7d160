// Orphan reaping: SidecarManager::kill_orphans and the reading of what the
// system tools say about the port range.
#include <unistd.h>

#include <climits>
#include <string_view>
#include <thread>

#include "app/sidecar.hpp"
#include "base/path_name.hpp"
#include "base/diagnostics.hpp"
#include "base/tool.hpp"
#include "base/utf8_text.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

constexpr auto kReapPause = 500ms;

// The last path component as a file name, with the path read the way the
// user would read it: empty and "." components are not names, and ".." or a
// bare root has no file name at all.
std::optional<std::string> file_name(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

// Length of the whitespace character at `i` in UTF-8 text, 0 when none.
// Covers the Unicode White_Space set, not only ASCII, so a path is cut where
// any reader of the text would cut it.
std::size_t whitespace_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE3\x80\x80") || starts("\xE2\x80\xA8") ||
      starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F")) {
    return 3;
  }
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
    return 3;  // U+2000..U+200A
  }
  return 0;
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = whitespace_at(s, i)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      i += n;
    } else {
      cur.push_back(s[i]);
      ++i;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Only a plain positive decimal may reach ps or kill: "-1" or "0" would make
// kill signal every process we may signal, or our whole group.
bool is_pid_word(std::string_view w) {
  if (w.empty() || w.size() > 10 || w[0] == '0') return false;
  long long v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v > 0 && v <= INT_MAX;
}

std::string own_name(const std::filesystem::path& program) {
  if (auto n = file_name(program.native())) return utf8_lossy(*n);
  return kServerName;
}

}  // namespace

void SidecarManager::kill_orphans() const {
  const std::string own = own_name(launch_.program);
  bool reaped_any = false;
  for (int port = kFirstPort; port <= kLastPort; ++port) {
    const auto p = static_cast<Port>(port);
    if (!health_check(p) && loopback_can_listen(p)) continue;
    const std::string port_text = std::to_string(port);
    const auto lsof = tool_output("lsof", {"-ti", ":" + port_text});
    if (!lsof) continue;
    for (const std::string& pid : split_whitespace(utf8_lossy(*lsof))) {
      bool ours = false;
      if (is_pid_word(pid)) {
        // The user id comes first, in a column of its own that the process
        // cannot write: its command line can claim any name, and a server of
        // another account on this machine is not ours to stop even when root
        // could.
        if (const auto ps = tool_output("ps", {"-p", pid, "-o", "uid=", "-o", "args="})) {
          const auto words = split_whitespace(utf8_lossy(*ps));
          if (words.size() >= 2 && words[0] == std::to_string(::geteuid())) {
            const auto name = file_name(words[1]);
            ours = name && *name == own;
          }
        }
      }
      if (!ours) {
        stderr_line("Port " + port_text + " is held by pid " + pid + ", which is not ours \u2014 leaving it alone");
        continue;
      }
      stderr_line("Reaping orphaned " + own + " (pid " + pid + ") on port " + port_text);
      (void)tool_output("kill", {pid});
      reaped_any = true;
    }
  }
  if (reaped_any) std::this_thread::sleep_for(kReapPause);
}

}  // namespace tw
