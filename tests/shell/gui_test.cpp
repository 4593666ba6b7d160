// The shell end to end: the test application (test_app.cpp) with real
// windows and real WebKit pages served by a loopback server of this test on a
// free port. Pages call commands through window.desktop and post what they
// got back to the server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/shell/child.hpp"

namespace tw::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Child;

// A page helper every test page shares: run(name, cmd, args) records the
// outcome of one call; post(from) sends the record home.
constexpr const char* kPageHelper = R"js(
const r = {};
async function run(name, cmd, args) {
  try { r[name] = {ok: true, value: await desktop.invoke(cmd, args)}; }
  catch (e) { r[name] = {ok: false, value: e}; }
}
function post(from) {
  return fetch(HOME + "/result?from=" + from, {method: "POST", mode: "no-cors", body: JSON.stringify(r)});
}
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
)js";

constexpr const char* kMainPage = R"html(<!doctype html><title>main</title>
<iframe src="http://127.0.0.1:PORT/frame.html"></iframe>
<iframe sandbox="allow-scripts" src="http://localhost:PORT/opaque.html"></iframe>
<script>HELPER
(async () => {
  await run("echo", "echo", {x: 1, s: "\u00e9"});
  await run("unknown", "no_such_command", {});
  await run("case", "Echo", {});
  await run("add", "add", {a: 2, b: 3});
  await run("add_missing", "add", {a: 2});
  await run("add_type", "add", {a: 2, b: "3"});
  await run("add_range", "add", {a: 2, b: 5000000000});
  await run("later", "later", {});
  await run("drop", "drop", {});
  await run("bad_utf8", "bad_utf8", {});
  await run("title", "plugin:window|title", {});
  await run("inner", "plugin:window|inner_size", {});
  await run("view_size", "plugin:webview|webview_size", {});
  await run("view_pos", "plugin:webview|webview_position", {});
  await run("version", "plugin:app|version", {});
  await run("menu", "plugin:menu|new", {});
  await run("unlisted", "plugin:window|close", {});
  await run("origin", "plugin:probe|origin", {});
  const got = [];
  const ch = new desktop.Channel((m) => got.push(m.n));
  // Messages sent before the handler answered are handed over before the
  // call settles: no waiting here.
  await run("ticks", "plugin:probe|ticks", {count: 300, onEvent: ch});
  r.ticks_seen = got.slice();
  const own = [];
  await run("own_ticks", "ticks", {onEvent: new desktop.Channel((m) => own.push(m.n))});
  r.own_ticks_seen = own.slice();
  // The old request route is gone: a Blob body toward it fails in the page
  // and the application keeps answering.
  try { await fetch("ipc://localhost/echo", {method: "POST", body: new Blob(["{}"])}); r.old_route = "answered"; }
  catch (e) { r.old_route = "failed"; }
  await run("after_blob", "echo", {after: true});
  const payloads = [];
  await desktop.event.listen("ping", (e) => payloads.push(e.payload));
  await desktop.event.emit("ping", {v: 1});
  for (let i = 0; i < 200 && payloads.length < 1; i++) await sleep(25);
  r.event_payloads = payloads;
  await post("main");
})();
</script>)html";

