// Backup stores: the current data directory, and the older identifier's beside it only when it applies.
#include "local/storage/stores.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

const std::string kCurrent = zeptu::build::app_identifier;
const std::string kOlder = zeptu::build::older_app_identifier;

// Only the older store has to exist to be listed. The current directory is not created in this
// test and is still expected first.
TEST(BackupStores, OlderStoreOnlyUnderTheRightIdentifier) {
  TempDir tmp;
  fs::create_directories(tmp.path() / kOlder / "native-backups");
  fs::create_directories(tmp.path() / "apart" / kOlder);
  struct Case {
    std::string data_dir;
    std::vector<fs::path> stores;
  } cases[] = {
      {kCurrent, {tmp.path() / kCurrent, tmp.path() / kOlder}},
      {kCurrent + "/", {tmp.path() / (kCurrent + "/"), tmp.path() / kOlder}},
      // Another name, even with an older store beside it, has only itself.
      {"other.app", {tmp.path() / "other.app"}},
      {kOlder, {tmp.path() / kOlder}},
      {kCurrent + ".copy", {tmp.path() / (kCurrent + ".copy")}},
      // The older folder exists but holds no backups.
      {"apart/" + kCurrent, {tmp.path() / "apart" / kCurrent}},
  };
  for (const auto& c : cases) {
    auto got = storage::backup_stores(tmp.path() / c.data_dir);
    ASSERT_TRUE(got) << c.data_dir << ": " << got.error();
    // Paths are compared by their parts, where a trailing slash counts, so the directory must come
    // back just as it was given.
    EXPECT_EQ(*got, c.stores) << c.data_dir;
  }
}

TEST(BackupStores, OlderBackupsFolderMustPassTheHomeRules) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directories(tmp.path() / kOlder);
  // The link leads to a real folder, so a check that followed links would accept it. It has to be
  // refused for being a link.
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / kOlder / "native-backups");
  auto got = storage::backup_stores(tmp.path() / kCurrent);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "unsafe_path: Symbolic-link directories are not supported");

  TempDir other;
  // A file where the backups folder belongs is an error, not an empty store.
  other.write(kOlder + "/native-backups", "a file, not a folder");
  auto file = storage::backup_stores(other.path() / kCurrent);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "unsafe_path: Invalid data directory");

  TempDir plain;
  plain.write(kOlder, "the older name is a file");
  auto none = storage::backup_stores(plain.path() / kCurrent);
  ASSERT_TRUE(none) << none.error();
  // Here the older name itself is a file, so there is no older store at all. Only the current one
  // is listed, and no error is raised.
  EXPECT_EQ(none->size(), 1u);
}

}  // namespace
