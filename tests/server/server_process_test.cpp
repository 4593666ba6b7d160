// The real tarnwick-server as the desktop program runs it: its command line,
// what it answers over loopback HTTP, and how it stops.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/server/server_harness.hpp"

namespace tw::server::testing {
namespace {

using std::chrono::milliseconds;

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// A started server, stopped by the test or killed when it goes out of scope.
struct Running {
  std::uint16_t port;
  Child child;
};

Running start_server(std::vector<std::string> extra = {}) {
  const std::uint16_t port = free_port();
  std::vector<std::string> argv = {server_path(), "--port", std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Running r{port, Child(argv)};
  EXPECT_TRUE(wait_listening(r.child, port)) << r.child.stderr_text();
  return r;
}

TEST(ServerCommandLine, RejectedArgumentsExitWithStatus2AndUsageBeforeListening) {
  const std::uint16_t port = free_port();
  const std::string p = std::to_string(port);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-c", "abc"},
      {"--port"},
      {"--port", "abc"},
      {"--port", "0"},
      {"--port", "65536"},
      {"--port", "-5"},
      {"--port", p, "--port", p},
      {"--port", p, "-c"},
      {"--port", p, "-c", "a", "-c", "b"},
      {"--port", p, "extra"},
      {"--port", p, "--bogus"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {server_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv);
    const auto status = child.wait_for(milliseconds(5000));
    ASSERT_TRUE(status.has_value()) << ::testing::PrintToString(args) << " kept running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2)
        << ::testing::PrintToString(args) << ": " << exit_text(*status);
    EXPECT_NE(child.stderr_text().find("usage: "), std::string::npos) << ::testing::PrintToString(args);
    EXPECT_FALSE(can_connect("127.0.0.1", port)) << ::testing::PrintToString(args);
  }
}

TEST(ServerCommandLine, KeepsItsProcessTitle) {
  auto s = start_server({"-c", "Aldric the Bold"});
  Child ps({"/bin/ps", "-o", "args=", "-p", std::to_string(s.child.pid())});
  const auto status = ps.wait_for(milliseconds(5000));
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ps.stderr_text();
  EXPECT_EQ(ps.stdout_text(), server_path() + " --port " + std::to_string(s.port) + " -c Aldric the Bold\n");
}

TEST(ServerPages, UiServerServesTheLauncherWithSafeHeaders) {
  auto s = start_server();
  auto a = http_get(s.port, "127.0.0.1:" + std::to_string(s.port));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(a->headers["cache-control"], "no-store");
  EXPECT_EQ(a->headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(a->headers["referrer-policy"], "no-referrer");
  // The launcher frames session pages from another origin.
  EXPECT_EQ(a->headers.count("x-frame-options"), 0u);
  EXPECT_NE(a->body.find("Session launcher"), std::string::npos);
  EXPECT_NE(a->body.find("data-port=\"" + std::to_string(s.port) + "\""), std::string::npos);

  auto health = http_get(s.port, "localhost:" + std::to_string(s.port), "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
  EXPECT_EQ(health->headers["content-type"], "text/plain; charset=utf-8");

  auto missing = http_get(s.port, "localhost:" + std::to_string(s.port), "/nothing-here");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->headers["cache-control"], "no-store");
}

TEST(ServerPages, SessionServerShowsTheEscapedCharacterAndNoLauncher) {
  const struct {
    std::string character, shown;
  } cases[] = {
      {"Aldric", ">Aldric<"},
      {"<script>alert(1)</script>", ">&lt;script&gt;alert(1)&lt;/script&gt;<"},
      {"", "class=\"empty\"></div>"},
  };
  for (const auto& c : cases) {
    auto s = start_server({"-c", c.character});
    auto a = http_get(s.port, "localhost:" + std::to_string(s.port));
    ASSERT_TRUE(a.has_value()) << c.character;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(a->body.find(c.shown), std::string::npos) << c.character;
    EXPECT_EQ(a->body.find("<script>"), std::string::npos) << c.character;
    EXPECT_EQ(a->body.find("Session launcher"), std::string::npos) << c.character;
    EXPECT_NE(a->body.find("http://localhost:" + std::to_string(s.port)), std::string::npos);
  }
}

TEST(ServerHostCheck, AnswersOnlyItsOwnLoopbackNames) {
  auto s = start_server();
  const std::string p = std::to_string(s.port);
  const std::string other = std::to_string(s.port == 65535 ? s.port - 1 : s.port + 1);
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nConnection: close\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\nConnection: close\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: LOCALHOST:" + p + "\r\nConnection: close\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: evil.example:" + p + "\r\nConnection: close\r\n\r\n", 421},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + other + "\r\nConnection: close\r\n\r\n", 421},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 421},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 421},
      {"GET / HTTP/1.0\r\n\r\n", 421},
      {"GET /health HTTP/1.1\r\nHost: evil.example:" + p + "\r\nConnection: close\r\n\r\n", 421},
      {"GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\nHost: evil.example:" + p + "\r\nConnection: close\r\n\r\n", 421},
      {"GET / HTTP/1.1\r\nHost: evil.example:" + p + "\r\nHost: localhost:" + p + "\r\nConnection: close\r\n\r\n", 421},
  };
  for (const auto& c : cases) {
    const auto a = raw_http(s.port, c.request);
    ASSERT_TRUE(a.has_value()) << c.request;
    EXPECT_EQ(a->status, c.status) << c.request;
    if (c.status != 200) {
      EXPECT_EQ(a->body.find("<html"), std::string::npos) << c.request;
      EXPECT_NE(a->body.find("answers only to 127.0.0.1:" + p), std::string::npos) << c.request;
    }
  }
}

TEST(ServerListening, BindsBothLoopbackAddressesOnlyAndExclusively) {
  auto s = start_server();
  // A browser resolves "localhost" to either address.
  EXPECT_TRUE(can_connect("127.0.0.1", s.port));
  EXPECT_TRUE(can_connect("::1", s.port));
  // Any other address of this host: a wildcard listener would accept these.
  EXPECT_FALSE(can_connect("127.0.0.2", s.port));

  Child second({server_path(), "--port", std::to_string(s.port), "-c", "x"});
  const auto status = second.wait_for(milliseconds(5000));
  ASSERT_TRUE(status.has_value()) << "a second server shares the port";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << exit_text(*status);
  EXPECT_NE(second.stderr_text().find("cannot listen on 127.0.0.1:" + std::to_string(s.port)), std::string::npos)
      << second.stderr_text();
  EXPECT_TRUE(s.child.running());
}

// Someone else on [::1] at our port would receive everything a browser sends
// to localhost there; the server refuses to start rather than share.
TEST(ServerListening, PortTakenOnIpv6LoopbackOnlyExitsWithTheCannotListenStatus) {
  const std::uint16_t port = free_port();
  const int foreign = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(foreign, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(foreign, 4), 0);

  Child server({server_path(), "--port", std::to_string(port)});
  const auto status = server.wait_for(milliseconds(5000));
  ::close(foreign);
  ASSERT_TRUE(status.has_value()) << "the server started beside a foreign listener on [::1]";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << exit_text(*status);
  EXPECT_EQ(server.stderr_text(), server_path() + ": cannot listen on [::1]:" + std::to_string(port) +
                                      ": Address already in use\n");
  EXPECT_FALSE(can_connect("127.0.0.1", port)) << "its 127.0.0.1 listener went with it";
}

TEST(ServerStop, StopSignalsEndItPromptlyWithStatusZeroEvenWithAnOpenConnection) {
  for (int sig : {SIGTERM, SIGINT}) {
    for (bool hold_connection : {false, true}) {
      auto s = start_server();
      // A browser keeps its connection open after a page load.
      std::optional<HttpAnswer> held;
      int fd = -1;
      if (hold_connection) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(s.port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        const std::string req = "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(s.port) + "\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        char buf[512];
        ASSERT_GT(::recv(fd, buf, sizeof(buf), 0), 0);
      }
      s.child.signal(sig);
      // The desktop program kills a server that is still there after 2 s.
      const auto status = s.child.wait_for(milliseconds(2000));
      if (fd >= 0) ::close(fd);
      ASSERT_TRUE(status.has_value()) << "signal " << sig << (hold_connection ? " with" : " without")
                                      << " an open connection: still running after 2 s";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << exit_text(*status);
      EXPECT_FALSE(can_connect("127.0.0.1", s.port));
    }
  }
}

TEST(ServerStop, AStopSignalDuringStartUpStillEndsItWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    Child child({server_path(), "--port", std::to_string(free_port())});
    child.signal(sig);
    const auto status = child.wait_for(milliseconds(2000));
    ASSERT_TRUE(status.has_value()) << "signal " << sig << ": still running after 2 s";
    // Either the default action (before the signals are taken over) or a clean stop.
    EXPECT_TRUE((WIFEXITED(*status) && WEXITSTATUS(*status) == 0) || (WIFSIGNALED(*status) && WTERMSIG(*status) == sig))
        << exit_text(*status);
  }
}

}  // namespace
}  // namespace tw::server::testing
