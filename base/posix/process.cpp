#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/child_streams.hpp"
#include "base/process.hpp"
#include "base/tool.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace tw {
namespace {

// posix_spawn's helpers keep their state in C structs that must be destroyed
// on every path; these tiny owners make that automatic.
struct SpawnAttr {
  posix_spawnattr_t a;
  int init_error;
  SpawnAttr() : init_error(posix_spawnattr_init(&a)) {}
  ~SpawnAttr() {
    if (init_error == 0) posix_spawnattr_destroy(&a);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  int init_error;
  FileActions() : init_error(posix_spawn_file_actions_init(&fa)) {}
  ~FileActions() {
    if (init_error == 0) posix_spawn_file_actions_destroy(&fa);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// A pipe whose ends do not leak into children other than through dup2.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  if (::pipe(fds) != 0) return false;
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
  }
#endif
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return true;
}

// A child should not inherit our blocked signals or ignored dispositions
// (a GUI toolkit may ignore SIGPIPE, and a server must still die of SIGTERM).
int reset_signals(SpawnAttr& attr, short& flags) {
  sigset_t set;
  sigemptyset(&set);
  if (int e = posix_spawnattr_setsigmask(&attr.a, &set)) return e;
  sigfillset(&set);
  sigdelset(&set, SIGKILL);
  sigdelset(&set, SIGSTOP);
  if (int e = posix_spawnattr_setsigdefault(&attr.a, &set)) return e;
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  return 0;
}

// The system takes each string up to its first NUL: a text that holds one
// would start the child with a shorter argument, path or value than the one
// asked for, and report success.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool any_nul(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>* env) {
  if (has_nul(program)) return true;
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return has_nul(a); })) return true;
  if (env == nullptr) return false;
  return std::any_of(env->begin(), env->end(), [](const auto& kv) { return has_nul(kv.first) || has_nul(kv.second); });
}

pid_t waitpid_retry(pid_t pid, int* status, int options) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

Result<ChildProcess> ChildProcess::start(const Command& command) {
  const std::string program = command.program.native();
  if (any_nul(program, command.args, command.env ? &*command.env : nullptr)) return err(os_error_text(EINVAL));

  FileActions fa;
  if (fa.init_error) return err(os_error_text(fa.init_error));
  SpawnAttr attr;
  if (attr.init_error) return err(os_error_text(attr.init_error));
  short flags = 0;
  if (int e = keep_only_standard_streams(fa.fa, flags)) return err(os_error_text(e));
  if (int e = reset_signals(attr, flags)) return err(os_error_text(e));
  if (command.own_process_group) {
    if (int e = posix_spawnattr_setpgroup(&attr.a, 0)) return err(os_error_text(e));
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (int e = posix_spawnattr_setflags(&attr.a, flags)) return err(os_error_text(e));

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (command.env) {
    env_strings.reserve(command.env->size());
    for (const auto& [k, v] : *command.env) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int e = command.search_path
                    ? ::posix_spawnp(&pid, program.c_str(), &fa.fa, &attr.a, argv.data(), env)
                    : ::posix_spawn(&pid, program.c_str(), &fa.fa, &attr.a, argv.data(), env);
  if (e != 0) return err(os_error_text(e));
  return ChildProcess(pid, command.own_process_group);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return err(os_error_text(ECHILD));
  int st = 0;
  const pid_t r = waitpid_retry(pid_, &st, WNOHANG);
  if (r < 0) return err(os_error_text(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = ExitStatus::from_wait_status(st);
  return status_;
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return err(os_error_text(ECHILD));
  int st = 0;
  if (waitpid_retry(pid_, &st, 0) < 0) return err(os_error_text(errno));
  status_ = ExitStatus::from_wait_status(st);
  return *status_;
}

void ChildProcess::signal(int signo) const {
  if (status_ || pid_ <= 0) return;
  // The group first: the child itself is in it unless it moved out, and then
  // the direct kill below still reaches it.
  if (own_group_) ::kill(-pid_, signo);
  ::kill(pid_, signo);
}

// Declared in base/tool.hpp; it lives here for the spawn helpers above.
std::optional<std::string> tool_output(const std::string& name, const std::vector<std::string>& args) {
  if (any_nul(name, args, nullptr)) return std::nullopt;
  UniqueFd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return std::nullopt;

  FileActions fa;
  if (fa.init_error) return std::nullopt;
  if (posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0) ||
      posix_spawn_file_actions_adddup2(&fa.fa, out_w.get(), 1) ||
      posix_spawn_file_actions_adddup2(&fa.fa, err_w.get(), 2)) {
    return std::nullopt;
  }
  SpawnAttr attr;
  if (attr.init_error) return std::nullopt;
  short flags = 0;
  if (keep_only_standard_streams(fa.fa, flags) || reset_signals(attr, flags) ||
      posix_spawnattr_setflags(&attr.a, flags)) {
    return std::nullopt;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (::posix_spawnp(&pid, name.c_str(), &fa.fa, &attr.a, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  out_w.reset();
  err_w.reset();

  // Both pipes are drained together so a tool that writes much to stderr
  // cannot stall on a full pipe while we wait on stdout.
  std::string out;
  char buf[4096];
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        if (i == 0) out.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  out_r.reset();
  err_r.reset();
  int st = 0;
  waitpid_retry(pid, &st, 0);
  return out;
}

}  // namespace tw