// A foreign origin inside the program's page: neither plug-in commands nor
// the program's own get through, and script cannot claim another origin,
// neither by redefining what it sees nor by talking to the relay itself.
constexpr const char* kFramePage = R"html(<!doctype html><script>HELPER
(async () => {
  await run("title", "plugin:window|title", {});
  await run("version", "plugin:app|version", {});
  await run("echo", "echo", {y: 2});
  Object.defineProperty(window, "origin", {get: () => "http://localhost:PORT"});
  Object.defineProperty(Document.prototype, "URL", {get: () => "http://localhost:PORT/"});
  const saved = {stringify: JSON.stringify, parse: JSON.parse, dispatch: EventTarget.prototype.dispatchEvent,
                 listen: EventTarget.prototype.addEventListener};
  JSON.stringify = () => '{"cmd":"plugin:window|title","origin":"http://localhost:PORT"}';
  JSON.parse = () => ({ok: true, value: "forged"});
  EventTarget.prototype.dispatchEvent = function () { return false; };
  EventTarget.prototype.addEventListener = function () {};
  await run("redefined", "plugin:window|title", {});
  Object.assign(JSON, {stringify: saved.stringify, parse: saved.parse});
  EventTarget.prototype.dispatchEvent = saved.dispatch;
  EventTarget.prototype.addEventListener = saved.listen;
  r.handler_seen = !!(window.webkit && window.webkit.messageHandlers);
  r.direct = await new Promise((resolve) => {
    document.addEventListener("tarnwick-bridge-answer", (e) => resolve(e.detail), {once: true});
    document.dispatchEvent(new CustomEvent("tarnwick-bridge-call", {cancelable: true,
      detail: '777 {"cmd":"plugin:window|title","args":{},"origin":"http://localhost:PORT"}'}));
  });
  await post("frame");
})();
</script>)html";

// Runs inside a sandboxed frame whose origin is opaque, so every call should be refused.
constexpr const char* kOpaquePage = R"html(<!doctype html><script>HELPER
(async () => {
  await run("title", "plugin:window|title", {});
  await run("echo", "echo", {z: 3});
  await post("opaque");
})();
</script>)html";

constexpr const char* kRemotePage = R"html(<!doctype html><script>HELPER
(async () => {
  await run("title", "plugin:window|title", {});
  await run("version", "plugin:app|version", {});
  await run("echo", "echo", {w: 4});
  await post("remote");
})();
</script>)html";

// Posts at once, which only tells the test that the window exists and its page ran.
constexpr const char* kBlankPage = R"html(<!doctype html><script>HELPER
post("blank");
</script>)html";

// Serves the test pages and gathers the records they post. The condition variable wakes result()
// when a record arrives.
class PageServer {
 public:
  PageServer() {
    auto page = [this](const char* body) {
      return [this, body](const httplib::Request& req, httplib::Response& res) {
        std::string html = body;
        replace_all(html, "HELPER", std::string("const HOME = \"http://") + req.get_header_value("Host") + "\";" +
                                        kPageHelper);
        // port_ is set at bind time, before listening starts, so every request already sees the
        // real port.
        replace_all(html, "PORT", std::to_string(port_));
        res.set_content(html, "text/html");
      };
    };
    server_.Get("/main.html", page(kMainPage));
    server_.Get("/frame.html", page(kFramePage));
    server_.Get("/opaque.html", page(kOpaquePage));
    server_.Get("/remote.html", page(kRemotePage));
    server_.Get("/blank.html", page(kBlankPage));
    // Records are kept by their from parameter, so a later post from the same page replaces the
    // earlier one.
    server_.Post("/result", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      results_[req.get_param_value("from")] = req.body;
      cv_.notify_all();
      res.set_content("", "text/plain");
    });
    // Binding picks a free port, so parallel runs do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    // stop() makes listen_after_bind return, so the join that follows does not block.
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string local(const std::string& path) const { return "http://localhost:" + std::to_string(port_) + path; }
  std::string remote(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The posted record from `from`, or null on time-out.
  json result(const std::string& from, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return results_.contains(from); })) return nullptr;
    return json::parse(results_[from], nullptr, false);
  }
  void forget() {
    // Called before each test so that a record left by an earlier test cannot satisfy a wait.
    std::lock_guard lock(mu_);
    results_.clear();
  }

 private:
  static void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // never scanned again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> results_;
};

PageServer* g_server = nullptr;

class ShellGui : public ::testing::Test {
 protected:
  // One server serves every test in the suite, so its port and bound socket stay the same across
  // tests.
  static void SetUpTestSuite() { g_server = new PageServer(); }  // NOLINT: lives for the suite
  static void TearDownTestSuite() {
    delete g_server;  // NOLINT
    g_server = nullptr;
  }
  void SetUp() override { g_server->forget(); }

  PageServer& server() { return *g_server; }

