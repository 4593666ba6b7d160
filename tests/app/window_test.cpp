// The main window under X (Xvfb in CI) in the real application, with the
// fixture server as its tarnwick-server: what the window may show, where
// links and new windows go, and the page coming back after its web process
// was killed. A second loopback server of this test, on a port outside the
// registry, stands for every other site. The default browser is a recorder
// registered the way a desktop registers one (a .desktop file named in
// mimeapps.list under a private XDG_DATA_HOME and XDG_CONFIG_HOME). Needs
// the port range 8100-8199 free: holds the port_range lock.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/app/app_harness.hpp"
#include "tests/support/process.hpp"
#include "tests/support/x_window.hpp"

extern char** environ;

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace at = tw::apptest;
namespace ts = tw::test_support;

namespace {

// Another site: pages that tell this test if a window ever showed them, a
// page for a sub-frame, and /hold, which answers only while not held.
class ForeignServer {
 public:
  ForeignServer() {
    site_.http().Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>foreign</title><script>"
          "fetch('/shown' + location.search, {method: 'POST'});</script>",
          "text/html");
    });
    site_.http().Post("/shown", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      shown_.push_back(req.get_param_value("via"));
      res.set_content("", "text/plain");
    });
    site_.http().Get("/frame", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><script>parent.postMessage('frame here', '*');</script>", "text/html");
    });
    site_.http().Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++holds_asked_;
      cv_.wait_for(lock, 90s, [this] { return !held_; });
      res.set_header("Cache-Control", "no-store");
      res.set_content("", "text/plain");
    });
    site_.http().set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mu_);
      asked_.push_back(req.path + (req.params.count("via") ? "?via=" + req.get_param_value("via") : ""));
    });
  }
  // Lets a held request go, so the site can stop.
  ~ForeignServer() { hold(false); }

  std::string origin() const { return site_.origin(); }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  int holds_asked() {
    std::lock_guard lock(mu_);
    return holds_asked_;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int holds_asked_ = 0;
  std::vector<std::string> shown_;
  std::vector<std::string> asked_;
  // Last, so it stops serving before the state its routes use goes.
  at::Site site_;
};

// The user's default browser, as far as the application can tell: the
// handler of x-scheme-handler/http and https, writing each address it is
// given as a line of browser.log.
class Recorder {
 public:
  explicit Recorder(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir / "data" / "applications");
    fs::create_directories(dir / "config");
    const fs::path script = dir / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log().string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(dir / "data" / "applications" / "tw-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(dir / "config" / "mimeapps.list") << "[Default Applications]\n"
                                                       "x-scheme-handler/http=tw-test-browser.desktop\n"
                                                       "x-scheme-handler/https=tw-test-browser.desktop\n";
  }

  fs::path log() const { return dir_ / "browser.log"; }
  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    std::istringstream in(at::read_file(log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // This process's environment with the recorder as the default browser.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      if (kv.rfind("XDG_DATA_HOME=", 0) != 0 && kv.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(kv);
    }
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    return env;
  }

 private:
  fs::path dir_;
};

// Children of `parent` by /proc: pid, state letter and name (cut to 15
// characters, as the kernel keeps it).
struct ProcessEntry {
  pid_t pid;
  char state;
  std::string name;
};
std::vector<ProcessEntry> children_of(pid_t parent) {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = at::read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent)
      out.push_back({static_cast<pid_t>(std::stoi(name)), state, stat.substr(open + 1, close - open - 1)});
  }
  return out;
}

// The engine's web processes among the descendants of `parent`: in its
// sandbox a web process is bubblewrap's child, not the application's.
std::vector<pid_t> web_processes(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& p : children_of(parent)) {
    if (p.name == "WebKitWebProces" && p.state != 'Z') out.push_back(p.pid);
    for (pid_t q : web_processes(p.pid)) out.push_back(q);
  }
  return out;
}

// Every process below `parent` but the fixture servers: what the web engine
// started (its web and network processes, bubblewrap and the like).
std::vector<pid_t> engine_processes(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& p : children_of(parent)) {
    if (p.name != "tarnwick-server") out.push_back(p.pid);
    for (pid_t q : engine_processes(p.pid)) out.push_back(q);
  }
  return out;
}

