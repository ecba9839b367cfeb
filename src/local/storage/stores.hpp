#pragma once
// Backup stores: the application data directories whose backups are read, locked and listed. The current
// data directory always comes first; the data directory of the older application identifier beside it is
// added when it holds backups, so that backups made before the identifier changed stay restorable. New
// backups are only ever created in the current one.
#include <filesystem>
#include <vector>

#include "common/result.hpp"

namespace storage {

namespace fs = std::filesystem;
using common::Result;

// Folder of the backups of a store, one folder per backup identifier.
inline constexpr const char* kBackupsFolder = "native-backups";
// Folder of the home lock files of a store.
inline constexpr const char* kLocksFolder = "native-locks";

fs::path backups_dir(const fs::path& store);
fs::path locks_dir(const fs::path& store);

// The stores of a data directory: itself, then the older identifier's sibling when the data directory is
// named by the application identifier and the sibling has a "native-backups" folder that passes the home
// path rules. Errors: "read_failed: …" when the folder cannot be tested, or the home path rule's error.
Result<std::vector<fs::path>> backup_stores(const fs::path& data_dir);

}  // namespace storage
