/*
 * Serves the hand-over socket on a thread of its own. start() binds the listener and starts
 * Shared::run, which loops on poll over a wake pipe, the listener and each client, moving clients
 * from Reading to Waiting (request parsed) to Presenting (passed to the Present callback). The
 * public methods only change the phase, the reason and the Present callback in Shared under its
 * mutex, then write a byte to the wake pipe; Done callbacks push their outcome into `finished` the
 * same way. Each pass of the loop copies that state under the lock and then works on sockets
 * without it.
 */
#include "app/handover_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/handover_protocol.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;  // the sockets carry SO_NOSIGPIPE instead
#endif

// Close-on-exec and non-blocking from the start where the system allows it,
// so no child started meanwhile on another thread inherits the descriptor.
[[maybe_unused]] bool make_private(int fd) {
  const int fd_flags = ::fcntl(fd, F_GETFD);
  const int fl_flags = ::fcntl(fd, F_GETFL);
  if (fd_flags < 0 || fl_flags < 0) return false;
  if (::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) return false;
  if (::fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) != 0) return false;
#ifdef SO_NOSIGPIPE
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return true;
}

int new_socket() {
#ifdef SOCK_CLOEXEC
  // Where SOCK_CLOEXEC exists the flags come with the socket itself; elsewhere make_private adds
  // them afterwards.
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0 && !make_private(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
#endif
}

int accept_private(int listener) {
  int fd;
  do {
#ifdef SOCK_CLOEXEC
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0 && !make_private(fd)) {
      ::close(fd);
      fd = -1;
      // A descriptor that cannot be made private is reported as EMFILE, which makes the listener
      // rest like any other failed accept.
      errno = EMFILE;
    }
#endif
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool make_wake_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
#else
  if (::pipe(fds) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (!make_private(fds[0]) || !make_private(fds[1])) return false;
#endif
  return true;
}

enum class Phase { Starting, Ready, Failed, Closing };

struct Client {
  UniqueFd fd;
  // Reading until a full request line arrives, Waiting while held for the window, Presenting once
  // passed to Present under `id`.
  enum class State { Reading, Waiting, Presenting } state = State::Reading;
  std::string buffer;
  Clock::time_point deadline;  // for Reading only
  std::string token;
  std::uint64_t id = 0;  // for Presenting
};

}  // namespace

struct HandoverServer::Shared {
  HandoverLimits limits;
  std::mutex mu;
  std::condition_variable flushed_cv;
  Phase phase = Phase::Starting;
  std::string reason;  // for Failed and Closing
  Present present;
  std::vector<std::pair<std::uint64_t, Status>> finished;
  // Set by the server's thread after a pass in the Failed phase; start_failed waits for it.
  bool flushed = false;
  bool stop = false;
  UniqueFd wake_read, wake_write;
  UniqueFd listener;
  std::thread thread;

  void wake() {
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing more is needed then.
    ssize_t n;
    do {
      // The pipe is non-blocking, so a full pipe makes this fail with EAGAIN instead of blocking
      // the caller.
      n = ::write(wake_write.get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
  }

  void run(const std::weak_ptr<Shared>& self);
};

namespace {

void answer(Client& c, const Status& outcome) {
  const std::string line = encode_answer(outcome);
  ssize_t n;
  do {
    n = ::send(c.fd.get(), line.data(), line.size(), kSendFlags);
  } while (n < 0 && errno == EINTR);
  // Whatever happened, this client is done: the answer fits an empty socket
  // buffer, and a peer that went away has nothing more to hear.
  c.fd.reset();
}

// Reads what a Reading client sent; false when it is to be dropped.
bool read_request(Client& c) {
  char buf[kMaxRequestBytes];
  // While Reading, the buffer stays below kMaxRequestBytes, so room is never zero; after 300
  // bytes, at most 212 more are read.
  const std::size_t room = kMaxRequestBytes - c.buffer.size();
  ssize_t n;
  do {
    n = ::recv(c.fd.get(), buf, room, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return false;
  c.buffer.append(buf, static_cast<std::size_t>(n));
  const auto newline = c.buffer.find('\n');
  if (newline == std::string::npos) {
    // A 512-byte buffer without a newline is over the limit and is answered with a failure.
    if (c.buffer.size() < kMaxRequestBytes) return true;
    answer(c, err("the request could not be understood"));
    return false;
  }
  auto token = parse_request(std::string_view(c.buffer).substr(0, newline));
  if (!token) {
    answer(c, err("the request could not be understood"));
    return false;
  }
  c.token = std::move(*token);
  c.buffer.clear();
  c.state = Client::State::Waiting;
  return true;
}

// A client that speaks again after its request, or hangs up, is dropped.
bool still_listening(Client& c) {
  char byte;
  ssize_t n;
  do {
    n = ::recv(c.fd.get(), &byte, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  // Only "nothing to read" keeps the client: a byte (n is 1), an end of stream (n is 0) or any
  // other error drops it.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

void HandoverServer::Shared::run(const std::weak_ptr<Shared>& self) {
  std::list<Client> clients;
  std::uint64_t next_id = 1;
  std::vector<pollfd> fds;
  // After a failed accept (out of descriptors, say) the listener stays
  // readable; it rests a while instead of spinning.
  std::optional<Clock::time_point> listener_rests_until;
  for (;;) {
    // Wait for a wake-up, a connection, client bytes or a client's deadline.
    if (listener_rests_until && Clock::now() >= *listener_rests_until) listener_rests_until.reset();
    fds.clear();
    fds.push_back({wake_read.get(), POLLIN, 0});
    fds.push_back({listener.get(), static_cast<short>(listener_rests_until ? 0 : POLLIN), 0});
    // The poll timeout is the nearest Reading deadline or the end of the listener's rest; with
    // neither, poll waits with no limit for a wake-up or a socket event.
    std::optional<Clock::time_point> nearest = listener_rests_until;
    for (const Client& c : clients) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      if (c.state == Client::State::Reading && (!nearest || c.deadline < *nearest)) nearest = c.deadline;
    }
    int timeout = -1;
    if (nearest) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      // Nothing sensible is left to do; requests then go unanswered and
      // the other start reports that.
      return;
    }

    if (ready > 0 && (fds[0].revents & POLLIN)) {
      char drain[64];
      while (::read(wake_read.get(), drain, sizeof drain) > 0) {
      }
    }

    Phase now_phase;
    std::string now_reason;
    Present now_present;
    std::vector<std::pair<std::uint64_t, Status>> now_finished;
    {
      std::lock_guard lock(mu);
      if (stop) return;
      now_phase = phase;
      now_reason = reason;
      now_present = present;
      now_finished.swap(finished);
    }

    // Client bytes (indices follow the list's order from the top).
    if (ready > 0) {
      // Index 0 is the wake pipe and 1 the listener; clients start at 2 in list order, and they
      // are read before new ones are accepted so that the indices still match this poll.
      std::size_t i = 2;
      for (Client& c : clients) {
        const short revents = fds[i++].revents;
        if (revents == 0) continue;
        if (c.state == Client::State::Reading) {
          if (!read_request(c)) c.fd.reset();
        } else if (!still_listening(c)) {
          c.fd.reset();
        }
      }
      if (fds[1].revents & POLLIN) {
        for (;;) {
          const int fd = accept_private(listener.get());
          if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
              listener_rests_until = Clock::now() + std::chrono::milliseconds(200);
            break;
          }
          UniqueFd accepted(fd);
          std::size_t live = 0;
          // Counts only clients still open on this pass, since closed ones are removed later in
          // the pass.
          for (const Client& c : clients) live += c.fd.valid() ? 1 : 0;
          if (live >= limits.max_clients) continue;  // closed unanswered
          Client c;
          c.fd = std::move(accepted);
          c.deadline = Clock::now() + limits.request_wait;
          clients.push_back(std::move(c));
        }
      }
    }

    const auto now = Clock::now();
    for (Client& c : clients) {
      if (c.fd.valid() && c.state == Client::State::Reading && c.deadline <= now) c.fd.reset();
    }

    // Outcomes of presentations that came back.
    for (auto& [id, outcome] : now_finished) {
      for (Client& c : clients) {
        // A client dropped or answered since its presentation began finds no match here, and its
        // outcome is discarded.
        if (c.fd.valid() && c.state == Client::State::Presenting && c.id == id) answer(c, outcome);
      }
    }

    for (Client& c : clients) {
      if (!c.fd.valid()) continue;
      const bool held = c.state == Client::State::Waiting;
      const bool passed_on = c.state == Client::State::Presenting;
      if (now_phase == Phase::Ready && held && now_present) {
        c.state = Client::State::Presenting;
        c.id = next_id++;
        // The callback finds its client again only by id; ids start at 1 and are not reused within
        // a run.
        now_present(c.token, [weak = self, id = c.id](Status outcome) {
          auto shared = weak.lock();
          if (!shared) return;
          {
            std::lock_guard lock(shared->mu);
            shared->finished.emplace_back(id, std::move(outcome));
          }
          shared->wake();
        });
      } else if ((now_phase == Phase::Failed && held) || (now_phase == Phase::Closing && (held || passed_on))) {
        answer(c, err(now_reason));
      }
    }
    clients.remove_if([](const Client& c) { return !c.fd.valid(); });

    // This pass has answered every held client, so start_failed may stop waiting; a request
    // completed later is answered on a later pass.
    if (now_phase == Phase::Failed) {
      std::lock_guard lock(mu);
      flushed = true;
      flushed_cv.notify_all();
    }
  }
}

Result<std::unique_ptr<HandoverServer>> HandoverServer::start(const RuntimeFolder& folder, HandoverLimits limits) {
  const std::string path = (folder.path / kHandoverSocketName).string();
  const std::string prefix = "Cannot listen for later starts at " + path + ": ";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return err(prefix + "the path is too long for a local socket");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  auto shared = std::make_shared<Shared>();
  shared->limits = limits;
  if (!make_wake_pipe(shared->wake_read, shared->wake_write)) return err(prefix + os_error_text(errno));

  // Only the lock's holder gets here, so a socket in the way belongs to a
  // run that has ended.
  if (::unlinkat(folder.dir.get(), kHandoverSocketName, 0) != 0 && errno != ENOENT)
    return err(prefix + os_error_text(errno));
  shared->listener.reset(new_socket());
  if (!shared->listener.valid()) return err(prefix + os_error_text(errno));
  if (::bind(shared->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return err(prefix + os_error_text(errno));
  // With a backlog of 16, when it is full a connecting start gets ECONNREFUSED or EAGAIN, which
  // the client side retries as not yet listening.
  if (::listen(shared->listener.get(), 16) != 0) return err(prefix + os_error_text(errno));

  std::weak_ptr<Shared> weak = shared;
  // The thread uses a raw pointer because the destructor joins it before shared_ is released, so
  // Shared outlives run; the weak copy is only for the Done callbacks.
  shared->thread = std::thread([raw = shared.get(), weak] { raw->run(weak); });
  return std::make_unique<HandoverServer>(Key(), std::move(shared));
}

HandoverServer::HandoverServer(Key, std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

HandoverServer::~HandoverServer() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->wake();
  if (shared_->thread.joinable()) shared_->thread.join();
}

void HandoverServer::window_ready(Present present) {
  {
    std::lock_guard lock(shared_->mu);
    // Ignored once the phase has left Starting, so a window that appears after a failure or during
    // closing is never presented.
    if (shared_->phase != Phase::Starting) return;
    shared_->phase = Phase::Ready;
    shared_->present = std::move(present);
  }
  shared_->wake();
}

void HandoverServer::start_failed(const std::string& message) {
  std::unique_lock lock(shared_->mu);
  if (shared_->phase != Phase::Starting) return;
  shared_->phase = Phase::Failed;
  shared_->reason = "its start-up failed: " + message;
  shared_->flushed = false;
  // The lock is released for the wake and then taken again; wait_for releases it while waiting so
  // the server's thread can set flushed.
  lock.unlock();
  shared_->wake();
  lock.lock();
  shared_->flushed_cv.wait_for(lock, shared_->limits.failure_flush, [&] { return shared_->flushed; });
}

void HandoverServer::closing() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->phase == Phase::Failed || shared_->phase == Phase::Closing) return;
    shared_->phase = Phase::Closing;
    shared_->reason = "it is quitting";
    // Dropping Present means no held client is passed on after this; a Ready server moved to
    // Closing answers its held and Presenting clients with the reason.
    shared_->present = nullptr;
  }
  shared_->wake();
}

}  // namespace tw
