/*
 * Works out which directories hold backups by comparing the last component of the data directory
 * with the application identifier and testing the older sibling on disk.
 */
#include "local/storage/stores.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "zeptu/build_settings.hpp"

namespace storage {

fs::path backups_dir(const fs::path& store) { return store / kBackupsFolder; }
fs::path locks_dir(const fs::path& store) { return store / kLocksFolder; }

Result<std::vector<fs::path>> backup_stores(const fs::path& data_dir) {
  std::vector<fs::path> stores{data_dir};
  fs::path dir = data_dir;
  if (!dir.has_filename()) dir = dir.parent_path();  // "…/id/" names "…/id"
  // A data directory with another name has no known predecessor, so nothing beside it is looked
  // at.
  if (dir.filename() != zeptu::build::app_identifier) return stores;
  fs::path older = dir.parent_path() / zeptu::build::older_app_identifier;
  fs::path older_backups = backups_dir(older);
  struct stat st{};
  if (::stat(older_backups.c_str(), &st) != 0) {
    // Absent, or a path through a regular file: no older store.
    if (errno == ENOENT || errno == ENOTDIR) return stores;
    return common::fail(local::os_error("read_failed", errno));
  }
  // Checked before the push, so a sibling that breaks the rules fails the whole call.
  ZEPTU_TRY(home_path_of(older_backups));
  stores.push_back(std::move(older));
  return stores;
}

}  // namespace storage
