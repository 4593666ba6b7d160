// One instance per account, below the application: the runtime folder's
// checks, the lock, the hand-over lines, and the hand-over server against
// real local sockets and clients that misbehave. No window, no port range.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/handover_client.hpp"
#include "app/handover_protocol.hpp"
#include "app/handover_server.hpp"
#include "app/instance_lock.hpp"
#include "app/runtime_folder.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tw::test_support::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Each case pairs an XDG_RUNTIME_DIR value with uid 1000. Only a non-empty absolute value is used,
// with "tarnwick" appended. An unset, empty or relative value falls back to /tmp/tarnwick-{uid},
// so "run/user/1000" gives /tmp/tarnwick-1000.
TEST(RuntimeFolderPath, XdgRuntimeDirWhenAbsoluteElseTmpByUid) {
  struct Case {
    std::optional<std::string> xdg;
    const char* want;
  };
  const Case cases[] = {
      {"/run/user/1000", "/run/user/1000/tarnwick"},
      {std::nullopt, "/tmp/tarnwick-1000"},
      {"", "/tmp/tarnwick-1000"},
      {"run/user/1000", "/tmp/tarnwick-1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::runtime_folder_path(c.xdg, 1000), fs::path(c.want)) << c.xdg.value_or("(unset)");
}

// What open_runtime_folder refuses, and that it leaves such a folder alone.
// (A symbolic link and another account's folder are refused by the real
// program in the single-instance tests.)
TEST(RuntimeFolder, RefusesWhatOthersCouldReach) {
  // A plain file sits at the folder's path, so it is refused as not a folder.
  TempDir tmp("tw-runtime");
  const fs::path file = tmp / "file";
  std::ofstream(file) << "x";
  auto r = tw::open_runtime_folder(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot use Tarnwick's runtime folder " + file.string() + ": it is not a folder");

  const fs::path open = tmp / "open";
  // mkdir's mode is masked by the umask, so chmod afterwards is what gives the group bits. The
  // expected message quotes both the mode found and the one required.
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0770), 0);
  r = tw::open_runtime_folder(open);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot use Tarnwick's runtime folder " + open.string() +
                           ": it is open to other accounts (mode 0770); only its owner may have access (mode 0700)");
  // Refusing the folder must not create anything inside it.
  EXPECT_TRUE(fs::is_empty(open));

  // Its parent is not made: that is the login session's business.
  const fs::path orphan = tmp / "no-session" / "tarnwick";
  // The parent is missing here, so the error carries the system's text in the "(os error N)" form.
  r = tw::open_runtime_folder(orphan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot use Tarnwick's runtime folder " + orphan.string() +
                           ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(tmp / "no-session"));
}

TEST(RuntimeFolder, MissingFolderIsMadePrivate) {
  TempDir tmp("tw-runtime");
  const fs::path path = tmp / "tarnwick";
  // With a 0777 umask, a plain mkdir would produce mode 0000, so passing requires the mode to be
  // set explicitly. The old mask is restored right after the call so the rest of the process is
  // unaffected.
  const mode_t old_mask = ::umask(0777);  // nor may a careless umask take the owner's bits
  auto r = tw::open_runtime_folder(path);
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masking with 07777 keeps the setuid, setgid and sticky bits too, so any of them would also
  // fail the check.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The folder's descriptor must be close-on-exec so that processes started later do not inherit
  // it.
  EXPECT_GE(::fcntl(r->dir.get(), F_GETFD) & FD_CLOEXEC, 1);
}

TEST(InstanceLock, OneHolderAtATimeAndFreeOnceItIsGone) {
  TempDir tmp("tw-lock");
  auto folder = tw::open_runtime_folder(tmp / "tarnwick");
  ASSERT_TRUE(folder) << folder.error();

  // The outer result fails only when the lock file cannot be used. The inner optional is engaged
  // when this call got the lock and empty when someone else holds it.
  auto first = tw::InstanceLock::try_acquire(*folder);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  // Another open of the file is what another process would have.
  auto second = tw::InstanceLock::try_acquire(*folder);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value());

  // Dropping the first holder releases the lock, so the third attempt gets it.
  first->reset();
  auto third = tw::InstanceLock::try_acquire(*folder);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->has_value());
}

