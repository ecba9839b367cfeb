#pragma once
// The one atomic writer. New bytes go to a temporary file ".zeptu-<uuid>.tmp" in the target's own folder
// (created with its missing parents), created exclusively with mode 0600 before any byte is written,
// flushed to the device, renamed over the target, and the folder flushed. A reader sees the whole old file
// or the whole new one; a failure leaves the target as it was and removes the temporary file.
#include <filesystem>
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

// A fresh temporary name ".zeptu-<uuid v4>.tmp" (47 characters).
std::string temporary_name();
// True for names of the form temporary_name() gives.
bool is_temporary_name(std::string_view name);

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

 private:
  TempFile(fs::path target, fs::path path, common::UniqueFd fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(std::move(fd)) {}
  void discard();

  fs::path target_;
  fs::path path_;
  common::UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace storage