  // Starts the test application with windows at the given addresses.
  std::unique_ptr<Child> start(std::vector<std::pair<std::string, std::string>> windows,
                               std::vector<std::string> extra = {}, std::vector<std::string> unset = {}) {
    // --ours is the localhost prefix without a path, and the title carries this process id so
    // xdotool finds only this run's windows.
    std::vector<std::string> argv{TW_SHELL_TEST_APP, "--frontend", server().local("/"), "--ours", server().local(""),
                                  "--title", title_};
    for (auto& [label, url] : windows) {
      argv.push_back("--window");
      // Each window is passed as label=url. Its title becomes the shared title, a space, and the
      // label, as window_id expects.
      argv.push_back(label + "=" + url);
    }
    for (auto& e : extra) argv.push_back(e);
    // Child puts the app in its own process group and removes the named variables from its
    // environment.
    return std::make_unique<Child>(argv, unset);
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    // Counts non-overlapping occurrences; a repeated Exit line would show as 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  // Status 0 after exactly one Exit event.
  static void expect_clean_exit(Child& app) {
    auto status = app.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "the application did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << app.err();
    // Exactly one "event Exit" line, so a run that ended without it, or reported it twice, fails.
    EXPECT_EQ(count(app.out(), "event Exit\n"), 1) << app.out();
  }

  std::string window_id(const std::string& label) {
    // The anchored pattern matches one label's window only, and --sync waits until it exists. The
    // first output line is its id.
    std::string out = testing::run_tool({"/usr/bin/xdotool", "search", "--sync", "--name", "^" + title_ + " " + label + "$"});
    return out.substr(0, out.find('\n'));
  }

  std::string title_ = "tw-shell-test-" + std::to_string(::getpid());
};

TEST_F(ShellGui, PageCallsAreAnsweredAndDecidedOnTheCallingFramesOrigin) {
  auto app = start({{"main", server().local("/main.html")}, {"remote", server().remote("/remote.html")}});
  const std::string acl_title = "Command plugin:window|title not allowed by ACL";

  // Blocks until the main page has posted, or for 30 seconds; a null result means the page never
  // finished.
  json main = server().result("main");
  ASSERT_TRUE(main.is_object()) << app->err();
  EXPECT_EQ(main["echo"], (json{{"ok", true}, {"value", {{"x", 1}, {"s", "\u00e9"}}}}));
  EXPECT_EQ(main["unknown"], (json{{"ok", false}, {"value", "command no_such_command not found"}}));
  EXPECT_EQ(main["case"], (json{{"ok", false}, {"value", "command Echo not found"}}));
  EXPECT_EQ(main["add"], (json{{"ok", true}, {"value", 5}}));
  // All three calls are rejected with an error naming command `add` and key `b`. 5000000000 is
  // past the 32-bit range, so it fails as well as a string does.
  for (const char* bad : {"add_missing", "add_type", "add_range"}) {
    EXPECT_EQ(main[bad]["ok"], false) << bad;
    std::string text = main[bad]["value"];
    EXPECT_NE(text.find("`add`"), std::string::npos) << text;
    EXPECT_NE(text.find("`b`"), std::string::npos) << text;
  }
  EXPECT_EQ(main["later"], (json{{"ok", true}, {"value", "later"}}));
  // A handler that drops the call without answering still settles it, with this error.
  EXPECT_EQ(main["drop"], (json{{"ok", false}, {"value", "the command gave no answer"}}));
  // Each invalid byte comes back as U+FFFD, so the answer stays valid text.
  EXPECT_EQ(main["bad_utf8"], (json{{"ok", true}, {"value", "a\ufffd\ufffd"}}));
  EXPECT_EQ(main["own_ticks_seen"], (json::array({0, 1, 2})));
  EXPECT_EQ(main["title"], (json{{"ok", true}, {"value", title_ + " main"}}));
  EXPECT_EQ(main["inner"], (json{{"ok", true}, {"value", {{"width", 640}, {"height", 480}}}}));
  // The web view fills the window below its menu bar.
  ASSERT_EQ(main["view_size"]["ok"], true) << main["view_size"];
  ASSERT_EQ(main["view_pos"]["ok"], true) << main["view_pos"];
  const json& view_size = main["view_size"]["value"];
  const json& view_pos = main["view_pos"]["value"];
  // The web view is as wide as the window and starts at x 0. Its top is below zero for the menu
  // bar, and its bottom edge lands at the window's height of 480.
  EXPECT_EQ(view_size["width"], 640) << main["view_size"];
  EXPECT_EQ(view_pos["x"], 0) << main["view_pos"];
  EXPECT_GT(view_pos["y"].get<int>(), 0) << main["view_pos"];
  EXPECT_EQ(view_pos["y"].get<int>() + view_size["height"].get<int>(), 480);
  EXPECT_EQ(main["version"], (json{{"ok", true}, {"value", "1.2.3"}}));
  // The test screen is 1920x1080 at scale 1, with no panel taking space.
  EXPECT_NE(app->err().find("monitor 1920x1080 scale 1\n"), std::string::npos) << app->err();
  EXPECT_EQ(main["menu"], (json{{"ok", false}, {"value", "command plugin:menu|new is not available in this build"}}));
  // window|close is not on the allowed list, so it is refused even from the frontend origin.
  EXPECT_EQ(main["unlisted"], (json{{"ok", false}, {"value", "Command plugin:window|close not allowed by ACL"}}));
  // The probe answers the calling frame's origin, the localhost server with no path.
  EXPECT_EQ(main["origin"]["value"], server().local(""));
  EXPECT_EQ(main["ticks"], (json{{"ok", true}, {"value", 300}}));
  json expected_ticks = json::array();
  for (int i = 0; i < 300; ++i) expected_ticks.push_back(i);
  // All 300 messages arrive in order before the call settles.
  EXPECT_EQ(main["ticks_seen"], expected_ticks);
  EXPECT_EQ(main["event_payloads"], (json::array({{{"v", 1}}})));

  EXPECT_EQ(main["old_route"], "failed");
  EXPECT_EQ(main["after_blob"], (json{{"ok", true}, {"value", {{"after", true}}}}));

  // Pages that are not the program's own (here: any origin but the test
  // server's localhost one) are refused the program's commands as well.
  const auto refused = [](const char* name) {
    return json{{"ok", false}, {"value", std::string("Command ") + name + " not allowed by ACL"}};
  };
  json frame = server().result("frame");
  ASSERT_TRUE(frame.is_object());
  EXPECT_EQ(frame["title"], (json{{"ok", false}, {"value", acl_title}}));
  EXPECT_EQ(frame["version"], (json{{"ok", false}, {"value", "Command plugin:app|version not allowed by ACL"}}));
  EXPECT_EQ(frame["echo"], refused("echo"));
  // Redefining origin, URL, JSON and event dispatch inside the frame still leaves the decision on
  // the frame's real origin.
  EXPECT_EQ(frame["redefined"], (json{{"ok", false}, {"value", acl_title}}));
  EXPECT_EQ(frame["handler_seen"], false);
  const std::string direct = frame["direct"];
  // A direct bridge event is answered under the id it sent, "777 ", followed by the JSON answer,
  // which is still the refusal.
  ASSERT_EQ(direct.rfind("777 ", 0), 0u) << direct;
  EXPECT_EQ(json::parse(direct.substr(4)), (json{{"ok", false}, {"value", acl_title}})) << direct;

  json opaque = server().result("opaque");
  ASSERT_TRUE(opaque.is_object());
  EXPECT_EQ(opaque["title"], (json{{"ok", false}, {"value", acl_title}}));
  EXPECT_EQ(opaque["echo"], refused("echo"));

  // A window keeps to the program's own pages: the one sent to the remote
  // address never shows it, so that page's script never runs at all.
  EXPECT_TRUE(server().result("remote", 3s).is_null()) << server().result("remote", 0s);

  ::kill(app->pid(), SIGTERM);
  // SIGTERM must still end the app through one Exit event and status 0.
  expect_clean_exit(*app);
}

// The window manager's close request (WM_DELETE_WINDOW), as a title-bar close
// button sends it.
void request_close(const std::string& window) {
  // Uses its own display connection; in this void function, ASSERT_NE returns early when the
  // display cannot be opened.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  // xdotool prints window ids in decimal, so stoul gives the X window id.
  ev.xclient.window = std::stoul(window);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // Sent with no event mask, the message is delivered to the client that owns the window.
  XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
  // Flushing before closing the display makes sure the request is actually sent.
  XFlush(d);
  XCloseDisplay(d);
}

TEST_F(ShellGui, ClosingTheLastWindowDeliversReadyExitRequestedExitOnceThenStatusZero) {
  auto app = start({{"main", server().local("/blank.html")}});
  // Waiting for the blank page's post ensures the window exists before it is looked up.
  ASSERT_TRUE(server().result("blank").is_object()) << app->err();
  std::string id = window_id("main");
  ASSERT_FALSE(id.empty());
  request_close(id);
  expect_clean_exit(*app);
  // Closing the last window produces ExitRequested between Ready and Exit.
  EXPECT_EQ(app->out(), "event Ready\nevent ExitRequested\nevent Exit\n");
}

TEST_F(ShellGui, CtrlQQuitsThroughTheExitEvent) {
  auto app = start({{"main", server().local("/blank.html")}});
  ASSERT_TRUE(server().result("blank").is_object()) << app->err();
  std::string id = window_id("main");
  ASSERT_FALSE(id.empty());
  // GTK does not act on keys sent with XSendEvent (key --window) here,
  // so the key goes through XTEST into the focused window.
  testing::run_tool({"/usr/bin/xdotool", "windowfocus", "--sync", id, "key", "--clearmodifiers", "ctrl+q"});
  expect_clean_exit(*app);
  // Unlike a window close, Ctrl+Q exits with no ExitRequested event.
  EXPECT_EQ(app->out(), "event Ready\nevent Exit\n");
}

TEST_F(ShellGui, TerminationSignalsQuitThroughTheExitEvent) {
  // Each signal gets a fresh application, since the first one ends the process.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto app = start({{"main", server().local("/blank.html")}});
    // Signalling before Ready could hit the app mid-setup; waiting makes the expected event
    // sequence certain.
    ASSERT_TRUE(app->wait_for_output("event Ready\n", 30s)) << app->err();
    ::kill(app->pid(), sig);
    expect_clean_exit(*app);
    EXPECT_EQ(app->out(), "event Ready\nevent Exit\n");
  }
}

