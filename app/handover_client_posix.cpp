/*
 * Connects to the running instance's local socket, sends one request line and reads one answer
 * line, all on a non-blocking socket bounded by a single deadline. connect_to retries with a fresh
 * socket every 50 ms while the instance is not yet listening, but only until the shorter connect
 * window. The send and receive loops wait with poll against the overall deadline and turn each
 * failure into one of the one-line reasons the header lists.
 */
#include "app/handover_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app/handover_protocol.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Rounded up so that a wait of 0.4 ms polls for 1 ms rather than returning at once; clamped to 60
// s, so longer waits simply loop in wait_for until the deadline.
int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` on `fd` until `deadline`; false on timeout.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, millis_until(deadline));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // the next call reports the error
    // An interrupted poll, or one that woke before the deadline, polls again with the time that is
    // left.
    if (Clock::now() >= deadline) return false;
  }
}

UniqueFd new_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return UniqueFd();
  UniqueFd owned(fd);
  const int fl = ::fcntl(fd, F_GETFL);
  // The descriptor is owned before the flags are changed, so a failing fcntl closes it on return.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
    return UniqueFd();
#ifdef SO_NOSIGPIPE
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return owned;
}

// Errors that mean the instance is not listening yet (or its backlog is
// full): it took the lock a moment ago and is about to.
bool not_listening_yet(int e) { return e == ENOENT || e == ECONNREFUSED || e == EAGAIN; }

Result<UniqueFd> connect_to(const std::filesystem::path& socket, Clock::time_point give_up,
                            Clock::time_point deadline) {
  const std::string path = socket.string();
  const std::string prefix = "cannot reach it at " + path + ": ";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy below needs room for the terminating NUL, so a path that fills sun_path exactly is
  // refused too.
  if (path.size() >= sizeof addr.sun_path) return err(prefix + "the path is too long for a local socket");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  for (;;) {
    UniqueFd fd = new_socket();
    if (!fd.valid()) return err(prefix + os_error_text(errno));
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int e = rc == 0 ? 0 : errno;
    // A non-blocking connect that is still going, or was interrupted, finishes later; writability
    // then marks its end and SO_ERROR holds its result.
    if (e == EINPROGRESS || e == EINTR) {
      if (!wait_for(fd.get(), POLLOUT, deadline)) return err(prefix + "the connection was not completed in time");
      socklen_t len = sizeof e;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    }
    if (e == 0) return fd;
    // Any other error, or a missing or refusing socket past give_up, is final; with 65 s and 5 s
    // the retries stop about 5 s after start.
    if (!not_listening_yet(e) || Clock::now() >= give_up) return err(prefix + os_error_text(e));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Status ask_running_instance(const std::filesystem::path& socket, const std::string& token,
                            std::chrono::milliseconds wait, std::chrono::milliseconds connect_wait) {
  const auto start = Clock::now();
  const auto deadline = start + wait;
  const auto no_answer = [&] {
    return err("no answer within " + std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) +
               " seconds");
  };
  auto connected = connect_to(socket, start + std::min(wait, connect_wait), deadline);
  if (!connected) return std::move(connected).take_error();
  const int fd = connected->get();

  // An invalid token is sent as no token, so encode_request only ever receives a valid one.
  const std::string request = encode_request(valid_token(token) ? token : std::string());
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, kSendFlags);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) return no_answer();
    } else if (n < 0 && errno == EPIPE) {
      return err("it closed the connection without answering");
    } else {
      return err("cannot ask it: " + os_error_text(errno));
    }
  }

  std::string answer;
  for (;;) {
    const auto newline = answer.find('\n');
    if (newline != std::string::npos) return parse_answer(std::string_view(answer).substr(0, newline));
    // Each receive is capped at what is left of kMaxAnswerBytes, so the buffer never exceeds it; a
    // full buffer without a newline is an unclear answer.
    if (answer.size() >= kMaxAnswerBytes) return err(kUnclearAnswer);
    if (!wait_for(fd, POLLIN, deadline)) return no_answer();
    char buf[kMaxAnswerBytes];
    const ssize_t n = ::recv(fd, buf, kMaxAnswerBytes - answer.size(), 0);
    if (n == 0) return err("it closed the connection without answering");
    if (n < 0) {
      // A spurious wake-up or an interruption goes back to the top, where wait_for applies the
      // same deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (errno == ECONNRESET) return err("it closed the connection without answering");
      return err("cannot hear it: " + os_error_text(errno));
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace tw
