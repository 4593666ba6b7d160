/*
 * Implements the harness: AppRun spawns one process with stdin from /dev/null and stdout and
 * stderr appended to a log, polls it with WNOHANG, and caches its exit once reaped, so later
 * waits, signals and the destructor leave it alone. Install copies both executables into a
 * temporary folder, builds each run's environment, reads the fixture's JSON records from that
 * folder, and finds its server processes by scanning /proc for that copied executable. The free
 * functions probe loopback ports from 8100 by connecting or binding.
 */
#include "tests/app/app_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tw::apptest {

namespace {

// Reads errno when called, so callers must set it first, as start does with posix_spawn's return
// code.
void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

AppRun AppRun::start(const fs::path& exe, const fs::path& log, const fs::path& cwd,
                     const std::optional<std::vector<std::string>>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in order, so stdout is opened on the log before stderr is made a duplicate of
  // it; both then append to one file.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string arg0 = exe.string();
  char* argv[] = {arg0.data(), nullptr};
  // envp points into env_copy's strings, so env_copy must live until posix_spawn returns; with no
  // env given, envp goes unused and this process's environ is passed.
  std::vector<std::string> env_copy = env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno.
    errno = rc;
    fail("posix_spawn " + exe.string());
  }
  return AppRun(pid, log);
}

// The moved-from run gets pid -1, so its destructor neither kills nor waits.
AppRun::AppRun(AppRun&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      log_(std::move(other.log_)),
      started_(other.started_),
      ended_(std::move(other.ended_)) {}

AppRun::~AppRun() {
  // Once reaped the pid may belong to another process, so a run that has ended is not signalled.
  if (pid_ <= 0 || ended_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Retries only on EINTR; any other failure is left alone in a destructor.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string AppRun::log() const { return read_file(log_); }

bool AppRun::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    // A zero timeout checks the process once; if it has ended, the log is read one last time in
    // case the text was written just before the exit.
    if (wait(std::chrono::milliseconds(0))) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<Ended> AppRun::wait(std::chrono::milliseconds timeout) {
  if (ended_) return ended_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // waitpid returns 0 while the child still runs; only r == pid_ means it was reaped.
    if (r == pid_) {
      Ended e;
      // Without WUNTRACED a stopped child is not reported, so exactly one of code and signal is
      // set.
      if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
      ended_ = e;
      return ended_;
    }
    if (r < 0 && errno != EINTR) fail("waitpid");
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void AppRun::signal(int signo) const {
  if (pid_ > 0 && !ended_) ::kill(pid_, signo);
}

// copy_file throws if the target exists; the folder is new. owner_all gives mode 0700, which the
// runtime folder needs.
Install::Install(const fs::path& tarnwick, const fs::path& server) : dir_("tw-app") {
  fs::copy_file(tarnwick, app());
  fs::copy_file(server, this->server());
  fs::permissions(app(), fs::perms::owner_all);
  fs::permissions(this->server(), fs::perms::owner_all);
  fs::create_directory(runtime_dir());
  fs::permissions(runtime_dir(), fs::perms::owner_all);
}

Install::~Install() { kill_servers(); }

AppRun Install::start(const std::vector<std::string>& extra_env) const {
  // A log per run, so one run's lines are never taken for the next one's.
  const fs::path log = dir() / ("app-" + std::to_string(++runs_) + ".log");
  std::vector<std::string> set = {"XDG_RUNTIME_DIR=" + runtime_dir().string()};
  set.insert(set.end(), extra_env.begin(), extra_env.end());
  // Everything before the first '='; an entry without '=' is its own name.
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Later entries of `set` win over earlier ones of the same name.
  for (const std::string& entry : set) {
    // For example, extra_env "XDG_RUNTIME_DIR=/x" comes after the harness's own entry and erases
    // it, so the caller's value wins.
    std::erase_if(env, [&](const std::string& e) { return name_of(e) == name_of(entry); });
    env.push_back(entry);
  }
  return AppRun::start(app(), log, dir(), env);
}

void Install::write(const std::string& name, const std::string& content) const {
  std::ofstream(dir() / name, std::ios::binary) << content;
}

std::optional<nlohmann::json> Install::result(const std::string& name) const {
  const fs::path p = dir() / ("result-" + name + ".json");
  if (!fs::exists(p)) return std::nullopt;
  // With exceptions off, a malformed or half-written file parses to a discarded value instead of
  // throwing, and that still counts as a result.
  return nlohmann::json::parse(read_file(p), nullptr, false);
}

std::optional<nlohmann::json> Install::wait_result(const std::string& name,
                                                   std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (auto r = result(name)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::vector<std::pair<int, nlohmann::json>> Install::starts() const {
  std::vector<std::pair<int, nlohmann::json>> out;
  for (const auto& entry : fs::directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    // For "argv-8101.json", atoi reads from "8101.json" and stops at the dot, giving 8101.
    if (name.rfind("argv-", 0) != 0 || entry.path().extension() != ".json") continue;
    const int port = std::atoi(name.c_str() + 5);
    out.emplace_back(port, nlohmann::json::parse(read_file(entry.path()), nullptr, false));
  }
  // Directory order is unspecified, hence the sort by port.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The process name in parentheses may itself hold ')' or spaces, so the last ')' is used; the
  // state letter follows ") ". An unparsable line counts as alive.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

std::vector<pid_t> Install::live_servers() const {
  // By executable rather than by record, so a server that died before writing
  // its record, or a record that was lost, still counts.
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are processes; read_symlink fails for processes of other users or
    // that just exited, and those are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec || exe != server()) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (alive(pid)) out.push_back(pid);
  }
  return out;
}

void Install::kill_servers() const {
  // All are signalled first, then polled up to 100 times 20 ms, about two seconds; zombies count
  // as gone through alive.
  for (pid_t pid : live_servers()) ::kill(pid, SIGKILL);
  for (int i = 0; i < 100 && !live_servers().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::vector<int> listening_ports() {
  std::vector<int> out;
  for (int port = 8100; port <= 8199; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    // A refused connect means nothing listens; every socket is closed whatever the result.
    if (rc == 0) out.push_back(port);
    ::close(fd);
  }
  return out;
}

bool wait_until_bindable(int last, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    bool all = true;
    // Stops at the first port that cannot be bound, leaving all false, and retries the whole range
    // every 250 ms.
    for (int port = 8100; port <= last && all; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) fail("socket");
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      all = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
    }
    if (all) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace tw::apptest
