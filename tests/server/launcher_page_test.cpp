// The launcher page in a real WebKit view, served by the real tarnwick-server.
// A small stand-in for the shell's page API (window.desktop) is injected at
// document start, as the shell injects the real one; session frames load from
// a real session server. Needs an X display (the suite runs under Xvfb).
//
// Set TW_LAUNCHER_SNAPSHOT_DIR to a folder to also save PNG snapshots.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

#include "tests/server/server_harness.hpp"

namespace tw::server::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the GTK main loop until `done` or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // A blocking g_main_context_iteration can wait indefinitely when nothing happens. This 10 ms
  // source wakes it, so the deadline is checked at least that often.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

// One window with one web view; main thread only. Destroying it closes both.
class WebPage {
 public:
  WebPage(int width, int height, const std::string& user_script) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The script goes into the top frame at document start, so window.desktop exists before the
    // page's own scripts run. Session iframes do not get it.
    if (!user_script.empty()) {
      WebKitUserScript* script =
          webkit_user_script_new(user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    // The view keeps its own reference to the content manager, so this one is released.
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The lambda captures nothing, so unary + turns it into a plain function pointer for
    // G_CALLBACK. The WebPage itself is passed as user data, and the view is destroyed with the
    // window in the destructor.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<WebPage*>(self)->loaded_ = true;
                     }),
                     this);
    gtk_widget_show_all(window_);
  }
  ~WebPage() { gtk_widget_destroy(window_); }
  WebPage(const WebPage&) = delete;
  WebPage& operator=(const WebPage&) = delete;

  bool load(const std::string& url) {
    // Cleared first so a finished earlier load cannot satisfy the wait. The return is false if
    // loading takes longer than 20 s.
    loaded_ = false;
    webkit_web_view_load_uri(view_, url.c_str());
    return pump_until([this] { return loaded_; }, std::chrono::seconds(20));
  }

  // The JSON text of the expression's value, or nullopt on a script error.
  std::optional<std::string> eval(const std::string& expression) {
    struct Pending {
      bool done = false;
      std::optional<std::string> value;
    };
    // Pending is shared with the async callback through a heap copy of the shared_ptr. If the wait
    // times out and eval returns, a late callback still writes into live memory. On timeout the
    // value stays nullopt.
    auto pending = std::make_shared<Pending>();
    auto* keep = std::make_unique<std::shared_ptr<Pending>>(pending).release();  // the callback owns it
    // The expression is wrapped in an arrow so that comma expressions work. JSON.stringify quotes
    // strings: textContent "x" comes back as "\"x\"", and true comes back as "true".
    const std::string script = "JSON.stringify((() => (" + expression + "))())";
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          // Retakes ownership of the heap shared_ptr, so it is freed when the callback ends.
          std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v != nullptr) {
            if (jsc_value_is_string(v)) {
              char* s = jsc_value_to_string(v);
              (*p)->value = s;
              g_free(s);
            } else {
              (*p)->value = "undefined";
            }
            g_object_unref(v);
          } else {
            ADD_FAILURE() << "script error: " << (error ? error->message : "?");
            g_clear_error(&error);
          }
          (*p)->done = true;
        },
        keep);
    pump_until([&] { return pending->done; }, std::chrono::seconds(10));
    return pending->value;
  }

  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      // !! turns any value into true or false. A script error yields nullopt, which is not "true",
      // so polling continues until the limit.
      if (eval("!!(" + condition + ")") == "true") return true;
      // Lets the page run for about 30 ms between polls.
      pump_until([] { return false; }, std::chrono::milliseconds(30));
    }
    return false;
  }

  void snapshot(const std::string& name) {
    const char* dir = std::getenv("TW_LAUNCHER_SNAPSHOT_DIR");
    // Snapshots are optional. Without the variable, or with it empty, this does nothing.
    if (dir == nullptr || *dir == '\0') return;
    pump_until([] { return false; }, std::chrono::milliseconds(400));  // let frames paint
    struct Shot {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          s->done = true;
        },
        &shot);
    pump_until([&] { return shot.done; }, std::chrono::seconds(10));
    if (shot.surface == nullptr) return;
    // Saved as <dir>/<name>.png.
    cairo_surface_write_to_png(shot.surface, (std::string(dir) + "/" + name + ".png").c_str());
    cairo_surface_destroy(shot.surface);
  }

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
};

