#pragma once
// A value that start-up (or a test) installs for the whole process and that any thread reads: a reader
// keeps the copy it was given while a later install replaces the value for the readers after it.
#include <memory>
#include <mutex>

namespace common {

template <class T>
class Installed {
 public:
  void install(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    value_ = std::move(next);
  }

  // The value installed last; a default-built T before the first install.
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_ = std::make_shared<const T>();
};

}  // namespace common
