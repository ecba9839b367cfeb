#include "local/dsh_config/locks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "common/fd.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"

namespace dsh_config {

NativeLock& NativeLock::operator=(NativeLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void NativeLock::release() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

NativeLocks& NativeLocks::operator=(NativeLocks&& other) noexcept {
  if (this != &other) {
    release();
    locks_ = std::move(other.locks_);
  }
  return *this;
}

void NativeLocks::release() {
  for (NativeLock& lock : locks_) lock.release();
  locks_.clear();
}

fs::path lock_path(const fs::path& guarded) {
  fs::path path = guarded;
  path += ".lock";
  return path;
}

common::Result<NativeLocks> lock_files(const std::vector<fs::path>& paths) {
  try {
    // Lexically normal, so that two spellings of one file give one lock.
    std::vector<fs::path> sorted;
    sorted.reserve(paths.size());
    for (const fs::path& path : paths) sorted.push_back(path.lexically_normal());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    NativeLocks taken;  // dropped, with every file of this call, on each early return
    for (const fs::path& guarded : sorted) {
      ZEPTU_TRY(storage::check_no_nul(guarded));
      if (guarded.empty() || !guarded.has_filename() || guarded.parent_path().empty() ||
          guarded.parent_path() == guarded) {
        return common::fail("unsafe_path: Missing DeepSeek Harness configuration parent");
      }
      std::error_code ec;
      fs::create_directories(guarded.parent_path(), ec);
      if (ec) return common::fail(local::error("lock_failed", storage::system_text(ec)));

      const fs::path path = lock_path(guarded);
      common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd) {
        if (errno == EEXIST) return common::fail("operation_busy: DeepSeek Harness is saving this configuration");
        return common::fail(local::os_error("lock_failed", errno));
      }
      NativeLock lock(path);  // owns the file from here on: deleted again if the write fails
      const std::string content = std::to_string(::getpid()) + "\n";
      if (::fchmod(fd.get(), 0600) != 0) return common::fail(local::os_error("lock_failed", errno));
      std::size_t written = 0;
      while (written < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return common::fail(local::os_error("lock_failed", n < 0 ? errno : EIO));
        written += static_cast<std::size_t>(n);
      }
      fd.reset();
      taken.add(std::move(lock));
    }
    return taken;
  } catch (const std::exception& e) {
    return common::fail(local::error("internal_error", e.what()));
  }
}

}  // namespace dsh_config
