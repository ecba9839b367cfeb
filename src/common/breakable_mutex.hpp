#pragma once
// A blocking mutex around a value that becomes broken for good when a holder's section ends by an
// exception unwinding through it: the value may have been left half-changed, so no later holder may see
// it. Every later lock() is refused.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace common {

template <class T>
class BreakableMutex {
 public:
  // Held section. Dropping it unlocks; dropping it while an exception unwinds that was not yet in flight
  // when the section began marks the mutex broken.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class BreakableMutex;
    explicit Guard(BreakableMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    BreakableMutex* owner_;
    int exceptions_;
  };

  BreakableMutex() = default;
  explicit BreakableMutex(T value) : value_(std::move(value)) {}
  BreakableMutex(const BreakableMutex&) = delete;
  BreakableMutex& operator=(const BreakableMutex&) = delete;

  // Waits for the mutex. A broken mutex is released again at once and nothing is answered.
  std::optional<Guard> lock() {
    mutex_.lock();
    if (broken_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool broken() const { return broken_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace common
