#include "shell/main_thread.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <glib.h>

namespace tw::shell {

namespace {
std::thread::id g_main_thread;
}

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }
bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void post_to_main(std::function<void()> task) {
  // An idle source rather than g_main_context_invoke: invoke runs the task
  // in the caller's thread whenever the default context happens to be
  // unowned, which would put engine calls on a worker.
  auto heap = std::make_unique<std::function<void()>>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap.release(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void run_on_main_sync(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wait>();
  post_to_main([w, t = std::move(task)] {
    t();
    std::lock_guard lock(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
}

}  // namespace tw::shell
