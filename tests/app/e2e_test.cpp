// The real application under X (Xvfb in CI), with the fixture server started
// as its tarnwick-server. Needs the port range 8100-8199 free of other
// listeners: these tests hold the port_range lock and check that first.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/app/app_harness.hpp"
#include "tests/support/process.hpp"
#include "tests/support/x_window.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace at = tw::apptest;
namespace ts = tw::test_support;

namespace {

// This suffix ends the shell's refusal for any plug-in command the access list denies.
const std::string kAcl = " not allowed by ACL";

// Runs a tool found through PATH and waits for it; its exit code, or -1.
int run_tool(const std::vector<std::string>& args) { return ts::run(args).exit_code; }

// Runs a tool and gives its standard output, or none when it failed.
std::optional<std::string> tool_output(const std::vector<std::string>& args) {
  auto r = ts::run(args);
  if (r.exit_code != 0) return std::nullopt;
  return std::move(r.out);
}

// Serves the foreign-origin frame from 127.0.0.1 on a port of its own.
class FrameServer {
 public:
  FrameServer() {
    page_ = at::read_file(fs::path(TW_APP_PAGES) / "frame.html");
    server_.Get("/frame", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_, "text/html");
    });
    // bind_to_any_port picks a free port and returns it. listen_after_bind then serves on that
    // socket in the thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FrameServer() {
    // stop() must come before join(), because listen_after_bind blocks until the server is
    // stopped.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/frame"; }

 private:
  std::string page_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class EndToEnd : public testing::Test {
 protected:
  // These checks ensure any port the application uses was free before it started. Leftovers from
  // an earlier run would otherwise be counted as this run's.
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (scripts/test.sh provides Xvfb)";
    ASSERT_EQ(at::listening_ports(), std::vector<int>{}) << "ports 8100-8199 must be free";
    ASSERT_TRUE(at::wait_until_bindable(8110, 70s)) << "ports from 8100 stay held";
  }

  // The prelude defines the constants the page script reads, and the script file follows it.
  std::string scenario(const std::string& prelude, const char* file) {
    return prelude + "\n" + at::read_file(fs::path(TW_APP_PAGES) / file);
  }

  // Starts the application and waits for its window.
  at::AppRun start_ready(const at::Install& inst) {
    at::AppRun run = inst.start();
    // The application is taken as ready once it logs this line. A timeout fails the test but still
    // returns the run.
    EXPECT_TRUE(run.wait_for_log("Window created for ", 60s)) << run.log();
    return run;
  }

  // The enumerator order matters: WayCase stores these as the integers 0 to 4, and EveryWayOut
  // casts them back.
  enum class Way { CloseWindow, CtrlQ, Term, Int, Hup };

  // Ends the application as a user or the system would.
  void quit(at::AppRun& run, Way way) {
    switch (way) {
      case Way::CloseWindow:
      case Way::CtrlQ: {
        // Both window ways need the window owned by the run's pid and titled Tarnwick.
        auto window = ts::find_window(run.pid(), "Tarnwick");
        ASSERT_TRUE(window) << "no window titled Tarnwick";
        if (way == Way::CloseWindow) {
          ASSERT_TRUE(ts::request_close(*window));
        } else {
          const std::string id = std::to_string(*window);
          // xdotool focuses the window, waits for the focus, clears held modifiers and then sends
          // ctrl+q. Only exit code 0 counts as delivered.
          ASSERT_EQ(run_tool({"xdotool", "windowfocus", "--sync", id, "key", "--clearmodifiers", "ctrl+q"}), 0);
        }
        break;
      }
      case Way::Term: run.signal(SIGTERM); break;
      case Way::Int: run.signal(SIGINT); break;
      case Way::Hup: run.signal(SIGHUP); break;
    }
  }

  // A clean exit means the process ended within the timeout, with code 0 and no terminating
  // signal.
  void expect_clean_exit(at::AppRun& run, std::chrono::seconds timeout = 30s) {
    auto ended = run.wait(timeout);
    ASSERT_TRUE(ended) << "the application did not end\n" << run.log();
    EXPECT_EQ(ended->code, std::optional<int>(0)) << run.log();
    EXPECT_EQ(ended->signal, std::nullopt);
  }

  // Everything a run started must be gone once it has ended.
  void expect_nothing_left(const at::Install& inst) {
    // No server pid from this install may be alive, and no port in the range may have a listener.
    EXPECT_EQ(inst.live_servers(), std::vector<pid_t>{});
    EXPECT_EQ(at::listening_ports(), std::vector<int>{});
  }
};

