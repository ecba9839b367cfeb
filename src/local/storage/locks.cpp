/*
 * Takes an exclusive lock for one client home in every backup store of a data directory. lock_home
 * goes through the stores in order and calls lock_home_in_store, which prepares the folder, opens
 * the file named by home_lock_name and locks it without waiting. The returned HomeLock objects own
 * the descriptors, so the caller must keep them for as long as it changes the home.
 */
#include "local/storage/locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/sha256.hpp"
#include "common/unicode.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/stores.hpp"

namespace storage {
namespace {

constexpr std::string_view kBusy = "operation_busy: Another Zeptu process is changing this data directory";

std::string error_text(const std::error_code& ec) { return system_text(ec); }

}  // namespace

std::string home_lock_name(const fs::path& home) { return common::sha256_hex(common::utf8_lossy(home.native())) + ".lock"; }

common::Result<HomeLock> lock_home_in_store(const fs::path& home, const fs::path& store) {
  const fs::path folder = locks_dir(store);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::fail(local::error("backup_failed", error_text(ec)));
  // The mode is set explicitly because create_directories is subject to the umask and leaves an
  // existing folder as it was.
  if (::chmod(folder.c_str(), 0700) != 0) return common::fail(local::os_error("permission_denied", errno));

  fs::path path = folder / home_lock_name(home);
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return common::fail(local::os_error("lock_failed", errno));
  if (::fchmod(fd.get(), 0600) != 0) return common::fail(local::os_error("permission_denied", errno));
  int rc;
  // flock belongs to the open file description, so a second open of the same file conflicts even
  // within this process. Only an interrupting signal is retried.
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return common::fail(std::string(kBusy));
  return HomeLock(std::move(path), std::move(fd));
}

common::Result<HomeLocks> lock_home(const fs::path& home, const fs::path& data_dir) {
  ZEPTU_ASSIGN_OR_RETURN(const std::vector<fs::path> stores, backup_stores(data_dir));
  HomeLocks held;
  held.reserve(stores.size());
  for (const auto& store : stores) {
    // On an error `held` is dropped: the earlier locks are released.
    ZEPTU_ASSIGN_OR_RETURN(HomeLock lock, lock_home_in_store(home, store));
    held.push_back(std::move(lock));
  }
  return held;
}

}  // namespace storage
