// Bridge round trip of a trivial command (desktop.invoke, answered at once by
// the program's handler), as the median of 4000 sequential calls timed in the
// page, next to the engine's floor: a bare web view's script message
// (window.webkit.messageHandlers) answered by evaluating script, timed the
// same way in the same run. Needs a display (xvfb-run -a ...).
#include <httplib.h>

#include <cstdio>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "bench/report.hpp"
#include "shell/app.hpp"

namespace {

// The page clock ticks in whole milliseconds here, so the 4000 calls are
// timed in 40 batches of 100 and the median is taken over the batch means:
// a resolution of 0.01 ms for calls of a few tenths.
constexpr const char* kMeasure = R"js(
async function measure(roundTrip) {
  for (let i = 0; i < 100; i++) await roundTrip();
  const samples = [];
  for (let s = 0; s < 40; s++) {
    const t0 = performance.now();
    for (let i = 0; i < 100; i++) await roundTrip();
    samples.push((performance.now() - t0) / 100);
  }
  samples.sort((a, b) => a - b);
  return {median_ms: samples[20], p90_ms: samples[36]};
}
function report(from, result) {
  fetch("/result?from=" + from, {method: "POST", body: JSON.stringify(result)});
}
)js";

// MEASURE is replaced with kMeasure when the page is served. The plug-in command is the only one
// granted in kAllowed, so its timing includes the access decision. Both results go out in one
// "bridge" report, with the plug-in figures nested under "plugin".
constexpr const char* kBridgePage = R"html(<!doctype html><script>MEASURE
(async () => {
  const r = await measure(() => desktop.invoke("noop", {}));
  r.plugin = await measure(() => desktop.invoke("plugin:app|version", {}));
  report("bridge", r);
})();
</script>)html";

// Each round trip posts to the "raw" handler and waits until the native side evaluates __reply().
// Because measure awaits every call, at most one promise is ever pending.
constexpr const char* kRawPage = R"html(<!doctype html><script>MEASURE
let pending = null;
window.__reply = () => { const p = pending; pending = null; p(); };
measure(() => new Promise((res) => { pending = res; window.webkit.messageHandlers.raw.postMessage(1); }))
  .then((r) => report("raw", r));
</script>)html";

// Guards g_results, which the server's handler thread writes and the run callback reads on Exit.
std::mutex g_mu;
nlohmann::json g_results = nlohmann::json::object();
// Set once from bind_to_any_port, before the listener starts or any window is created.
int g_port = 0;

// Opens a bare web view without the program's bridge, to measure the engine's floor. It must run
// on the GTK main loop, so it is only reached through g_idle_add.
void open_raw_window() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "raw");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  // The handler ignores the posted value and evaluates __reply() in the view passed as user data.
  // No completion callback is given, so the script's result is dropped.
  g_signal_connect(content, "script-message-received::raw",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer v) {
                     webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(v), "__reply()", -1, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr);
                   }),
                   view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ("http://localhost:" + std::to_string(g_port) + "/raw.html").c_str());
  gtk_widget_show_all(window);
}

}  // namespace

