#include "app/sidecar.hpp"

#include <sys/stat.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/current_exe.hpp"
#include "base/diagnostics.hpp"
#include "base/tool.hpp"
#include "base/utf8_text.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 1s;
constexpr auto kGrace = 2s;
constexpr auto kGracePoll = 100ms;
constexpr auto kReapPause = 500ms;

constexpr const char* kAllowList[] = {"HOME", "USER", "LANG", "TERM", "SHELL", "TMPDIR", "LC_ALL", "PATH"};

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The last path component as a file name, with the path read the way the
// user would read it: empty and "." components are not names, and ".." or a
// bare root has no file name at all.
std::optional<std::string> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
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

// ---- lookup ----

Result<ServerLaunch> resolve_server(const LookupContext& context) {
  const std::filesystem::path name = kServerName;
  std::vector<std::filesystem::path> candidates;
  if (context.exe) {
    const auto& exe = *context.exe;
    const std::filesystem::path dir = exe.has_relative_path() ? exe.parent_path() : std::filesystem::path();
    candidates.push_back(dir / name);
    candidates.push_back(dir / "binaries" / name);
  }
  if (context.cwd) {
    candidates.push_back(*context.cwd / "binaries" / name);
    candidates.push_back(*context.cwd / "dist" / name);
  }
  if (context.getenv) {
    std::optional<std::string> home = context.getenv("HOME");
    if (!home) home = context.getenv("USERPROFILE");
    if (home) candidates.push_back(std::filesystem::path(*home) / ".tarnwick" / name);
  }
  for (auto& c : candidates) {
    if (metadata_readable(c)) return ServerLaunch{std::move(c), {}};
  }
  return err(std::string("Could not find the ") + kServerName +
             " sidecar. Looked next to the executable, in binaries/ and dist/ relative to the "
             "working directory, and in ~/.tarnwick/.");
}

Result<ServerLaunch> resolve_server() {
  LookupContext context;
  if (auto exe = current_exe()) context.exe = std::move(*exe);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) context.cwd = std::move(cwd);
  context.getenv = [](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return resolve_server(context);
}

// ---- environment ----

std::vector<std::pair<std::string, std::string>> collect_env(const EnvLookup& lookup) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* n : kAllowList) {
    if (auto v = lookup(n)) pairs.emplace_back(n, std::move(*v));
  }
  return pairs;
}

void clean_env(Command& command) {
  command.env = collect_env([](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  });
}

// ---- registry ----

SidecarManager::SidecarManager(ServerLaunch launch) : launch_(std::move(launch)) {}

SidecarManager::~SidecarManager() { kill_all(); }

SidecarManager::SidecarManager(SidecarManager&& other) noexcept
    : launch_(std::move(other.launch_)), children_(std::move(other.children_)), next_port_(other.next_port_) {
  other.children_.clear();
}

SidecarManager& SidecarManager::operator=(SidecarManager&& other) noexcept {
  if (this != &other) {
    kill_all();
    launch_ = std::move(other.launch_);
    children_ = std::move(other.children_);
    other.children_.clear();
    next_port_ = other.next_port_;
  }
  return *this;
}

std::vector<Port> SidecarManager::ports() const {
  std::vector<Port> out;
  out.reserve(children_.size());
  for (const auto& [port, child] : children_) out.push_back(port);
  return out;
}

std::optional<pid_t> SidecarManager::pid_of(Port port) const {
  auto it = children_.find(port);
  if (it == children_.end()) return std::nullopt;
  return it->second.pid();
}

bool SidecarManager::health_check(Port port) { return loopback_accepts(port, kProbeTimeout); }

Result<Port> SidecarManager::spawn(const std::optional<std::string>& character) {
  const Port start = (next_port_ < kFirstPort || next_port_ > kLastPort) ? kFirstPort : next_port_;
  Port p = start;
  for (;;) {
    next_port_ = static_cast<Port>(p + 1);
    // A registered server that still runs keeps its port even before it
    // listens; handing the port out again would orphan it.
    bool busy = false;
    if (auto it = children_.find(p); it != children_.end()) {
      auto st = it->second.try_wait();
      busy = !st.ok() || !st->has_value();
    }
    if (!busy) busy = health_check(p) || !loopback_can_listen(p);
    if (!busy) break;
    stderr_line("Port " + std::to_string(p) + " is in use by another process \u2014 skipping");
    p = p == kLastPort ? kFirstPort : static_cast<Port>(p + 1);
    if (p == start) {
      return err("No free port in " + std::to_string(kFirstPort) + "-" + std::to_string(kLastPort + 1) +
                 "; close some sessions and retry");
    }
  }

  Command command;
  command.program = launch_.program;
  command.args = launch_.args;
  command.args.push_back("--port");
  command.args.push_back(std::to_string(p));
  if (character) {
    command.args.push_back("-c");
    command.args.push_back(*character);
  }
  clean_env(command);
  command.own_process_group = true;

  auto child = ChildProcess::start(command);
  if (!child) return err(std::string("Failed to spawn ") + kServerName + ": " + child.error());
  // Any old entry here has ended and been collected (see the scan above).
  children_.insert_or_assign(p, std::move(child).value());
  return p;
}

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
        if (const auto ps = tool_output("ps", {"-p", pid, "-o", "args="})) {
          const auto words = split_whitespace(utf8_lossy(*ps));
          if (!words.empty()) {
            const auto name = file_name(words.front());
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

std::optional<ExitStatus> SidecarManager::exited(Port port) {
  auto it = children_.find(port);
  if (it == children_.end()) return std::nullopt;
  auto st = it->second.try_wait();
  if (!st) return std::nullopt;
  return *st;
}

void SidecarManager::kill(Port port) {
  auto node = children_.extract(port);
  if (node.empty()) return;
  ChildProcess& child = node.mapped();
  // Once collected, the pid is free for the system to reuse: signalling it
  // could hit an unrelated process.
  if (child.status()) return;

  (void)tool_output("kill", {std::to_string(child.pid())});
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto st = child.try_wait();
    if (!st) break;
    if (st->has_value()) return;
    std::this_thread::sleep_for(kGracePoll);
  }
  child.signal(SIGKILL);
  (void)child.wait();
}

void SidecarManager::kill_all() {
  for (Port p : ports()) kill(p);
}

}  // namespace tw