TEST(InstanceLock, RefusesALinkInPlaceOfTheLockFile) {
  TempDir tmp("tw-lock");
  auto folder = tw::open_runtime_folder(tmp / "tarnwick");
  ASSERT_TRUE(folder);
  const fs::path target = tmp / "elsewhere";
  std::ofstream(target) << "keep";
  // The symbolic link stands at the lock file's name. The expected text is the system's ELOOP
  // message.
  fs::create_symlink(target, folder->path / tw::kInstanceLockName);
  auto r = tw::InstanceLock::try_acquire(*folder);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Too many levels of symbolic links"), std::string::npos) << r.error();
}

TEST(HandoverLines, RequestsAndAnswersAreParsedStrictly) {
  // An empty token gives the bare word. Otherwise one space and the token follow, and each request
  // ends in a newline.
  EXPECT_EQ(tw::encode_request(""), "present\n");
  EXPECT_EQ(tw::encode_request("abc_TIME42"), "present abc_TIME42\n");

  // Each line (without its newline) maps to the token parsed, and nullopt means rejected. A
  // trailing space, inner spaces, control bytes, other case or spelling, and a token longer than
  // kMaxTokenBytes are all refused; exactly kMaxTokenBytes is accepted.
  const std::map<std::string, std::optional<std::string>> requests = {
      {"present", ""},
      {"present abc_TIME42", "abc_TIME42"},
      {"present ", std::nullopt},
      {"present a b", std::nullopt},
      {"present \x1b[2J", std::nullopt},
      {"presentx", std::nullopt},
      {"PRESENT", std::nullopt},
      {"", std::nullopt},
      {"present " + std::string(tw::kMaxTokenBytes, 'a'), std::string(tw::kMaxTokenBytes, 'a')},
      {"present " + std::string(tw::kMaxTokenBytes + 1, 'a'), std::nullopt},
  };
  for (const auto& [line, want] : requests) EXPECT_EQ(tw::parse_request(line), want) << line;

  // Only "presented" succeeds, and "failed " plus a reason yields that reason. Anything else, a
  // bare "failed" included, yields kUnclearAnswer.
  EXPECT_TRUE(tw::parse_answer("presented"));
  EXPECT_EQ(tw::parse_answer("failed it is quitting").error(), "it is quitting");
  for (const char* bad : {"", "presented ", "failed", "failed ", "ok"})
    EXPECT_EQ(tw::parse_answer(bad).error(), tw::kUnclearAnswer) << bad;
  // A reason from elsewhere can neither break the line nor steer a terminal.
  EXPECT_EQ(tw::parse_answer("failed a\rb\x1b[31mc\xc2\x9b" "d\xff").error(), "a b [31mc d\xef\xbf\xbd");
  EXPECT_EQ(tw::encode_answer(tw::err("two\nlines")), "failed two lines\n");
}

TEST(HandoverLines, LongReasonsAreCutAtACharacterBoundary) {
  // "x" plus kMaxReasonBytes NULs is one byte over the limit, so the result must be cut to exactly
  // kMaxReasonBytes.
  const std::string reason = "x" + std::string(tw::kMaxReasonBytes, '\0');
  std::string accented;
  // After the one-byte "x", every character is two bytes. Any cut on a boundary therefore has odd
  // length, and an even length means half a character was kept.
  for (std::size_t i = 0; i < tw::kMaxReasonBytes; ++i) accented += "\xc3\xa9";
  const std::string cut = tw::one_line("x" + accented);
  EXPECT_LE(cut.size(), tw::kMaxReasonBytes);
  EXPECT_EQ(cut.size() % 2, 1u) << "a character was split";
  EXPECT_EQ(tw::one_line(reason).size(), tw::kMaxReasonBytes);
}

