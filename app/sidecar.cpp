#include "app/sidecar.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/diagnostics.hpp"
#include "base/tool.hpp"
#include "base/utf8_text.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 1s;
constexpr auto kGrace = 2s;
constexpr auto kGracePoll = 100ms;

}  // namespace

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
  // Each check returns as soon as the server has ended, so a server that
  // stops at once is not kept waiting out a whole interval.
  auto st = child.try_wait();
  for (;;) {
    if (!st) break;
    if (st->has_value()) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    st = child.wait_for(kGracePoll);
  }
  child.signal(SIGKILL);
  (void)child.wait();
}

void SidecarManager::kill_all() {
  for (Port p : ports()) kill(p);
}

}  // namespace tw
