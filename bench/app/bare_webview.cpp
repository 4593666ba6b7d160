// The peer of the application in the start-up and memory benchmarks: a bare
// WebKitGTK window with nothing of ours, loading one address. Writes "Window
// created" when its window is shown (where tarnwick writes its line) and
// "Page loaded" when the load finishes, both to stderr; quits on SIGTERM.
//
// With --wait-port N it first waits, as the program waits for its UI server,
// until 127.0.0.1:N accepts a connection: the same probe, straight away and
// then every 200 ms, on the main thread before the window exists.
//
// With --sandbox its web content runs in the engine's sandbox, as the
// program's does wherever the system allows it: the engine's own cost of
// confining the page then counts on both sides.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/sidecar.hpp"

namespace {

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("Page loaded\n", stderr);
  std::fflush(stderr);
}

gboolean on_term(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = nullptr;
  long wait_port = 0;
  bool sandbox = false;
  bool usage = false;
  for (int i = 1; i < argc && !usage; ++i) {
    if (std::strcmp(argv[i], "--sandbox") == 0) {
      sandbox = true;
    } else if (std::strcmp(argv[i], "--wait-port") == 0 && i + 1 < argc) {
      wait_port = std::strtol(argv[++i], nullptr, 10);
    } else if (url == nullptr && argv[i][0] != '-') {
      url = argv[i];
    } else {
      usage = true;
    }
  }
  if (usage || url == nullptr || wait_port < 0 || wait_port > 65535) {
    std::fputs("usage: tw_bare_webview [--sandbox] [--wait-port PORT] URL\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);
  if (wait_port != 0) {
    while (!tw::SidecarManager::health_check(static_cast<tw::Port>(wait_port)))
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Before the first view, which starts the first web process.
  if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, on_term, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  std::fprintf(stderr, "Window created for %s\n", url);
  std::fflush(stderr);
  gtk_main();
  return 0;
}
