// Runs a program to completion with an argument list (no shell) and captures
// its standard output and error. For tests only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tw::testing {

// A program that could not be executed still gets a status here, 127, from the child's _exit.
struct RunResult {
  int status = -1;  // exit status; -1 when it could not be started or was killed
  std::string out;
  std::string err;
};

// Move-only owner of one descriptor, with -1 meaning none: reset closes it, release hands it over
// without closing, and the destructor resets.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

inline RunResult run(const std::vector<std::string>& argv) {
  RunResult r;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; dup2 copies onto 1 and 2 do not
  // carry the flag, so those two survive exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  std::vector<char*> args;
  // The pointers point into argv's strings, so argv must outlive the exec; execvp needs the
  // trailing nullptr.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    ::dup2(out_w.get(), 1);
    ::dup2(err_w.get(), 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent closes its write ends, or read would never see end of file while the parent held
  // them.
  out_w.reset();
  err_w.reset();

  // Polling both pipes together keeps a child that fills one pipe from stalling while the other
  // pipe is read.
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // poll ignores a negative fd, so a stream at end of file or in error drops out of the
        // loop.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return r;
  }
  // A child ended by a signal reports -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace tw::testing