// argv[0] is the install-specific server path, so only the rest of argv is compared.
json argv_tail(const json& record) {
  json out = json::array();
  const auto& argv = record["argv"];
  for (std::size_t i = 1; i < argv.size(); ++i) out.push_back(argv[i]);
  return out;
}

TEST_F(EndToEnd, PageReachesTheFourCommandsAndIsRefusedPluginCalls) {
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  FrameServer frame;
  inst.write("scenario.js", scenario("const FRAME_URL = '" + frame.url() + "';", "commands.js"));
  at::AppRun run = start_ready(inst);

  // The UI server must take the first port, and the window must be created for it on the very next
  // log line.
  EXPECT_NE(run.log().find("UI server ready on port 8100\nWindow created for http://127.0.0.1:8100\n"),
            std::string::npos)
      << run.log();
  auto window = ts::find_window(run.pid(), "Tarnwick");
  ASSERT_TRUE(window) << "no window titled Tarnwick";
  // A 1920 x 1080 screen gives the capped size.
  EXPECT_EQ(ts::window_size(*window), std::make_pair(1400, 900));

  auto r = inst.wait_result("commands", 60s);
  ASSERT_TRUE(r) << run.log();
  const json& res = *r;
  SCOPED_TRACE(res.dump(1));
  EXPECT_TRUE(res["bridge"].get<bool>());
  // Before the page spawns anything, only the UI server on 8100 is listed. Later spawns take 8101
  // onward in order.
  EXPECT_EQ(res["list0"], json::parse(R"({"ok":true,"value":[8100]})"));
  EXPECT_EQ(res["spawnAbsent"], json::parse(R"({"ok":true,"value":{"port":8101,"url":"http://localhost:8101"}})"));
  EXPECT_EQ(res["spawnNull"], json::parse(R"({"ok":true,"value":{"port":8102,"url":"http://localhost:8102"}})"));
  EXPECT_EQ(res["spawnEmpty"]["value"]["port"], 8103);
  EXPECT_EQ(res["spawnAbc"]["value"]["port"], 8104);

  // The character reaches the server's argv as given; the number starts nothing.
  const auto starts = inst.starts();
  // There are five starts: the UI server plus four successful spawns. The rejected spawnNumber
  // started nothing.
  ASSERT_EQ(starts.size(), 5u);
  const std::string path = inst.server().string();
  EXPECT_EQ(starts[0].second["argv"], json({path, "--port", "8100"}));
  EXPECT_EQ(argv_tail(starts[1].second), json({"--port", "8101"}));
  EXPECT_EQ(argv_tail(starts[2].second), json({"--port", "8102"}));
  EXPECT_EQ(argv_tail(starts[3].second), json({"--port", "8103", "-c", ""}));
  EXPECT_EQ(argv_tail(starts[4].second), json({"--port", "8104", "-c", "abc"}));

  const auto rejected_naming = [&](const char* key, const char* arg) {
    const json& a = res[key];
    EXPECT_FALSE(a["ok"].get<bool>()) << key;
    // A missing error field gives an empty string, so the find below fails rather than throwing.
    const std::string text = a.value("error", "");
    EXPECT_NE(text.find(arg), std::string::npos) << key << ": " << text;
  };
  rejected_naming("spawnNumber", "character");
  rejected_naming("killString", "port");
  rejected_naming("killTooBig", "port");
  rejected_naming("killNegative", "port");
  rejected_naming("killMissing", "port");
  auto listed = res["listAfter"]["value"].get<std::vector<int>>();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<int>{8100, 8101, 8102, 8103, 8104}));

  EXPECT_EQ(res["killNever"], json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(res["path"], json({{"ok", true}, {"value", path}}));
  EXPECT_EQ(res["aclUpdater"], json({{"ok", false}, {"error", "Command plugin:updater|check" + kAcl}}));
  EXPECT_EQ(res["aclTitle"], json({{"ok", false}, {"error", "Command plugin:window|title" + kAcl}}));
  // Unknown names, and a real name in different case, are refused with a not found error.
  for (const char* key : {"unknown", "caseDifferent"}) {
    EXPECT_FALSE(res[key]["ok"].get<bool>()) << key;
    EXPECT_NE(res[key].value("error", "").find("not found"), std::string::npos) << key;
  }

  // The foreign frame gets no plug-in call through, whichever way the shell
  // keeps it out: no bridge at all, or the ACL refusal.
  const json& f = res["frame"];
  ASSERT_FALSE(f.contains("timeout")) << "the foreign frame never answered";
  // A frame that has a bridge must see every call refused by the access list. A frame without one
  // only has to have answered.
  if (f["data"]["bridge"].get<bool>()) {
    for (const auto& [cmd, answer] : f["data"]["calls"].items())
      EXPECT_EQ(answer, json({{"ok", false}, {"error", "Command " + cmd + kAcl}})) << cmd;
  }

  quit(run, Way::CloseWindow);
  expect_clean_exit(run);
  expect_nothing_left(inst);
}

struct WayCase {
  const char* name;
  // The Way value is stored as its integer because Way is a protected member of EndToEnd and
  // cannot be named here.
  int way;
};

class EveryWayOut : public EndToEnd, public testing::WithParamInterface<WayCase> {};

TEST_P(EveryWayOut, StopsEveryServerAndExitsZero) {
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  inst.write("scenario.js", scenario("const SESSIONS = [null, 'one', 'two'];", "sessions.js"));
  at::AppRun run = start_ready(inst);
  auto r = inst.wait_result("sessions", 60s);
  ASSERT_TRUE(r) << run.log();
  // Four means the UI server plus one server for each of the three sessions.
  ASSERT_EQ((*r)["list"]["value"].size(), 4u) << r->dump();
  ASSERT_EQ(inst.live_servers().size(), 4u);

  quit(run, static_cast<Way>(GetParam().way));
  expect_clean_exit(run);
  expect_nothing_left(inst);
}

INSTANTIATE_TEST_SUITE_P(Ways, EveryWayOut,
                         testing::Values(WayCase{"CloseWindow", 0}, WayCase{"CtrlQ", 1},
                                         WayCase{"SIGTERM", 2}, WayCase{"SIGINT", 3},
                                         WayCase{"SIGHUP", 4}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(EndToEnd, SessionIgnoringTermCostsItsGracePeriodAndIsStillStopped) {
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  inst.write("scenario.js", scenario("const SESSIONS = ['ignore-term', 'polite'];", "sessions.js"));
  at::AppRun run = start_ready(inst);
  ASSERT_TRUE(inst.wait_result("sessions", 60s)) << run.log();
  // Three means the UI server plus the two sessions.
  ASSERT_EQ(inst.live_servers().size(), 3u);

  const auto asked = at::Clock::now();
  quit(run, Way::Term);
  expect_clean_exit(run);
  const auto took = at::Clock::now() - asked;
  // The grace period is a floor: a quicker exit would mean the server was
  // never given its chance to stop politely.
  EXPECT_GE(took, 1900ms);
  // The upper bound shows the server ignoring TERM was still stopped, not waited on indefinitely.
  EXPECT_LT(took, 15s);
  expect_nothing_left(inst);
}

TEST_F(EndToEnd, ServerExitingAtOnceFailsStartUpWithoutAWindow) {
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  // The marker makes the UI server itself fail to start, so setup fails before any window exists.
  inst.write("exit-at-once", "");
  at::AppRun run = inst.start();
  auto ended = run.wait(90s);
  ASSERT_TRUE(ended) << run.log();
  // The exit code must be present and nonzero. A signal death or a zero code both fail.
  EXPECT_TRUE(ended->code && *ended->code != 0) << run.log();
  const std::string log = run.log();
  EXPECT_NE(log.find("Failed to setup app: error encountered during setup hook: tarnwick-server on "
                     "port 8100 exited during startup (exit status: 3). This usually means the "
                     "sidecar rejected an argument or failed to import; run " +
                     inst.server().string() + " directly to see the error (INSTALL.md shows how).\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Window created"), std::string::npos) << log;
  EXPECT_FALSE(ts::find_window(run.pid(), "Tarnwick"));
  expect_nothing_left(inst);
}

TEST_F(EndToEnd, FollowingStartReapsTheLeftoverUiServer) {
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  at::AppRun first = start_ready(inst);
  // A crash: nothing of the application runs to stop its UI server.
  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait(10s));
  const auto left = inst.live_servers();
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(at::listening_ports(), std::vector<int>{8100}) << first.log();

  at::AppRun second = start_ready(inst);
  const std::string log = second.log();
  // The second run must reap the exact pid left behind, and only then report its own UI server
  // ready on 8100.
  const std::string reaped = "Reaping orphaned tarnwick-server (pid " + std::to_string(left[0]) + ") on port 8100\n";
  const auto at_reap = log.find(reaped);
  EXPECT_NE(at_reap, std::string::npos) << log;
  EXPECT_GT(log.find("UI server ready on port 8100\n"), at_reap) << log;
  EXPECT_FALSE(at::alive(left[0]));

  quit(second, Way::Term);
  expect_clean_exit(second);
  expect_nothing_left(inst);
}

TEST_F(EndToEnd, NoDisplayExits101SayingTheApplicationCouldNotBeBuilt) {
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  // DISPLAY is left out of the environment, while HOME and the runtime directory point into the
  // install.
  std::vector<std::string> env = {"HOME=" + inst.dir().string(), "XDG_RUNTIME_DIR=" + inst.runtime_dir().string()};
  if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
  at::AppRun run = at::AppRun::start(inst.app(), inst.dir() / "nodisplay.log", inst.dir(), env);
  auto ended = run.wait(30s);
  ASSERT_TRUE(ended);
  // The run must end with code 101, and its log must start with the build error text.
  EXPECT_EQ(ended->code, std::optional<int>(101));
  EXPECT_EQ(run.log().rfind("error while building the Tarnwick application: \"", 0), 0u) << run.log();
  expect_nothing_left(inst);
}

TEST(EndToEndWithoutServer, MissingServerExits101WithTheQuotedLookupMessageAndTouchesNothing) {
  at::TempDir dir("tw-app-alone");
  // Only the application is copied. No server exists anywhere it looks.
  fs::copy_file(TW_TARNWICK, dir.path() / "tarnwick");
  // Stand-ins for the system tools record any use: none may run.
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  for (const char* tool : {"lsof", "ps", "kill"}) {
    // Each stub only touches tool-ran, so the file's existence shows that one of them was run.
    std::ofstream(bin / tool) << "#!/bin/sh\ntouch \"" << (dir.path() / "tool-ran").string() << "\"\n";
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  // The stub directory comes first on PATH, so these names resolve to the stubs, not the system
  // tools.
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  const std::string home = dir.path().string();
  std::vector<std::string> env = {"PATH=" + path, "HOME=" + home};
  // DISPLAY is passed through when set, so the run gets far enough to fail on the missing server.
  if (const char* d = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + d);
  at::AppRun run = at::AppRun::start(dir.path() / "tarnwick", dir.path() / "app.log", dir.path(), env);
  auto ended = run.wait(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, std::optional<int>(101));
  // The whole log must be this single line, with the lookup message quoted inside it.
  EXPECT_EQ(run.log(),
            "Could not find the Tarnwick server: \"Could not find the tarnwick-server sidecar. Looked "
            "next to the executable, in binaries/ and dist/ relative to the working directory, and "
            "in ~/.tarnwick/.\"\n");
  EXPECT_FALSE(fs::exists(dir.path() / "tool-ran"));
}

}  // namespace

#ifdef TW_REAL_SERVER
// The real tarnwick-server's launcher in the real window. The capture is kept
// in the build tree (launcher.png) for a person to look at.
TEST_F(EndToEnd, RealServerShowsTheLauncherInTheWindow) {
  at::Install inst(TW_TARNWICK, TW_REAL_SERVER);
  at::AppRun run = start_ready(inst);
  auto window = ts::find_window(run.pid(), "Tarnwick");
  ASSERT_TRUE(window);
  const std::string id = std::to_string(*window);

  // Rendered once two captures half a second apart are the same and show more
  // than a blank page.
  const fs::path shot = fs::path(TW_SHOT_DIR) / "launcher.png";
  const fs::path previous = inst.dir() / "previous.png";
  bool settled = false;
  // This tries up to 40 times at 500 ms, about twenty seconds, and stops once two captures agree.
  for (int i = 0; i < 40 && !settled; ++i) {
    std::this_thread::sleep_for(500ms);
    // ImageMagick's import captures the window by id. A failed capture just moves on to the next
    // try.
    if (run_tool({"/usr/bin/import", "-window", id, shot.string()}) != 0) continue;
    // The %k format prints the number of unique colours. More than 16 is taken as more than a
    // blank page.
    auto colours = tool_output({"/usr/bin/convert", shot.string(), "-format", "%k", "info:"});
    settled = fs::exists(previous) && colours && std::stoi(*colours) > 16 &&
              run_tool({"/usr/bin/compare", "-metric", "AE", previous.string(), shot.string(), "null:"}) == 0;
    // The current capture becomes the one the next try is compared against.
    fs::copy_file(shot, previous, fs::copy_options::overwrite_existing);
  }
  EXPECT_TRUE(settled) << "the launcher page never settled";
  // The capture must have the window's capped size.
  EXPECT_EQ(tool_output({"/usr/bin/convert", shot.string(), "-format", "%wx%h", "info:"}),
            std::optional<std::string>("1400x900"));

  quit(run, Way::Term);
  expect_clean_exit(run);
  expect_nothing_left(inst);
}
#endif