int main() {
  httplib::Server server;
  // Each request copies the page and replaces the first "MEASURE" (7 characters) with the shared
  // measuring script.
  auto page = [](const char* body) {
    return [body](const httplib::Request&, httplib::Response& res) {
      std::string html = body;
      html.replace(html.find("MEASURE"), 7, kMeasure);
      res.set_content(html, "text/html");
    };
  };
  server.Get("/bridge.html", page(kBridgePage));
  server.Get("/raw.html", page(kRawPage));
  server.Post("/result", [](const httplib::Request& req, httplib::Response& res) {
    std::string from = req.get_param_value("from");
    {
      std::lock_guard lock(g_mu);
      // Parsing with exceptions off stores a discarded value for a malformed body. That value
      // fails is_object at Exit, which leads to the "incomplete" message.
      g_results[from] = nlohmann::json::parse(req.body, nullptr, false);
    }
    // One measurement at a time: the raw window opens only after the bridge
    // has finished, and the run ends after the raw one.
    if (from == "bridge") {
      // The HTTP handler runs on the listener thread, so the window is opened from an idle
      // callback on the GTK main loop.
      g_idle_add(+[](gpointer) -> gboolean {
        open_raw_window();
        return G_SOURCE_REMOVE;
      }, nullptr);
    } else {
      ::kill(::getpid(), SIGTERM);
    }
    res.set_content("", "text/plain");
  });
  // Any free loopback port; the pages and frontend_dist are built from this port.
  g_port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });

  // Static, so the captureless setup lambda can use it.
  static const std::string frontend = "http://localhost:" + std::to_string(g_port) + "/";
  static constexpr std::string_view kAnyWindow[] = {"*"};
  // Grants the plug-in command to local origins in any window ("*"). These arrays are kept in
  // static storage for the whole run.
  static const tw::config::Grant kLocal[] = {{tw::config::OriginKind::Local, kAnyWindow, {}, {}}};
  static const tw::config::CommandGrants kAllowed[] = {{"plugin:app|version", kLocal}};
  tw::config::Config config;
  config.product_name = "bench";
  config.version = "1.0.0";
  config.frontend_dist = frontend;
  config.access.allowed = kAllowed;
  tw::shell::Builder builder;
  builder
      .invoke_handler([](tw::shell::App&, tw::shell::Invoke& call) {
        // Returning false leaves every other command, including the plug-in one, to the program's
        // own handling. noop resolves with null at once.
        if (call.command != "noop") return false;
        call.responder.resolve(nullptr);
        return true;
      })
      .setup([](tw::shell::App& app) {
        tw::shell::WindowSpec spec;
        spec.label = "bench";
        spec.title = "bench";
        spec.url = frontend + "bridge.html";
        return app.create_window(spec);
      });
  auto app = builder.build(config);
  if (!app) {
    std::fprintf(stderr, "cannot build the application: %s\n", app.error().c_str());
    return 1;
  }
  (*app)->run([&](tw::shell::App&, tw::shell::RunEvent e) {
    // Results are read only on Exit, which comes after the raw page's report ends the run.
    if (e != tw::shell::RunEvent::Exit) return;
    std::lock_guard lock(g_mu);
    const auto& b = g_results["bridge"];
    const auto& r = g_results["raw"];
    // If either page never reported, the raw results are printed and nothing is reported.
    if (!b.is_object() || !r.is_object()) {
      std::fprintf(stderr, "incomplete: %s\n", g_results.dump().c_str());
      return;
    }
    double bm = b["median_ms"], rm = r["median_ms"];
    std::printf("bridge round trip, trivial command (median of 4000, in page): %.4f ms (p90 %.4f ms)\n", bm,
                b["p90_ms"].get<double>());
    std::printf("raw script message + evaluate reply (median of 4000, in page): %.4f ms (p90 %.4f ms)\n", rm,
                r["p90_ms"].get<double>());
    std::printf("ratio bridge / raw: %.2f\n", rm > 0 ? bm / rm : 0.0);
    double pm = b["plugin"]["median_ms"];
    std::printf("plug-in call, same path with the access decision (median of 4000, in page): %.4f ms (p90 %.4f ms), "
                "ratio to raw %.2f\n",
                pm, b["plugin"]["p90_ms"].get<double>(), rm > 0 ? pm / rm : 0.0);
    std::fflush(stdout);
    // No ratio is passed, so report computes ours / peer from the two medians; for example, 0.30
    // ms against 0.10 ms gives 3.
    tw::bench::report("bridge.invoke", "desktop.invoke of a trivial command", bm,
                      "raw script message answered by evaluated script", rm, "ms/call", "median of 40 x 100 calls");
    tw::bench::report("bridge.plugin_invoke", "plug-in call with the access decision", pm,
                      "raw script message answered by evaluated script", rm, "ms/call", "median of 40 x 100 calls");
    // The server is stopped first so listen_after_bind returns and the listener thread can be
    // joined.
    server.stop();
    listener.join();
  });
}