TEST_F(ShellGui, FailedSetupHookReportsAndExitsOneWithoutEvents) {
  // The app is made to fail its setup hook with this text, and the text must reach stderr.
  auto app = start({{"main", server().local("/blank.html")}}, {"--fail-setup", "the server \"x\" is gone"});
  auto status = app->wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(app->err().find("Failed to setup app: error encountered during setup hook: the server \"x\" is gone\n"),
            std::string::npos)
      << app->err();
  // Empty stdout shows that no event, not even Ready, was delivered.
  EXPECT_EQ(app->out(), "");
}

TEST_F(ShellGui, BuildFailsWithAMessageWithoutADisplayOrWithAFailingPlugin) {
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> unset;
    const char* message;
  };
  // Unsetting both display variables leaves GTK with no display. --failing-plugin makes the
  // probe's initialize fail.
  for (const Case& c : {Case{{}, {"DISPLAY", "WAYLAND_DISPLAY"}, "build failed: cannot initialise GTK"},
                        Case{{"--failing-plugin"}, {}, "build failed: plugin probe failed to initialize: probe refuses to start"}}) {
    auto app = start({{"main", server().local("/blank.html")}}, c.extra, c.unset);
    auto status = app->wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    // A build failure exits with 101, unlike the 1 of a failed setup hook.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << *status;
    EXPECT_NE(app->out().find(c.message), std::string::npos) << app->out();
    // The build message goes to stdout, but no event line may appear, since the app never started
    // running.
    EXPECT_EQ(app->out().find("event"), std::string::npos);
  }
}

}  // namespace
}  // namespace tw::shell
