// A mutex that owns the value it guards and keeps a permanent poisoned mark
// once a holder has left the locked section through an exception.
//
// Ownership: the mutex owns its value for its whole life. A Guard borrows the
// lock and the value; it must not outlive the mutex.
// Threads: lock() may be called from any thread; a Guard is used and
// destroyed on the thread that took it.
// Failure: lock() always obtains the lock. Guard::poisoned() tells whether an
// earlier holder failed inside; callers that give up report kPoisonedLock.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace tw {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit PoisonMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          poisoned_(other.poisoned_),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (owner_ == nullptr) return;
      // More exceptions in flight than when the lock was taken means one
      // started inside the locked section and is unwinding through it now.
      if (std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_relaxed);
      }
      owner_->mu_.unlock();
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Whether the mutex was already poisoned when this guard took it.
    bool poisoned() const { return poisoned_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner),
          poisoned_(owner.poisoned_.load(std::memory_order_relaxed)),
          exceptions_at_entry_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    bool poisoned_;
    int exceptions_at_entry_;
  };

  Guard lock() {
    mu_.lock();
    return Guard(*this);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace tw
