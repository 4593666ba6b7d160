// One instance per account, through the real application under X: a later
// start hands over to the running instance and touches nothing of it, in
// every state that instance can be in, and a runtime folder that others
// could reach stops the start before anything happens. Needs the port range
// 8100-8199 free (held under the port_range lock) and an X display.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/app_harness.hpp"
#include "tests/support/x_window.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace at = tw::apptest;
namespace ts = tw::test_support;

namespace {

// The whole log a start that hands over must write; compared for equality, so any extra line fails
// the test.
const std::string kHandedOver = "Tarnwick is already running; its window was brought to the front\n";
// Prefix of the single line a start writes when the running instance gave no usable answer; the
// reason follows it, and these starts end with status 101.
const std::string kNoAnswer = "Tarnwick is already running but did not answer: ";

// Stand-ins for the reaping tools that only record that they ran: a start
// that hands over must not inspect or signal anything. Gives the PATH entry.
std::string recording_tools(const at::Install& inst) {
  // The folder is put first on PATH, so these scripts are found instead of the real lsof, ps and
  // kill.
  const fs::path bin = inst.dir() / "tools";
  fs::create_directories(bin);
  for (const char* tool : {"lsof", "ps", "kill"}) {
    // Each script appends its own path and arguments to tool-ran, so that file exists only if some
    // tool was run; its content is printed when a test fails.
    std::ofstream(bin / tool) << "#!/bin/sh\necho \"$0 $*\" >> \"" << (inst.dir() / "tool-ran").string() << "\"\n";
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  // Without a PATH in the environment, /usr/bin:/bin keeps the start able to find everything else.
  return "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin");
}

bool tools_ran(const at::Install& inst) { return fs::exists(inst.dir() / "tool-ran"); }

// live_servers gives no promised order, so both sides of a comparison go through this.
std::vector<pid_t> sorted(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

// A raw holder of the instance lock, as a stuck or foreign process would be.
class LockHolder {
 public:
  // Makes the folder owner-only, opens or creates instance.lock and takes an exclusive flock on
  // it; ok_ is false if the open failed or someone else already holds the lock.
  explicit LockHolder(const fs::path& runtime_dir) : folder_(runtime_dir / "tarnwick") {
    fs::create_directory(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    lock_ = ::open((folder_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a taken lock fail at once instead of blocking the test.
    ok_ = lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) == 0;
  }
  // Closing the lock descriptor is what releases the flock, so the lock is held for the object's
  // whole life.
  ~LockHolder() {
    if (socket_ >= 0) ::close(socket_);
    if (lock_ >= 0) ::close(lock_);
  }
  // Not copyable: two copies would close the same descriptors twice.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool ok() const { return ok_; }
  fs::path socket_path() const { return folder_ / "instance.sock"; }
  // Listens where the instance would, and then never accepts.
  bool listen_mutely() {
    // The socket is bound and listening but never accepted on, so a client's connection only waits
    // in the backlog of 4 and never gets an answer.
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most size-1 bytes into the zeroed address keeps it terminated; a longer path
    // would be cut short.
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    return ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(socket_, 4) == 0;
  }

 private:
  fs::path folder_;
  int lock_ = -1;
  int socket_ = -1;
  bool ok_ = false;
};

class SingleInstance : public testing::Test {
 protected:
  void SetUp() override {
    // Each check stops the test before anything runs, because without it the results would say
    // nothing about the application.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (scripts/test.sh provides Xvfb)";
    ASSERT_EQ(at::listening_ports(), std::vector<int>{}) << "ports 8100-8199 must be free";
    ASSERT_TRUE(at::wait_until_bindable(8110, 70s)) << "ports from 8100 stay held";
  }

  // Uses EXPECT, not ASSERT, so a window that never appears is recorded and the run is still
  // returned to the caller.
  at::AppRun start_ready(const at::Install& inst) {
    at::AppRun run = inst.start();
    EXPECT_TRUE(run.wait_for_log("Window created for ", 60s)) << run.log();
    return run;
  }

  void wait_for_first_server(const at::Install& inst) {
    // Polls for up to 1500 × 20 ms = 30 s until a server start is recorded, then requires exactly
    // one.
    for (int i = 0; i < 1500 && inst.starts().empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(inst.starts().size(), 1u) << "the UI server was never started";
  }

  // A clean quit is SIGTERM, exit code 0 within 30 s, and no live server or listening port left
  // behind.
  void quit_cleanly(at::AppRun& run, const at::Install& inst) {
    run.signal(SIGTERM);
    auto ended = run.wait(30s);
    ASSERT_TRUE(ended) << "the application did not end\n" << run.log();
    EXPECT_EQ(ended->code, std::optional<int>(0)) << run.log();
    EXPECT_EQ(inst.live_servers(), std::vector<pid_t>{});
    EXPECT_EQ(at::listening_ports(), std::vector<int>{});
  }

  // The start handed over and ended with `status`, having written only `log`.
  void expect_handed_over(at::AppRun& run, const at::Install& inst, int status, const std::string& log,
                          std::chrono::seconds timeout = 90s) {
    // The run must end within `timeout`, with this exit code and exactly this log, and none of the
    // recording tools may have run.
    auto ended = run.wait(timeout);
    ASSERT_TRUE(ended) << "the later start did not end\n" << run.log();
    EXPECT_EQ(ended->code, std::optional<int>(status)) << run.log();
    EXPECT_EQ(run.log(), log);
    EXPECT_FALSE(tools_ran(inst)) << ts::read_file(inst.dir() / "tool-ran");
  }
};

TEST_F(SingleInstance, LaterStartRaisesTheRunningWindowAndLeavesItsServersAlone) {
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  // SESSIONS is put before the page script; with it the first run must end up with three servers
  // on ports 8100 to 8102, as the next asserts require.
  inst.write("scenario.js", "const SESSIONS = [null, 'one'];\n" + ts::read_file(fs::path(TW_APP_PAGES) / "sessions.js"));
  at::AppRun first = start_ready(inst);
  ASSERT_TRUE(inst.wait_result("sessions", 60s)) << first.log();
  const auto servers = sorted(inst.live_servers());
  ASSERT_EQ(servers.size(), 3u);
  const auto ports = at::listening_ports();
  ASSERT_EQ(ports, (std::vector<int>{8100, 8101, 8102}));

  // The runtime folder did not exist: the first start made it, private.
  struct stat st {};
  // lstat does not follow a symbolic link, and masking with 07777 keeps the setuid, setgid and
  // sticky bits, so only a real folder with exactly mode 0700 passes.
  ASSERT_EQ(::lstat((inst.runtime_dir() / "tarnwick").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  auto window = ts::find_window(first.pid(), "Tarnwick");
  ASSERT_TRUE(window);
  // A full-screen window put over the application's window; the later start counts as having
  // raised it only if the stacking order flips.
  auto cover = ts::CoverWindow::open(0, 0, 1920, 1080);
  ASSERT_TRUE(cover);
  ASSERT_EQ(ts::is_above(cover->id(), *window), std::optional<bool>(true));

  // The startup id given to the later start must appear as _NET_STARTUP_ID on the running window.
  at::AppRun second = inst.start({recording_tools(inst), "DESKTOP_STARTUP_ID=tw-test-launch-1"});
  expect_handed_over(second, inst, 0, kHandedOver, 30s);

  std::optional<bool> raised;
  // Raising happens in another process, so the check is retried for up to 100 × 50 ms = 5 s;
  // nullopt (no answer) also counts as not yet.
  for (int i = 0; i < 100 && raised != std::optional<bool>(true); ++i) {
    raised = ts::is_above(*window, cover->id());
    if (raised != std::optional<bool>(true)) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(raised, std::optional<bool>(true)) << "the running window was not brought to the front";
  EXPECT_EQ(ts::text_property(*window, "_NET_STARTUP_ID"), std::optional<std::string>("tw-test-launch-1"));

  // Every server and session of the first run is still there, and no new one.
  EXPECT_FALSE(first.wait(0ms)) << first.log();
  EXPECT_EQ(sorted(inst.live_servers()), servers);
  EXPECT_EQ(at::listening_ports(), ports);
  // Still three recorded starts: the later start started no server.
  EXPECT_EQ(inst.starts().size(), 3u);
  EXPECT_EQ(first.log().find("Reaping"), std::string::npos) << first.log();

  quit_cleanly(first, inst);
}

TEST_F(SingleInstance, LaterStartDuringStartUpWaitsForTheWindow) {
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  // The server waits 4 s before listening, so the later start arrives while the first is still
  // starting up.
  inst.write("listen-delay-ms", "4000");
  at::AppRun first = inst.start();
  wait_for_first_server(inst);

  at::AppRun second = inst.start({recording_tools(inst)});
  std::optional<at::Ended> ended;
  // Waits up to 1800 × 50 ms = 90 s for the later start, and at each step requires that the first
  // run has not ended.
  for (int i = 0; i < 1800 && !ended; ++i) {
    ended = second.wait(50ms);
    if (!ended) {
      ASSERT_FALSE(first.wait(0ms)) << first.log();
    }
  }
  ASSERT_TRUE(ended) << second.log();
  // By the time it was answered the window existed.
  EXPECT_NE(first.log().find("Window created for http://127.0.0.1:8100\n"), std::string::npos) << first.log();
  expect_handed_over(second, inst, 0, kHandedOver);
  EXPECT_TRUE(ts::find_window(first.pid(), "Tarnwick"));
  EXPECT_EQ(inst.starts().size(), 1u);
  EXPECT_EQ(inst.live_servers().size(), 1u);

  quit_cleanly(first, inst);
}

TEST_F(SingleInstance, FailedStartUpTellsTheWaitingStartWhy) {
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  // With these two files the first server ends during start-up; the expected reason below gives
  // its exit status as 3.
  inst.write("listen-delay-ms", "3000");
  inst.write("exit-at-once", "");
  at::AppRun first = inst.start();
  wait_for_first_server(inst);

  at::AppRun second = inst.start({recording_tools(inst)});
  auto first_ended = first.wait(60s);
  ASSERT_TRUE(first_ended) << first.log();
  EXPECT_EQ(first_ended->code, std::optional<int>(1)) << first.log();
  // The reason the waiting start must give, copied from the failed start-up.
  const std::string why = "its start-up failed: tarnwick-server on port 8100 exited during startup (exit status: 3)";
  auto ended = second.wait(30s);
  ASSERT_TRUE(ended) << second.log();
  EXPECT_EQ(ended->code, std::optional<int>(101));
  const std::string log = second.log();
  // rfind at position 0 is a starts-with test; together with the newline count the log must be
  // this one line.
  EXPECT_EQ(log.rfind(kNoAnswer + why, 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_FALSE(tools_ran(inst));
  EXPECT_EQ(inst.starts().size(), 1u);
  // The failed start-up leaves no server running.
  EXPECT_EQ(inst.live_servers(), std::vector<pid_t>{});
}

TEST_F(SingleInstance, TwoStartsAtTheSameMomentGiveOneInstance) {
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  // Three rounds on one install, so each round depends on the clean quit of the one before.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<at::AppRun> runs;
    runs.push_back(inst.start());
    runs.push_back(inst.start());

    std::optional<std::size_t> gave_way;
    // Polls both runs for up to 90 s; the index of the first one to end is the one that gave way.
    for (int i = 0; i < 1800 && !gave_way; ++i) {
      for (std::size_t k = 0; k < runs.size() && !gave_way; ++k)
        if (runs[k].wait(0ms)) gave_way = k;
      if (!gave_way) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(gave_way) << runs[0].log() << runs[1].log();
    // With two runs, 1 - index picks the other one.
    at::AppRun& stays = runs[1 - *gave_way];
    EXPECT_EQ(runs[*gave_way].wait(0ms)->code, std::optional<int>(0)) << runs[*gave_way].log();
    EXPECT_EQ(runs[*gave_way].log(), kHandedOver);
    ASSERT_TRUE(stays.wait_for_log("Window created for http://127.0.0.1:8100\n", 60s)) << stays.log();
    EXPECT_EQ(inst.live_servers().size(), 1u);
    EXPECT_EQ(at::listening_ports(), std::vector<int>{8100});

    quit_cleanly(stays, inst);
    // Waits up to 70 s for a port in the range to become bindable before the next round, as SetUp
    // does.
    ASSERT_TRUE(at::wait_until_bindable(8101, 70s));
  }
}

TEST_F(SingleInstance, RuntimeFolderOthersCouldReachStopsTheStartBeforeAnything) {
  // The lambdas below capture nothing, so they convert to this plain function pointer.
  struct Case {
    const char* name;
    // Puts the folder in place; gives the reason the start must report.
    std::string (*prepare)(const fs::path& folder, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"symbolic link",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
         // The link points at an owner-only folder, so only its being a link can make the start
         // refuse it.
         fs::create_directory_symlink(elsewhere, folder);
         return std::string("it is a symbolic link, not a folder");
       }},
      {"another account's",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
         // Giving the folder to uid 4242 needs privilege; if chown fails, the returned reason
         // cannot match the log, so the case fails instead of passing wrongly.
         if (::chown(folder.c_str(), 4242, 4242) != 0) return std::string("chown failed");
         return std::string("it belongs to another account (uid 4242)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
    const fs::path folder = inst.runtime_dir() / "tarnwick";
    const fs::path elsewhere = inst.dir() / "elsewhere";
    const std::string reason = c.prepare(folder, elsewhere);

    at::AppRun run = inst.start({recording_tools(inst)});
    auto ended = run.wait(30s);
    ASSERT_TRUE(ended) << run.log();
    EXPECT_EQ(ended->code, std::optional<int>(101));
    // The refusal is the only line written, naming the folder and the reason.
    EXPECT_EQ(run.log(), "Cannot use Tarnwick's runtime folder " + folder.string() + ": " + reason + "\n");
    EXPECT_FALSE(tools_ran(inst));
    // Refused before any server was started.
    EXPECT_TRUE(inst.starts().empty());
    EXPECT_FALSE(ts::find_window(run.pid(), "Tarnwick"));
    // Nothing was made or changed in it.
    EXPECT_TRUE(fs::is_empty(fs::exists(elsewhere) ? elsewhere : folder));
  }
}

TEST_F(SingleInstance, LockHolderThatNeverAnswersEndsTheStartWith101) {
  // Both at once: the silent one costs the whole 65 s.
  at::Install absent_inst(TW_TARNWICK, TW_FIXTURE_SERVER), mute_inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  // One holder only holds the lock and has no socket; the other also listens without answering.
  // Both starts run at the same time, so the 65 s wait is paid once.
  LockHolder absent(absent_inst.runtime_dir()), mute(mute_inst.runtime_dir());
  ASSERT_TRUE(absent.ok() && mute.ok());
  ASSERT_TRUE(mute.listen_mutely());

  const auto started = at::Clock::now();
  at::AppRun absent_run = absent_inst.start({recording_tools(absent_inst)});
  at::AppRun mute_run = mute_inst.start({recording_tools(mute_inst)});

  expect_handed_over(absent_run, absent_inst, 101,
                     kNoAnswer + "cannot reach it at " + absent.socket_path().string() +
                         ": No such file or directory (os error 2)\n");
  // Even with no socket, the start waits at least 5 s before giving up.
  EXPECT_GE(at::Clock::now() - started, 5s) << "a starting instance is given time to listen";
  // The silent listener makes the start wait the full 65 s; the default 90 s timeout covers that.
  expect_handed_over(mute_run, mute_inst, 101, kNoAnswer + "no answer within 65 seconds\n");
  EXPECT_GE(at::Clock::now() - started, 65s);
  for (const at::Install* inst : {&absent_inst, &mute_inst}) EXPECT_TRUE(inst->starts().empty());
}

}  // namespace