// Stands in for the shell's page API: answers from window.__stub, records calls.
std::string stub_bridge(std::uint16_t ui_port, std::uint16_t session_port) {
  const std::string ui = std::to_string(ui_port), session = std::to_string(session_port);
  // Every invoke is logged in window.__calls, with args as null when omitted, and is answered
  // after a 5 ms timer, so the page always waits on a promise. Tests change window.__stub at run
  // time to steer answers. spawnError and killError turn the next spawn or kill into a rejection
  // with that text. kill_server also removes the port from the list. Unknown commands reject.
  return R"JS(
window.__calls = [];
window.__stub = {
  servers: [)JS" + ui + ", " + session + R"JS(],
  binary: "/opt/Tarnwick/bin/tarnwick-server",
  spawnError: null,
  killError: null,
};
window.desktop = {
  invoke(cmd, args) {
    window.__calls.push({ cmd, args: args === undefined ? null : args });
    const s = window.__stub;
    return new Promise((resolve, reject) => setTimeout(() => {
      if (cmd === "list_servers") return resolve(s.servers.slice());
      if (cmd === "get_binary_path") return resolve(s.binary);
      if (cmd === "spawn_server") {
        if (s.spawnError !== null) return reject(s.spawnError);
        return resolve({ port: )JS" + session + R"JS(, url: "http://localhost:)JS" + session + R"JS(" });
      }
      if (cmd === "kill_server") {
        if (s.killError !== null) return reject(s.killError);
        s.servers = s.servers.filter((p) => p !== args.port);
        return resolve(null);
      }
      reject("command " + cmd + " not found");
    }, 5));
  },
};
)JS";
}

class LauncherPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtk_init_check fails without a display, and the case is skipped rather than failed.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }

  static std::string launcher_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  static Child start(std::uint16_t port, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {server_path(), "--port", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child c(argv);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // yields a Child.
    EXPECT_TRUE(wait_listening(c, port)) << c.stderr_text();
    return c;
  }
};

TEST_F(LauncherPage, WithoutTheBridgeItSaysSoAndDisablesEveryControl) {
  const std::uint16_t port = free_port();
  Child ui = start(port);
  // An empty user script means no window.desktop, so the page must detect the missing bridge.
  WebPage page(1200, 760, "");
  ASSERT_TRUE(page.load(launcher_url(port)));
  ASSERT_TRUE(page.wait_for("document.body.dataset.bridge === 'absent'"));
  EXPECT_EQ(page.eval("document.getElementById('notice').hidden"), "false");
  EXPECT_EQ(page.eval("document.getElementById('notice').textContent.includes('native bridge is absent')"), "true");
  EXPECT_EQ(page.eval("document.getElementById('bridge-state').textContent"), "\"Native bridge absent\"");
  // Only the error dialog's close button stays usable.
  EXPECT_EQ(page.eval("[...document.querySelectorAll('input, button')].filter(b => !b.disabled).map(b => b.id)"),
            "[\"error-close\"]");
  page.snapshot("launcher-no-bridge");
}

TEST_F(LauncherPage, ListsStartsAndShowsSessionsThroughTheBridge) {
  const std::uint16_t ui_port = free_port();
  const std::uint16_t session_port = free_port();
  Child ui = start(ui_port);
  // The session server gets a name with markup, and the page must later show it as text.
  Child session = start(session_port, {"-c", "<b>Zed</b>"});
  WebPage page(1400, 900, stub_bridge(ui_port, session_port));
  ASSERT_TRUE(page.load(launcher_url(ui_port)));
  ASSERT_TRUE(page.wait_for("document.body.dataset.ready === 'true'"));

  EXPECT_EQ(page.eval("document.getElementById('binary').textContent"), "\"/opt/Tarnwick/bin/tarnwick-server\"");
  // The stub lists the UI port first. The expectation sorts the two ports, so the page must list
  // servers in ascending port order.
  const auto [low, high] = std::minmax(ui_port, session_port);
  EXPECT_EQ(page.eval("[...document.querySelectorAll('#servers li')].map(li => li.dataset.port)"),
            "[\"" + std::to_string(low) + "\",\"" + std::to_string(high) + "\"]");
  EXPECT_EQ(page.eval("document.querySelector('#servers li[data-port=\"" + std::to_string(ui_port) +
                      "\"] .badge').textContent"),
            "\"UI server · this page\"");

  // The trailing 0 gives the comma expression a value JSON can encode. requestSubmit itself
  // returns undefined.
  page.eval("(document.getElementById('character').value = '<b>Zed</b>', "
            "document.getElementById('start-form').requestSubmit(), 0)");
  ASSERT_TRUE(page.wait_for("document.querySelector('.tab') !== null"));
  EXPECT_EQ(page.eval("window.__calls.filter(c => c.cmd === 'spawn_server').map(c => c.args)"),
            "[{\"character\":\"<b>Zed</b>\"}]");
  // The name is text, not markup.
  EXPECT_EQ(page.eval("document.querySelector('.tab span').textContent"),
            "\"<b>Zed</b> :" + std::to_string(session_port) + "\"");
  // No <b> element was created from the name.
  EXPECT_EQ(page.eval("document.querySelectorAll('.tab b').length"), "0");
  EXPECT_EQ(page.eval("document.querySelector('.session.active iframe').getAttribute('src')"),
            "\"http://localhost:" + std::to_string(session_port) + "\"");
  EXPECT_EQ(page.eval("document.querySelector('.session.active .bar a').textContent"),
            "\"http://localhost:" + std::to_string(session_port) + "\"");
  page.snapshot("launcher-session");

  // Starting with an empty name is allowed and passes the empty text on.
  page.eval("(document.getElementById('start-form').requestSubmit(), 0)");
  ASSERT_TRUE(page.wait_for("window.__calls.filter(c => c.cmd === 'spawn_server').length === 2"));
  EXPECT_EQ(page.eval("window.__calls.filter(c => c.cmd === 'spawn_server')[1].args"), "{\"character\":\"\"}");
}

