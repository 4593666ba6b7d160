// What the drills' HTTP helpers share: the real server's socket options, and
// a life that ends promptly and cleanly on SIGTERM, SIGINT or SIGHUP.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include <httplib.h>

namespace drill {

// Blocks the stop signals in the calling thread and returns them. Call it
// before any other thread exists (httplib's pool included), so that every
// thread inherits the mask and only serve_until_stopped's waiter takes them.
inline sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// As the real server: SO_REUSEADDR, so that a port whose last connections
// linger in TIME_WAIT can be bound (the application's own bind test counts
// it free), and not the library's SO_REUSEPORT, which would let two
// servers share a port.
inline void reuse_addr_only(httplib::Server& server) {
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

// Binds 127.0.0.1:port and serves until one of `stop` arrives. Returns the
// exit status: 0 after a stop, 1 (with a message naming `who`) when the
// port cannot be bound.
inline int serve_until_stopped(httplib::Server& server, int port, const sigset_t& stop, const char* who) {
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "%s: cannot bind 127.0.0.1:%d\n", who, port);
    return 1;
  }
  std::thread waiter([&] {
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    server.stop();
  });
  server.listen_after_bind();
  // listen ends only through stop(), so the waiter has already returned.
  waiter.join();
  return 0;
}

}  // namespace drill
