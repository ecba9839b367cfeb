#pragma once
// Locks of the local change engine.
//
// BreakableMutex: a process-wide mutex around some state that becomes broken for good when a holder's
// section ends by an exception unwinding through it, so that no later operation works on state that a
// fault may have left half-changed. Every later lock() answers the mutex's fixed error text.
//
// Home lock files: an exclusive flock on "native-locks/<sha256 of the home>.lock" in every backup store,
// which keeps two running copies of the application from changing the same client home at once.
#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/breakable_mutex.hpp"
#include "common/fd.hpp"
#include "common/result.hpp"

namespace storage {

namespace fs = std::filesystem;

// A breakable mutex that answers its fixed error text when broken.
template <class T>
class BreakableMutex {
 public:
  using Guard = typename common::BreakableMutex<T>::Guard;

  explicit BreakableMutex(std::string broken_text) : broken_text_(std::move(broken_text)) {}
  BreakableMutex(const BreakableMutex&) = delete;
  BreakableMutex& operator=(const BreakableMutex&) = delete;

  // Waits for the mutex. A broken mutex answers its error text (and is not held).
  common::Result<Guard> lock() {
    auto guard = mutex_.lock();
    if (!guard) return common::fail(broken_text_);
    return std::move(*guard);
  }

  bool broken() const { return mutex_.broken(); }

 private:
  common::BreakableMutex<T> mutex_;
  std::string broken_text_;
};

// A mutex without data (the write lock).
struct NoData {};

// One open lock file holding the exclusive lock; closing it (dropping the object) releases the lock.
class HomeLock {
 public:
  HomeLock(fs::path path, common::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  fs::path path_;
  common::UniqueFd fd_;
};

// The held home locks, one per backup store in the stores' order. Dropping the list releases them all.
using HomeLocks = std::vector<HomeLock>;

// "<64 lower-case hex digits>.lock": the SHA-256 of the home path's text (bytes that are not UTF-8
// replaced by U+FFFD first).
std::string home_lock_name(const fs::path& home);

// Locks the home in every backup store of data_dir; at the first failure every lock taken so far is
// released and that failure is answered.
common::Result<HomeLocks> lock_home(const fs::path& home, const fs::path& data_dir);

// Locks the home in one store: "<store>/native-locks" (mode 0700) and its lock file (mode 0600, kept
// empty, never deleted), opened close-on-exec and locked without waiting.
common::Result<HomeLock> lock_home_in_store(const fs::path& home, const fs::path& store);

}  // namespace storage
