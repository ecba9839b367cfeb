#pragma once
// The harness lock files: the harness and this application never write its configuration at the same
// time. Next to a guarded file, the file with ".lock" appended exists while someone is saving it. The
// lock is the file's existence (created exclusively), not an open handle or an advisory lock; it holds
// the creator's process identifier. A lock file that this process did not create is never taken over or
// removed.
#include <filesystem>
#include <vector>

#include "common/result.hpp"

namespace dsh_config {

namespace fs = std::filesystem;

// One lock file created by this process; dropping it deletes the file (failures ignored).
class NativeLock {
 public:
  explicit NativeLock(fs::path path) : path_(std::move(path)) {}
  ~NativeLock() { release(); }
  NativeLock(NativeLock&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  NativeLock& operator=(NativeLock&& other) noexcept;
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;

  const fs::path& path() const { return path_; }
  void release();

 private:
  fs::path path_;
};

// The locks of one call, in creation order; dropping them deletes their files in that order.
class NativeLocks {
 public:
  NativeLocks() = default;
  ~NativeLocks() { release(); }
  NativeLocks(NativeLocks&&) noexcept = default;
  NativeLocks& operator=(NativeLocks&& other) noexcept;
  NativeLocks(const NativeLocks&) = delete;
  NativeLocks& operator=(const NativeLocks&) = delete;

  void add(NativeLock lock) { locks_.push_back(std::move(lock)); }
  const std::vector<NativeLock>& locks() const { return locks_; }
  void release();

 private:
  std::vector<NativeLock> locks_;
};

// The lock path of a guarded file: its path with ".lock" appended to the last component.
fs::path lock_path(const fs::path& guarded);

// Takes one lock per distinct guarded path, in sorted order. "operation_busy: DeepSeek Harness is saving
// this configuration" when a lock file exists already; on any error no lock file of this call remains.
common::Result<NativeLocks> lock_files(const std::vector<fs::path>& paths);

}  // namespace dsh_config
