#pragma once
// Owner of one file descriptor (and of one open folder listing); closes it when it goes out of scope. And
// the one way to open, for reading, a file whose type is not yet known: it never blocks on a FIFO, socket
// or device.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <utility>

namespace common {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// An open folder listing (opendir, fdopendir), closed with it.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

// A regular file opened for reading, with the status of what was opened (not of the path).
struct RegularFile {
  UniqueFd fd;
  struct ::stat status {};
};

// Why a regular file could not be opened. `error` is the errno of the failed call (0 for not_regular).
struct OpenFault {
  enum Kind { missing, symlink, not_regular, failed } kind;
  int error = 0;
};

enum class FollowLinks { no, yes };

// Opens `path` read-only with O_NONBLOCK | O_CLOEXEC | O_NOCTTY (and O_NOFOLLOW unless links are followed),
// then checks with fstat that the opened object is a regular file. A FIFO, socket or device answers
// `not_regular` at once; nothing waits for a writer. The descriptor is left non-blocking, which changes
// nothing for a regular file.
std::expected<RegularFile, OpenFault> open_regular_file(const std::filesystem::path& path,
                                                        FollowLinks follow = FollowLinks::no);

}  // namespace common