// An XDG token containing a space is not valid, so the startup ID is used instead. With nothing
// valid, the token is empty.
TEST(HandoverLines, TokenFromTheLauncherPrefersXdgActivation) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  };
  const Case cases[] = {
      {{{"XDG_ACTIVATION_TOKEN", "wl-1"}, {"DESKTOP_STARTUP_ID", "x11_TIME5"}}, "wl-1"},
      {{{"DESKTOP_STARTUP_ID", "x11_TIME5"}}, "x11_TIME5"},
      {{{"XDG_ACTIVATION_TOKEN", "has space"}, {"DESKTOP_STARTUP_ID", "x11_TIME5"}}, "x11_TIME5"},
      {{{"XDG_ACTIVATION_TOKEN", ""}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Stands in for the environment: names absent from the case's map read as unset.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(tw::activation_token(lookup), c.want);
  }
}

// A connected client socket that the test drives by hand.
tw::UniqueFd raw_client(const fs::path& socket) {
  // addr is zero-filled and strncpy copies at most size-1 bytes, so sun_path stays NUL-terminated.
  // A failed connect returns an empty UniqueFd that callers check with valid().
  tw::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return tw::UniqueFd();
  return fd;
}

// Everything the peer sends until it closes, or none when it stays open
// past `timeout`.
std::optional<std::string> read_to_close(int fd, std::chrono::milliseconds timeout) {
  // Each round polls with whatever time is left. A timeout or poll failure gives nullopt; recv
  // returning 0 or an error ends with what was read. So "" means the peer closed without sending
  // anything.
  std::string out;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Each test gets a fresh private runtime folder in its own temp directory. socket_ is where the
// server listens and clients connect.
class Handover : public testing::Test {
 protected:
  void SetUp() override {
    auto f = tw::open_runtime_folder(tmp_ / "tarnwick");
    ASSERT_TRUE(f) << f.error();
    folder_ = std::move(*f);
    socket_ = folder_.path / tw::kHandoverSocketName;
  }

  // The server listens but has no presenter yet, so requests wait until window_ready supplies one.
  void start(tw::HandoverLimits limits = {}) {
    auto s = tw::HandoverServer::start(folder_, limits);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }

  // A presenter that records the tokens and answers at once with `outcome`.
  tw::HandoverServer::Present presenter(tw::Status outcome = {}) {
    // The presenter may run on the server's side while the test thread reads tokens(), hence the
    // mutex. done is called before returning, so each request is answered at once.
    return [this, outcome](const std::string& token, tw::HandoverServer::Done done) {
      {
        std::lock_guard lock(mu_);
        tokens_.push_back(token);
      }
      done(outcome);
    };
  }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }

  // The client runs on its own thread, so the test can act on the server while a request waits.
  std::future<tw::Status> ask_async(const std::string& token, std::chrono::milliseconds wait = 20s) {
    return std::async(std::launch::async, [this, token, wait] { return tw::ask_running_instance(socket_, token, wait); });
  }

  TempDir tmp_{"tw-handover"};
  tw::RuntimeFolder folder_;
  fs::path socket_;
  std::unique_ptr<tw::HandoverServer> server_;
  std::mutex mu_;
  std::vector<std::string> tokens_;
};

// The socket below is bound and then closed when `stale` leaves scope. That leaves a socket file
// with no listener, over which start must still succeed.
TEST_F(Handover, RequestsWaitForTheWindowThenCarryTheirToken) {
  // A socket left by a run that ended is in the way and replaced.
  {
    tw::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  start();
  auto early = ask_async("early_TIME7");
  // With no presenter yet, the request is held rather than answered or refused.
  EXPECT_EQ(early.wait_for(700ms), std::future_status::timeout) << "answered before the window existed";

  // Supplying the presenter releases the held request, which then carries its token.
  server_->window_ready(presenter());
  ASSERT_EQ(early.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(early.get());
  EXPECT_TRUE(tw::ask_running_instance(socket_, "", 10s));
  // An invalid token is not passed on; the request still is.
  EXPECT_TRUE(tw::ask_running_instance(socket_, "bad token", 10s));
  // The invalid "bad token" reaches the presenter as an empty token.
  EXPECT_EQ(tokens(), (std::vector<std::string>{"early_TIME7", "", ""}));
}

TEST_F(Handover, ClientsThatMisbehaveHoldUpNobody) {
  // request_wait bounds how long a connected client may take to send its line. max_clients bounds
  // the connections held at once.
  tw::HandoverLimits limits;
  limits.request_wait = 1500ms;
  limits.max_clients = 4;
  start(limits);
  server_->window_ready(presenter());

  // silent sends nothing and half sends a line without its newline. Both occupy slots until
  // request_wait runs out.
  tw::UniqueFd silent = raw_client(socket_);
  tw::UniqueFd half = raw_client(socket_);
  ASSERT_TRUE(silent.valid() && half.valid());
  ASSERT_EQ(::send(half.get(), "pres", 4, MSG_NOSIGNAL), 4);

  // A request too long for any token, and junk.
  struct Bad {
    std::string bytes;
    const char* answer;
  };
  // Neither the 100000 bytes without a newline nor the junk lines parse, and each is answered with
  // the same failure line before the connection closes.
  const Bad bad[] = {
      {std::string(100'000, 'p'), "failed the request could not be understood\n"},
      {std::string("\0\xff\n", 3), "failed the request could not be understood\n"},
      {"hello\n", "failed the request could not be understood\n"},
  };
  for (const auto& b : bad) {
    // MSG_DONTWAIT on the send below keeps the test from blocking if the server stops reading
    // part-way through the long request.
    tw::UniqueFd c = raw_client(socket_);
    ASSERT_TRUE(c.valid());
    ::send(c.get(), b.bytes.data(), b.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    EXPECT_EQ(read_to_close(c.get(), 5s), std::optional<std::string>(b.answer));
  }

  // Meanwhile a proper request is answered at once.
  const auto asked = Clock::now();
  // Two of the four slots are held by silent and half, yet a proper request is served in under a
  // second instead of waiting behind them.
  EXPECT_TRUE(tw::ask_running_instance(socket_, "", 5s));
  EXPECT_LT(Clock::now() - asked, 1s);

  // The silent ones are dropped once their time is up, unanswered.
  EXPECT_EQ(read_to_close(silent.get(), 5s), std::optional<std::string>(""));
  EXPECT_EQ(read_to_close(half.get(), 5s), std::optional<std::string>(""));
  // Only the proper request reached the presenter.
  EXPECT_EQ(tokens().size(), 1u);
}

// With a cap of 2, a and b fill every slot. over is closed without an answer, a is dropped after
// request_wait, and a fresh request is served once a slot is free.
TEST_F(Handover, ConnectionsBeyondTheCapAreClosedAndLaterOnesServed) {
  tw::HandoverLimits limits;
  limits.request_wait = 1500ms;
  limits.max_clients = 2;
  start(limits);
  server_->window_ready(presenter());
  tw::UniqueFd a = raw_client(socket_), b = raw_client(socket_);
  // The pause lets the server accept a and b first, so over is the connection beyond the cap.
  std::this_thread::sleep_for(300ms);  // accepted before the next one
  tw::UniqueFd over = raw_client(socket_);
  ASSERT_TRUE(a.valid() && b.valid() && over.valid());
  EXPECT_EQ(read_to_close(over.get(), 5s), std::optional<std::string>(""));
  EXPECT_EQ(read_to_close(a.get(), 5s), std::optional<std::string>(""));
  EXPECT_TRUE(tw::ask_running_instance(socket_, "", 5s));
}

// For each outcome, a request already waiting and one arriving afterwards both get the same
// reason.
TEST_F(Handover, EveryRequestLearnsWhyTheWindowWillNotCome) {
  struct Case {
    const char* name;
    std::function<void(tw::HandoverServer&)> then;
    const char* reason;
  };
  const Case cases[] = {
      {"start-up failed", [](tw::HandoverServer& s) { s.start_failed("tarnwick-server on port 8100 exited"); },
       "its start-up failed: tarnwick-server on port 8100 exited"},
      {"quitting", [](tw::HandoverServer& s) { s.closing(); }, "it is quitting"},
      {"window gone",
       [this](tw::HandoverServer& s) { s.window_ready(presenter(tw::err("no window labelled `main`"))); },
       "no window labelled `main`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh server at the same socket path. Resetting at the end of the loop
    // stops the previous one before the next start.
    start();
    auto waiting = ask_async("");
    // The pause lets the request reach the server before the outcome is set, so it is a waiting
    // request.
    std::this_thread::sleep_for(300ms);
    c.then(*server_);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), c.reason);
    // And so does one that comes later.
    EXPECT_EQ(tw::ask_running_instance(socket_, "", 5s).error(), c.reason);
    server_.reset();
  }
}

// Listens with a backlog of 4 and returns an empty UniqueFd if bind or listen fails.
tw::UniqueFd listen_at(const fs::path& path) {
  tw::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0)
    return tw::UniqueFd();
  return fd;
}

TEST_F(Handover, AskerGivesTheReasonWhenNoAnswerComes) {
  // Nobody listens at all.
  const auto asked = Clock::now();
  // The fourth argument allows time for connecting. The elapsed-time check shows that failing to
  // connect is reported only after at least 600ms.
  EXPECT_EQ(tw::ask_running_instance(socket_, "", 5s, 600ms).error(),
            "cannot reach it at " + socket_.string() + ": No such file or directory (os error 2)");
  EXPECT_GE(Clock::now() - asked, 600ms) << "a starting instance is given time to listen";

  // Listening, but never accepting or answering.
  tw::UniqueFd mute = listen_at(socket_);
  ASSERT_TRUE(mute.valid());
  EXPECT_EQ(tw::ask_running_instance(socket_, "", 2s).error(), "no answer within 2 seconds");

  // Accepting, then answering in ways that are no answer.
  const fs::path other = folder_.path / "peer.sock";
  tw::UniqueFd peer_listener = listen_at(other);
  ASSERT_TRUE(peer_listener.valid());
  struct Case {
    std::string reply;
    bool close;
    std::string reason;
  };
  // "presented" without its newline counts as no answer at all. The 5000 bytes arrive while the
  // connection stays open for a second, and the expected reason shows an overlong line is judged
  // unclear rather than treated as a close.
  const Case cases[] = {
      {"", true, "it closed the connection without answering"},
      {"presented", true, "it closed the connection without answering"},
      {"yes\n", true, tw::kUnclearAnswer},
      {std::string(5000, 'x'), false, tw::kUnclearAnswer},
  };
  for (const auto& c : cases) {
    std::thread peer([&] {
      // The peer reads the request, sends the scripted reply, and closes when conn leaves scope.
      // For the last case it first holds the connection for a second; the thread is joined after
      // each case.
      tw::UniqueFd conn(::accept(peer_listener.get(), nullptr, nullptr));
      char buf[64];
      (void)::recv(conn.get(), buf, sizeof buf, 0);
      (void)::send(conn.get(), c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
      if (!c.close) std::this_thread::sleep_for(1s);
    });
    EXPECT_EQ(tw::ask_running_instance(other, "", 5s).error(), c.reason) << c.reply.substr(0, 20);
    peer.join();
  }
}

}  // namespace
