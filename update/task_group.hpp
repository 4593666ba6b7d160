// Worker threads for the plug-in's commands: one thread per task, all joined
// when the group goes. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tw::update {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task; long ones should watch a cancel flag.
  ~TaskGroup() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
    }
    for (auto& w : all)
      if (w.thread.joinable()) w.thread.join();
  }

  void spawn(std::function<void()> task) {
    std::lock_guard lock(mu_);
    // Finished threads are joined here so that the list stays short.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([task = std::move(task), done] {
                                task();
                                done->store(true);
                              }),
                              done});
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace tw::update
