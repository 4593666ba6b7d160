// The start-up hook and the run-event callback against a real registry and a
// stand-in application object, which lets a test choose what the monitor
// query and window creation answer.
#include "app/setup.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/sidecar.hpp"

namespace fs = std::filesystem;
using tw::shell::Monitor;
using tw::shell::RunEvent;
using tw::shell::WindowSpec;

namespace {

// The test sets monitor and window_result to decide what the monitor query and window creation
// return. calls, windows and ports_at_prepare record what the hook did.
class StandInApp : public tw::shell::App {
 public:
  // By default the query succeeds but finds no monitor.
  tw::Result<std::optional<Monitor>> monitor = std::optional<Monitor>{};
  tw::Status window_result;
  std::vector<WindowSpec> windows;
  // Window calls in order: "prepare {label}" and "create {label}".
  std::vector<std::string> calls;
  // The registry's ports when the window was prepared.
  std::vector<tw::Port> ports_at_prepare;
  tw::shell::StateMap map;

  tw::Result<std::optional<Monitor>> primary_monitor() override { return monitor; }
  void prepare_window(std::string_view label) override {
    calls.push_back("prepare " + std::string(label));
    // Also shows that the hook does not hold the lock here.
    ports_at_prepare = state<tw::AppState>()->sidecar.lock()->ports();
  }
  tw::Status create_window(const WindowSpec& spec) override {
    calls.push_back("create " + spec.label);
    windows.push_back(spec);
    return window_result;
  }
  tw::Status present_window(std::string_view, const std::string&) override { return {}; }
  // Aborts if reached: the tests call setup_app and on_run_event directly and never enter the
  // event loop.
  [[noreturn]] void run(std::function<void(App&, RunEvent)>) override { std::abort(); }

 protected:
  const tw::shell::StateMap& states() const override { return map; }
};

class SetupTest : public testing::Test {
 protected:
  // Each test gets a fresh temp folder holding the fixture copied as tarnwick-server and made
  // executable. The registry launches that copy, so marker files put in dir_ are seen by the
  // fixture.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tw-setup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    server_ = dir_ / "tarnwick-server";
    fs::copy_file(TW_FIXTURE_SERVER, server_);
    fs::permissions(server_, fs::perms::owner_all);
    auto state = std::make_unique<tw::AppState>(tw::SidecarManager(tw::ServerLaunch{server_, {}}));
    state_ = state.get();
    app_.map.put(std::move(state));
  }
  // Kills whatever servers a test left registered, so no fixture process outlives the test.
  void TearDown() override {
    state_->sidecar.lock()->kill_all();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Throws while holding the guard, which leaves the lock poisoned for setup_app and the Exit
  // event, as the later tests show.
  void poison() {
    try {
      auto guard = state_->sidecar.lock();
      throw std::runtime_error("holder fails inside");
    } catch (const std::runtime_error&) {
    }
  }
  std::vector<tw::Port> registered() { return state_->sidecar.lock()->ports(); }

  fs::path dir_, server_;
  StandInApp app_;
  tw::AppState* state_ = nullptr;
};

TEST_F(SetupTest, StartsTheUiServerThenOpensTheMainWindowOnIt) {
  // The expected size is 92% of the logical screen: 3024/2 × 0.92 = 1391.04 and 1888/2 × 0.92 =
  // 868.48.
  app_.monitor = std::optional<Monitor>(Monitor{3024, 1888, 2});
  testing::internal::CaptureStderr();
  tw::Status s = tw::setup_app(app_);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.error();

  const auto ports = registered();
  ASSERT_EQ(ports.size(), 1u);
  const std::string port = std::to_string(ports[0]);
  EXPECT_TRUE(tw::SidecarManager::health_check(ports[0]));
  // Both lines must appear adjacent and in this order: the server was ready before the window was
  // created.
  EXPECT_NE(err.find("UI server ready on port " + port + "\nWindow created for http://127.0.0.1:" +
                     port + "\n"),
            std::string::npos)
      << err;

  ASSERT_EQ(app_.windows.size(), 1u);
  const WindowSpec& w = app_.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tarnwick");
  EXPECT_EQ(w.url, "http://127.0.0.1:" + port);
  EXPECT_DOUBLE_EQ(w.width, 1391.04);
  EXPECT_DOUBLE_EQ(w.height, 868.48);
  EXPECT_DOUBLE_EQ(w.min_width, 900);
  EXPECT_DOUBLE_EQ(w.min_height, 560);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.centered);

  // The web view is prepared once the server is started, for the same window.
  EXPECT_EQ(app_.calls, (std::vector<std::string>{"prepare main", "create main"}));
  EXPECT_EQ(app_.ports_at_prepare, ports);
}