class MainWindow : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(at::why_not_ready_to_run(), "");
  }

  void write_scenario(const char* file) {
    inst_.write("scenario.js", "const FOREIGN = '" + foreign_.origin() + "';\n" +
                                   at::read_file(fs::path(TW_APP_PAGES) / file));
  }

  at::AppRun start_only() {
    return at::AppRun::start(inst_.app(), inst_.dir() / "app.log", inst_.dir(), recorder_.environment());
  }

  // The web processes of a run that started while the UI server was not yet
  // ready: found before the ready line is written, or none.
  std::vector<pid_t> web_processes_before_ready(const at::AppRun& run) {
    for (int i = 0; i < 1000; ++i) {
      const auto found = web_processes(run.pid());
      // Read after the look: without the line then, the process came first.
      const bool before = run.log().find("UI server ready") == std::string::npos;
      if (!found.empty()) return before ? found : std::vector<pid_t>{};
      if (!before) return {};
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  at::AppRun start() {
    at::AppRun run = at::AppRun::start(inst_.app(), inst_.dir() / "app.log", inst_.dir(), recorder_.environment());
    EXPECT_TRUE(run.wait_for_log("Window created for ", 60s)) << run.log();
    return run;
  }

  // The page's report `name`, waited for; null when none came.
  json result(const std::string& name, std::chrono::seconds timeout = 30s) {
    return inst_.wait_result(name, timeout).value_or(json());
  }
  void forget(const std::string& name) { fs::remove(inst_.dir() / ("result-" + name + ".json")); }

  // A real key press into the window, through XTEST.
  void press_return(const at::AppRun& run) {
    auto window = ts::find_window(run.pid(), "Tarnwick");
    ASSERT_TRUE(window) << "no window titled Tarnwick";
    const std::string id = std::to_string(*window);
    ASSERT_EQ(ts::run({"xdotool", "windowfocus", "--sync", id, "key", "--clearmodifiers", "Return"}).exit_code, 0);
  }

  // Kills the page's web processes (SIGKILL), as a crash would end them.
  void kill_web_processes(const at::AppRun& run) {
    const auto victims = web_processes(run.pid());
    ASSERT_FALSE(victims.empty()) << "no web process found";
    for (pid_t pid : victims) ::kill(pid, SIGKILL);
    for (int i = 0; i < 250; ++i) {
      bool any = false;
      for (pid_t pid : victims) any = any || at::alive(pid);
      if (!any) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "a killed web process stays alive";
  }

  void quit(at::AppRun& run) {
    run.signal(SIGTERM);
    auto ended = run.wait(30s);
    ASSERT_TRUE(ended) << "the application did not end\n" << run.log();
    EXPECT_EQ(ended->code, std::optional<int>(0)) << run.log();
    EXPECT_EQ(inst_.live_servers(), std::vector<pid_t>{});
    EXPECT_EQ(at::listening_ports(), std::vector<int>{});
  }

  at::Install inst_{TW_TARNWICK, TW_FIXTURE_SERVER};
  ForeignServer foreign_;
  Recorder recorder_{inst_.dir() / "xdg"};
};

TEST_F(MainWindow, StaysOnItsPageAndSendsOnlyWhatTheUserAskedForToTheDefaultBrowser) {
  write_scenario("window_rule.js");
  at::AppRun run = start();
  const json here = {{"href", "http://127.0.0.1:8100/"}};

  json frame = result("frame");
  EXPECT_EQ(frame, json({{"origin", foreign_.origin()}, {"data", "frame here"}})) << run.log();

  // Without a gesture: stopped, and nothing goes to the browser. The script's
  // and the redirect's requests reach the other site; their answers are not
  // shown. A page that was replaced reports nothing more, hence the asserts.
  ASSERT_EQ(result("script"), here) << run.log();
  ASSERT_EQ(result("redirect"), here) << run.log();
  EXPECT_EQ(result("open"), json({{"href", "http://127.0.0.1:8100/"}, {"opened", false}})) << run.log();
  const auto asked = foreign_.asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/page?via=redirect"), asked.end());

  // With a gesture: stopped too, and the address goes to the browser; a new
  // window is never made.
  for (const char* step : {"click", "gesture-open", "blank-link"}) {
    SCOPED_TRACE(step);
    const json armed = result(std::string("armed-") + step);
    ASSERT_EQ(armed, json({{"focused", true}})) << run.log();
    press_return(run);
    EXPECT_EQ(result(step), here) << run.log();
  }
  EXPECT_EQ(result("done"), json({{"href", "http://127.0.0.1:8100/"}, {"gestureOpened", false}}));

  const std::string page = foreign_.origin() + "/page?via=";
  for (int i = 0; i < 100 && recorder_.addresses().size() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder_.addresses(),
            (std::vector<std::string>{page + "click", page + "gesture-open", page + "blank-link"}));
  EXPECT_EQ(foreign_.shown(), std::vector<std::string>{});
  // Starting the browser leaves nothing of it behind in the application.
  for (const auto& child : children_of(run.pid())) EXPECT_NE(child.state, 'Z') << child.name;

  // While the program's own pages, on any registered port, are shown.
  EXPECT_EQ(result("arrived"), json({{"href", "http://localhost:8101/"}})) << run.log();

  quit(run);
}

TEST_F(MainWindow, KilledWebProcessBringsThePageBackAndTwiceInARowGivesTheFailurePageWithReload) {
  write_scenario("crash.js");
  at::AppRun run = start();
  const json listed = {{"ok", true}, {"value", {8100}}};
  ASSERT_EQ(result("loaded")["list"], listed) << run.log();
  ASSERT_FALSE(result("finished").is_null()) << run.log();
  const auto servers = inst_.live_servers();
  ASSERT_EQ(servers.size(), 1u);

  // Once: the page comes back by itself, its script runs again and reaches
  // the servers, which kept running.
  forget("loaded");
  forget("finished");
  // The engine reports a finished load just after the page's load event.
  std::this_thread::sleep_for(300ms);
  kill_web_processes(run);
  EXPECT_EQ(result("loaded")["list"], listed) << run.log();
  ASSERT_FALSE(result("finished").is_null()) << run.log();
  EXPECT_EQ(inst_.live_servers(), servers);

  // Twice before the reload has loaded: the failure page, and no more reloads.
  std::this_thread::sleep_for(300ms);
  forget("loaded");
  forget("finished");
  foreign_.hold(true);
  const int holds = foreign_.holds_asked();
  kill_web_processes(run);
  ASSERT_EQ(result("loaded")["list"], listed) << run.log();
  EXPECT_EQ(foreign_.holds_asked(), holds + 1);
  forget("loaded");
  kill_web_processes(run);
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(inst_.result("loaded")) << "reloaded a second time by itself";
  EXPECT_EQ(foreign_.holds_asked(), holds + 1);
  EXPECT_EQ(inst_.live_servers(), servers);

  // Its Reload button, which has the focus, loads the page again.
  foreign_.hold(false);
  press_return(run);
  EXPECT_EQ(result("loaded")["list"], listed) << run.log();
  EXPECT_EQ(result("finished"), json({{"href", "http://127.0.0.1:8100/"}}));
  EXPECT_EQ(inst_.live_servers(), servers);

  quit(run);
}

TEST_F(MainWindow, PageRunsInTheWebProcessThatStartedWhileTheUiServerGotReady) {
  // A server slow to listen, so that the wait is long enough to look at.
  inst_.write("listen-delay-ms", "1500");
  write_scenario("crash.js");
  at::AppRun run = start_only();
  const auto warm = web_processes_before_ready(run);
  ASSERT_EQ(warm.size(), 1u) << "no web process started before the UI server was ready\n" << run.log();
  ASSERT_TRUE(run.wait_for_log("Window created for http://127.0.0.1:8100\n", 60s)) << run.log();

  // The page and its bridge work there as in any window.
  EXPECT_EQ(result("loaded")["list"], json({{"ok", true}, {"value", {8100}}})) << run.log();
  EXPECT_EQ(result("finished"), json({{"href", "http://127.0.0.1:8100/"}})) << run.log();
  // And it is that process: the engine neither swapped it for another on
  // the way to the page nor keeps a second one.
  EXPECT_EQ(web_processes(run.pid()), warm);

  quit(run);
}

TEST_F(MainWindow, FailedStartEndsTheWebEngineItStartedAndShowsNoWindow) {
  inst_.write("listen-delay-ms", "1500");
  inst_.write("exit-at-once", "");
  at::AppRun run = start_only();
  ASSERT_FALSE(web_processes_before_ready(run).empty()) << run.log();
  const auto engine = engine_processes(run.pid());
  EXPECT_FALSE(ts::find_window(run.pid(), "Tarnwick")) << "a window while the server is not ready";

  auto ended = run.wait(90s);
  ASSERT_TRUE(ended) << run.log();
  EXPECT_TRUE(ended->code && *ended->code != 0) << run.log();
  const std::string log = run.log();
  EXPECT_NE(log.find("Failed to setup app: error encountered during setup hook: tarnwick-server on port 8100 "
                     "exited during startup (exit status: 3)."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Window created"), std::string::npos) << log;

  // Nothing of the engine outlives the start.
  std::vector<pid_t> left = engine;
  for (int i = 0; i < 250 && !left.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::erase_if(left, [](pid_t pid) { return !at::alive(pid); });
  }
  EXPECT_EQ(left, std::vector<pid_t>{}) << "of " << engine.size() << " processes of the web engine";
  EXPECT_EQ(inst_.live_servers(), std::vector<pid_t>{});
}

}  // namespace
