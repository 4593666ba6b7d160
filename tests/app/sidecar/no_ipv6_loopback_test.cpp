// A host without an IPv6 loopback: the free-port test, the real server and
// its readiness work on 127.0.0.1 alone. The host is made in a network
// namespace of its own (`unshare -n`), never by changing the shared one: the
// test runs itself again inside, where the loopback device is brought up
// and IPv6 switched off on it. The namespace's ports are its own, so this
// needs no lock on the port range.
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/app/sidecar/support.hpp"
#include "tests/support/process.hpp"
#include "app/wait_for_server.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;

constexpr const char* kInside = "TW_TEST_INSIDE_NETNS";
constexpr const char* kServerVar = "TW_TEST_NETNS_SERVER";

// What brings a fresh namespace to the state under test. Errors name the step.
Status set_up_namespace() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return err(std::string("socket: ") + std::strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  const int e = errno;
  ::close(s);
  if (!up) return err(std::string("bringing lo up: ") + std::strerror(e));
  // A kernel without IPv6 has no such file, and no IPv6 loopback either.
  if (!fs::exists("/proc/sys/net/ipv6")) return {};
  const auto sysctl = ts::run({"sysctl", "-qw", "net.ipv6.conf.lo.disable_ipv6=1"});
  if (sysctl.exit_code != 0) return err("sysctl: " + sysctl.err);
  return {};
}

void run_inside() {
  const Status set_up = set_up_namespace();
  ASSERT_TRUE(set_up.ok()) << set_up.error();
  const ListenTry v6 = try_listen(Loopback::kIpv6, kFirstPort);
  ASSERT_EQ(v6.outcome, ListenTry::kNoAddress) << "::1 still there: errno " << v6.error;
  EXPECT_TRUE(loopback_can_listen(kFirstPort));

  PoisonMutex<SidecarManager> sidecar(SidecarManager(ServerLaunch{std::getenv(kServerVar), {}}));
  Result<Port> port = err("not run");
  ::testing::internal::CaptureStderr();
  port = sidecar.lock()->spawn(std::nullopt);
  const Status ready = port.ok() ? wait_for_server(*port, sidecar, std::chrono::seconds(10)) : Status{};
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(*port, kFirstPort);
  ASSERT_TRUE(ready.ok()) << ready.error() << "\n" << said;
  EXPECT_EQ(said, "");

  httplib::Client client("127.0.0.1", kFirstPort);
  const auto answer = client.Get("/", httplib::Headers{{"Host", "localhost:8100"}});
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(sidecar.lock()->exited(kFirstPort), std::nullopt) << "the server gave up without ::1";
}

// The unshare command that gives a namespace here, or none where it is not
// permitted (no privilege for a network or a user namespace).
std::optional<std::vector<std::string>> unshare_command() {
  for (std::vector<std::string> cmd : {std::vector<std::string>{"unshare", "-n"},
                                       std::vector<std::string>{"unshare", "-r", "-n"}}) {
    auto probe = cmd;
    probe.push_back("true");
    if (ts::run(probe).exit_code == 0) return cmd;
  }
  return std::nullopt;
}

TEST(NoIpv6Loopback, SpawnAndTheServerWorkOn127Alone) {
  if (std::getenv(kInside) != nullptr) return run_inside();

  const auto unshare = unshare_command();
  if (!unshare) GTEST_SKIP() << "a network namespace cannot be made here (unshare -n and unshare -r -n refused)";
  // A copy of the server, so that whatever the inner run leaves behind can be
  // found by its path and stopped.
  test::TempDir dir;
  const fs::path server = dir / kServerName;
  fs::copy_file(TW_REAL_SERVER, server);
  fs::permissions(server, fs::perms::owner_all);

  auto argv = *unshare;
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=NoIpv6Loopback.SpawnAndTheServerWorkOn127Alone");
  ts::RunOptions options;
  options.env = {{kInside, "1"}, {kServerVar, server.string()}};
  options.timeout = std::chrono::seconds(60);
  const auto inner = ts::run(argv, options);
  ts::kill_processes_under(dir.path());
  EXPECT_EQ(inner.exit_code, 0) << inner.out << inner.err;
  EXPECT_NE(inner.out.find("[  PASSED  ] 1 test"), std::string::npos) << inner.out;
}

}  // namespace
}  // namespace tw
