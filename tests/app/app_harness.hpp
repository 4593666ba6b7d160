// Runs copies of the real application with the fixture server beside it, and
// cleans up every process that a run started, whatever the test's outcome.
// Used by the end-to-end tests and the benchmarks; main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tw::apptest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using test_support::TempDir;
using test_support::read_file;

// The exit of a run: exit code, or the signal that ended it.
struct Ended {
  std::optional<int> code;
  std::optional<int> signal;
};

// One started application process, its stderr collected in a file.
// Destroying a run that is still going kills it (SIGKILL) and reaps it.
class AppRun {
 public:
  // Starts `exe` with stdout and stderr appended to `log`, working directory
  // `cwd`, and `env` ("NAME=value" entries) or else this process's environment.
  static AppRun start(const fs::path& exe, const fs::path& log, const fs::path& cwd,
                      const std::optional<std::vector<std::string>>& env = std::nullopt);
  AppRun(AppRun&& other) noexcept;
  AppRun& operator=(AppRun&&) = delete;
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;
  ~AppRun();

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  std::string log() const;
  // Waits until the log holds `text`; false on timeout or when the process ended first.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the process to end; none on timeout.
  std::optional<Ended> wait(std::chrono::milliseconds timeout);
  void signal(int signo) const;

 private:
  AppRun(pid_t pid, fs::path log) : pid_(pid), log_(std::move(log)), started_(Clock::now()) {}
  pid_t pid_ = -1;
  fs::path log_;
  Clock::time_point started_;
  std::optional<Ended> ended_;
};

// A folder holding a copy of `tarnwick` and, beside it, `server` copied as
// tarnwick-server. Kills every server process it recorded when destroyed.
// Its runs get a private XDG_RUNTIME_DIR, so they meet no instance lock but
// each other's: not those of other tests or of other runs on this account.
class Install {
 public:
  Install(const fs::path& tarnwick, const fs::path& server);
  ~Install();
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  const fs::path& dir() const { return dir_.path(); }
  fs::path app() const { return dir() / "tarnwick"; }
  fs::path server() const { return dir() / "tarnwick-server"; }
  // The runs' XDG_RUNTIME_DIR (mode 0700); the program makes its runtime
  // folder "tarnwick" in it.
  fs::path runtime_dir() const { return dir() / "xdg-runtime"; }
  // With this process's environment, XDG_RUNTIME_DIR set to runtime_dir(),
  // and `extra_env` ("NAME=value") on top, replacing variables of the same
  // name.
  AppRun start(const std::vector<std::string>& extra_env = {}) const;

  // The fixture's records, written beside its executable.
  void write(const std::string& name, const std::string& content) const;
  std::optional<nlohmann::json> result(const std::string& name) const;
  std::optional<nlohmann::json> wait_result(const std::string& name, std::chrono::milliseconds timeout) const;
  // argv-{port}.json of every fixture start, keyed by port.
  std::vector<std::pair<int, nlohmann::json>> starts() const;
  // Pids of fixture processes of this install that are still alive.
  std::vector<pid_t> live_servers() const;
  void kill_servers() const;

 private:
  TempDir dir_;
  mutable int runs_ = 0;
};

// Whether the process exists and is not a zombie.
bool alive(pid_t pid);
// Ports of 8100..8199 on which something accepts connections.
std::vector<int> listening_ports();
// Waits until every port from 8100 to `last` can be bound on 127.0.0.1 with
// SO_REUSEADDR, as the registry's free-port test does. A socket that another
// program closed without address reuse lingers for up to a minute and makes
// the port count as busy; false when that outlasts `timeout`.
bool wait_until_bindable(int last, std::chrono::milliseconds timeout);

}  // namespace tw::apptest
