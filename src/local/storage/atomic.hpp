#pragma once
// The one atomic writer. New bytes go to a temporary file ".zeptu-<uuid>.tmp" in the target's own folder
// (created with its missing parents), created exclusively with mode 0600 before any byte is written,
// flushed to the device, renamed over the target, and the folder flushed. A reader sees the whole old file
// or the whole new one; a failure leaves the target as it was and removes the temporary file.
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace storage {

namespace fs = std::filesystem;
using common::Result;

// Replaces path with bytes. Errors: "unsafe_path: Missing parent directory", "write_failed: …",
// "permission_denied: …".
Result<void> atomic_bytes(const fs::path& path, std::string_view bytes);

// Flushes the folder that holds path; every failure is ignored.
void sync_parent(const fs::path& path);
// Flushes the folder itself; every failure is ignored.
void sync_folder(const fs::path& folder);

// A fresh temporary name ".zeptu-<uuid v4>.tmp" (47 characters).
std::string temporary_name();
// True for names of exactly the form temporary_name() gives: a lower-case hyphenated version-4 UUID.
bool is_temporary_name(std::string_view name);

// The temporaries that writes stopped dead (a killed process) left beside the targets of one operation,
// where nothing else removes them. Made when the operation starts, under its locks; sweep() removes, once
// per folder, the regular files of the target's folder that are named exactly like temporary_name() and
// were last modified before that start. Links, folders and every other name are left alone, and so is a
// temporary of a write that is still going on (it is newer). Failures are ignored: a temporary that stays
// costs only space.
class TemporarySweep {
 public:
  TemporarySweep();
  void sweep(const fs::path& target);

 private:
  struct timespec started_{};
  std::set<fs::path> swept_;
};

// A temporary file beside a target, for writers that produce the content piece by piece (streamed
// patches). It is removed when the object goes away unless commit() succeeded.
class TempFile {
 public:
  // Creates the target's missing parent folders and the temporary file (exclusive, mode 0600).
  static Result<TempFile> create(const fs::path& target);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  const fs::path& target() const { return target_; }

  // Writes all bytes ("write_failed: …").
  Result<void> write(std::string_view bytes);
  // Flushes the data to the device, renames the file over the target and flushes the folder
  // ("write_failed: …"). After a failure the temporary file is still removed by the destructor.
  Result<void> commit();

  // The two halves of commit() for a writer of many files: seal() flushes the data to the device and
  // closes the descriptor (so that thousands of sealed files hold none), keeping the file's status;
  // publish() renames the sealed file over the target and leaves the folder's flush to the caller
  // (sync_folder), who flushes each folder once after its last rename. Both answer "write_failed: …".
  Result<void> seal();
  Result<void> publish();
  // The status of the sealed file (device, inode, size and modification time name its bytes).
  const struct stat& sealed() const { return sealed_; }

 private:
  TempFile(fs::path target, fs::path path, common::UniqueFd fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(std::move(fd)) {}
  void discard();

  fs::path target_;
  fs::path path_;
  common::UniqueFd fd_;
  bool committed_ = false;
  struct stat sealed_{};  // set by seal(), which closes fd_
};

}  // namespace storage