TEST_F(LauncherPage, ShowsTheSystemsErrorTextVerbatim) {
  const std::uint16_t ui_port = free_port();
  Child ui = start(ui_port);
  WebPage page(1400, 900, stub_bridge(ui_port, free_port()));
  ASSERT_TRUE(page.load(launcher_url(ui_port)));
  ASSERT_TRUE(page.wait_for("document.body.dataset.ready === 'true'"));

  const std::string exited =
      "Server on port 8101 exited during start-up with exit status: 2. <b>not markup</b>\n"
      "Run the server directly to see its error.";
  // The backticks make a template literal, so the newline and the <b> tags reach the stub exactly
  // as written.
  page.eval("(window.__stub.spawnError = " + std::string("`") + exited + "`, " +
            "document.getElementById('start-form').requestSubmit(), 0)");
  ASSERT_TRUE(page.wait_for("!document.getElementById('error').hidden"));
  EXPECT_EQ(page.eval("document.getElementById('error-text').textContent === `" + exited + "`"), "true");
  EXPECT_EQ(page.eval("document.querySelectorAll('#error b').length"), "0");
  // A failed start opens no tab.
  EXPECT_EQ(page.eval("document.querySelector('.tab')"), "null");
  page.snapshot("launcher-error");

  page.eval("(window.__stub.killError = 'poisoned lock: another task failed inside', 0)");
  // The stop button of a server other than the page's own fires kill_server on the first click, so
  // the rejection text appears at once.
  page.eval("(document.querySelector('#servers li:not([data-port=\"" + std::to_string(ui_port) +
            "\"]) button.danger').click(), 0)");
  ASSERT_TRUE(page.wait_for("document.getElementById('error-text').textContent === "
                            "'poisoned lock: another task failed inside'"));
}

TEST_F(LauncherPage, StoppingItsOwnUiServerNeedsASecondClick) {
  const std::uint16_t ui_port = free_port();
  Child ui = start(ui_port);
  WebPage page(1400, 900, stub_bridge(ui_port, free_port()));
  ASSERT_TRUE(page.load(launcher_url(ui_port)));
  ASSERT_TRUE(page.wait_for("document.body.dataset.ready === 'true'"));
  const std::string own_stop = "document.querySelector('#servers li[data-port=\"" + std::to_string(ui_port) +
                               "\"] button.danger')";
  // The first click on the own server's stop button only changes its label and calls nothing. The
  // second click sends kill_server with that port.
  page.eval("(" + own_stop + ".click(), 0)");
  EXPECT_EQ(page.eval(own_stop + ".textContent"), "\"Really stop?\"");
  EXPECT_EQ(page.eval("window.__calls.filter(c => c.cmd === 'kill_server').length"), "0");
  page.eval("(" + own_stop + ".click(), 0)");
  ASSERT_TRUE(page.wait_for("window.__calls.some(c => c.cmd === 'kill_server')"));
  EXPECT_EQ(page.eval("window.__calls.filter(c => c.cmd === 'kill_server').map(c => c.args)"),
            "[{\"port\":" + std::to_string(ui_port) + "}]");
}

}  // namespace
}  // namespace tw::server::testing
