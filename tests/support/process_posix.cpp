/*
 * Spawns test processes with fork and execvp. run drives a child to completion through three
 * pipes, polling both output pipes and the input pipe in one loop until both outputs reach end of
 * file or the deadline passes, then reaps it. Child owns a background child whose output is
 * appended to a log file and whose standard input is /dev/null. Both build argv and the
 * environment as owned strings before fork, so that in the child only pointers are swapped before
 * exec. Once Child has collected a status it keeps it, and later poll and stop calls return that
 * value instead of waiting again.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tw::test_support {
namespace {

namespace fs = std::filesystem;

// Repeats f only while it returns -1 with errno EINTR; any other result, including other errors,
// is returned as is.
template <typename F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);  // no retry on EINTR: on Linux the descriptor is gone either way
    fd = -1;
  }
}

// The environment is gathered in a sorted map, and entries without '=' are dropped. unset_env is
// applied before env, so a name given in both ends up set to env's value.
std::vector<std::string> make_env(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into the strings' own buffers, so `strings` must stay alive and unchanged
// until exec. The trailing null ends the array as exec requires.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const RunOptions& options, std::vector<char*>& argv, std::vector<char*>& envp,
                             int in_fd, int out_fd, int err_fd) {
  // dup2 leaves the new descriptor without O_CLOEXEC, so only 0, 1 and 2 survive exec while the
  // original pipe ends close. A negative in_fd keeps the inherited standard input.
  if (in_fd >= 0 && dup2(in_fd, STDIN_FILENO) < 0) _exit(127);
  if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) _exit(127);
  // Own process group, so that a stop reaches the tool's own children too.
  setpgid(0, 0);
  // The parent ignores SIGPIPE; a tool must see the default, as from a shell.
  signal(SIGPIPE, SIG_DFL);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
    static const char msg[] = "cannot change to the working directory\n";
    [[maybe_unused]] auto n = write(STDERR_FILENO, msg, sizeof msg - 1);
    _exit(127);
  }
  // execvp takes no environment argument, so environ is pointed at the prepared array just before
  // it.
  environ = envp.data();
  execvp(argv[0], argv.data());
  static const char msg[] = "exec failed\n";
  [[maybe_unused]] auto n = write(STDERR_FILENO, msg, sizeof msg - 1);
  _exit(127);
}

// A normal exit gives its code, for example exit 3 gives 3. Death by a signal such as SIGKILL
// gives -1.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

RunResult run(const std::vector<std::string>& argv_in, const RunOptions& options) {
  RunResult result;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // If a later pipe fails, the earlier ones are closed too; ends still at -1 are skipped by
  // close_fd.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.exit_code = 127;
    result.err = std::string("pipe: ") + std::strerror(errno);
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    return result;
  }
  std::vector<std::string> argv_strings = argv_in;
  std::vector<std::string> env_strings = make_env(options);
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_strings);

  const pid_t pid = fork();
  if (pid == 0) exec_child(options, argv, envp, in_pipe[0], out_pipe[1], err_pipe[1]);
  // The parent must drop the child's ends at once. Its own copies of the write ends would
  // otherwise keep the output pipes open, reads would never see end of file, and the loop would
  // only end at the timeout.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (pid < 0) {
    result.exit_code = 127;
    result.err = std::string("fork: ") + std::strerror(errno);
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return result;
  }

  // A tool that exits without reading its input must not kill us with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  // With no input to send, the write end closes at once so the child reads end of file instead of
  // waiting.
  if (options.stdin_text.empty()) close_fd(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[65536];
  // The loop ends when both output pipes reach end of file, not when the child exits. A grandchild
  // that keeps the pipes open holds it until the timeout.
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      // The group kill reaches the tool's own children; the direct kill also reaches the child if
      // it has not yet made its own group.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    // Entries whose descriptor is already -1 are ignored by poll, so closed ends can stay in the
    // array.
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
    // Each wait lasts at most 1000 ms so the deadline is checked again: with 120 s left, poll
    // waits 1000 ms.
    const int n = retry_eintr([&] { return ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000))); });
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = retry_eintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
      // A read of 0 (end of file, also signalled by POLLHUP) or an error closes that stream and
      // takes it out of the loop.
      if (got <= 0) {
        close_fd(i == 0 ? out_pipe[0] : err_pipe[0]);
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t put = retry_eintr([&] {
        return ::write(in_pipe[1], options.stdin_text.data() + written, options.stdin_text.size() - written);
      });
      // With SIGPIPE ignored, a child that closed its input makes write fail, for example with
      // EPIPE, and the input end is closed. Partial writes just advance `written`.
      if (put < 0) {
        close_fd(in_pipe[1]);
      } else {
        written += static_cast<std::size_t>(put);
        if (written == options.stdin_text.size()) close_fd(in_pipe[1]);
      }
    }
  }
  close_fd(in_pipe[1]);
  close_fd(out_pipe[0]);
  close_fd(err_pipe[0]);
  int status = 0;
  // After a timeout exit_code stays -1 even when the status says otherwise; the blocking waitpid
  // also reaps the killed child.
  if (retry_eintr([&] { return waitpid(pid, &status, 0); }) == pid && !result.timed_out)
    result.exit_code = decode_status(status);
  return result;
}

std::optional<Child> Child::start(const std::vector<std::string>& argv_in, const RunOptions& options,
                                  const fs::path& log_file) {
  // The same descriptor becomes both standard output and standard error, so both streams
  // interleave in one appended log.
  const int log = retry_eintr([&] { return ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); });
  if (log < 0) return std::nullopt;
  const int null_in = retry_eintr([] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); });
  std::vector<std::string> argv_strings = argv_in;
  std::vector<std::string> env_strings = make_env(options);
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_strings);
  const pid_t pid = fork();
  if (pid == 0) exec_child(options, argv, envp, null_in, log, log);
  // close_fd takes a reference to a non-const int, so the const descriptors are copied first.
  int fd = log;
  close_fd(fd);
  fd = null_in;
  close_fd(fd);
  // Only a failed fork gives none. A failed exec still returns a Child, whose process writes "exec
  // failed" to the log and exits with 127.
  if (pid < 0) return std::nullopt;
  return Child(pid);
}

// With pid -1 the moved-from object's stop, and so its destructor, does nothing.
Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Whatever this object still owns is killed and reaped before it takes over the other's child.
    stop(SIGKILL, std::chrono::milliseconds(0));
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() { stop(SIGKILL, std::chrono::milliseconds(0)); }

std::optional<int> Child::poll() {
  if (status_ || pid_ < 0) return status_;
  int status = 0;
  const pid_t r = retry_eintr([&] { return waitpid(pid_, &status, WNOHANG); });
  if (r == pid_) status_ = decode_status(status);
  return status_;
}

void Child::stop(int sig, std::chrono::milliseconds grace) {
  // A child already collected, or one that poll now finds ended, is not signalled.
  if (pid_ < 0 || poll()) return;
  kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Checks every 20 ms. With a grace of 0, as from the destructor, the deadline has already passed
  // and SIGKILL follows at once.
  while (!poll() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!poll()) {
    kill(pid_, SIGKILL);
    int status = 0;
    if (retry_eintr([&] { return waitpid(pid_, &status, 0); }) == pid_) status_ = decode_status(status);
  }
}

// Scans /proc: numeric names are pids, and each one's exe link is compared with the folder's path
// plus "/". The slash keeps a folder "/t/a" from matching "/t/ab/x". Processes whose link cannot
// be read are skipped, and this process is never signalled.
void kill_processes_under(const fs::path& folder) {
  std::error_code ec;
  const std::string prefix = fs::weakly_canonical(folder, ec).string() + "/";
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const std::string exe = fs::read_symlink(it->path() / "exe", link_ec).string();
    if (link_ec || exe.rfind(prefix, 0) != 0) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != getpid()) kill(pid, SIGKILL);
  }
}

}  // namespace tw::test_support