TEST_F(SetupTest, FailedMonitorQueryKeepsTheDefaultSize) {
  // With the query failing, the window keeps its default of 1400 × 900.
  app_.monitor = tw::err("no screen");
  ASSERT_TRUE(tw::setup_app(app_).ok());
  ASSERT_EQ(app_.windows.size(), 1u);
  EXPECT_DOUBLE_EQ(app_.windows[0].width, 1400);
  EXPECT_DOUBLE_EQ(app_.windows[0].height, 900);
}

TEST_F(SetupTest, FailedWindowGivesTheShellsTextAndStopsTheUiServer) {
  app_.window_result = tw::err("window shell says no");
  testing::internal::CaptureStderr();
  tw::Status s = tw::setup_app(app_);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "window shell says no");
  // No success line is logged, and the server started for the window is stopped and unregistered.
  EXPECT_EQ(err.find("Window created"), std::string::npos);
  EXPECT_TRUE(registered().empty());
}

TEST_F(SetupTest, ServerThatExitsAtOnceFailsStartUpWithoutAWindow) {
  // The fixture sees this marker beside its executable and exits with status 3 before listening.
  std::ofstream(dir_ / "exit-at-once").put('\n');
  tw::Status s = tw::setup_app(app_);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("exited during startup (exit status: 3)"), std::string::npos) << s.error();
  EXPECT_TRUE(app_.windows.empty());
  // Prepared, never taken: the shell drops it when the hook fails.
  EXPECT_EQ(app_.calls, std::vector<std::string>{"prepare main"});
}

TEST_F(SetupTest, ServerThatCannotBeStartedFailsStartUpBeforeAnyWebView) {
  // Without execute permission the spawn fails outright, so not even the web view is prepared.
  fs::permissions(server_, fs::perms::owner_read | fs::perms::owner_write);
  tw::Status s = tw::setup_app(app_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("Failed to spawn tarnwick-server: ", 0), 0u) << s.error();
  EXPECT_EQ(app_.calls, std::vector<std::string>{});
}

TEST_F(SetupTest, PoisonedLockFailsStartUpAndStartsNothing) {
  poison();
  tw::Status s = tw::setup_app(app_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(registered().empty());
  EXPECT_EQ(app_.calls, std::vector<std::string>{}) << "no server, no web engine";
}

// Three servers are registered directly through the guard. Ready and ExitRequested leave them
// running; Exit alone stops and unregisters them, and kill(pid, 0) failing shows the processes are
// gone.
TEST_F(SetupTest, OnlyTheExitEventStopsEveryServer) {
  std::vector<pid_t> pids;
  {
    auto guard = state_->sidecar.lock();
    for (int i = 0; i < 3; ++i) {
      auto port = guard->spawn(std::nullopt);
      ASSERT_TRUE(port.ok()) << port.error();
      pids.push_back(*guard->pid_of(*port));
    }
  }
  tw::on_run_event(app_, RunEvent::Ready);
  tw::on_run_event(app_, RunEvent::ExitRequested);
  EXPECT_EQ(registered().size(), 3u);

  tw::on_run_event(app_, RunEvent::Exit);
  EXPECT_TRUE(registered().empty());
  for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;
}

// With the lock poisoned, Exit stops nothing and the port stays registered. TearDown still kills
// that server.
TEST_F(SetupTest, PoisonedLockAtExitStopsNothing) {
  auto port = state_->sidecar.lock()->spawn(std::nullopt);
  ASSERT_TRUE(port.ok());
  poison();
  tw::on_run_event(app_, RunEvent::Exit);
  EXPECT_EQ(registered(), std::vector<tw::Port>{*port});
}

// check_url accepts the page's address. Port 99999 is out of range, and every other refusal starts
// with "bad url: " followed by the parser's own text, which is why the length must exceed those
// nine characters.
TEST(CheckUrl, AcceptsThePageAddressAndReportsTheParsersText) {
  EXPECT_TRUE(tw::check_url("http://127.0.0.1:8100").ok());
  tw::Status port = tw::check_url("http://127.0.0.1:99999");
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error(), "bad url: Port number was not a decimal number between 0 and 65535");
  for (const char* address : {"", "no scheme at all", "http://[::1"}) {
    tw::Status s = tw::check_url(address);
    ASSERT_FALSE(s.ok()) << address;
    EXPECT_EQ(s.error().rfind("bad url: ", 0), 0u) << s.error();
    EXPECT_GT(s.error().size(), 9u) << "the parser's text must follow";
  }
}

}  // namespace
