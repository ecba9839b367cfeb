// The harness lock files: one per distinct guarded file, busy when one exists already, nothing left
// behind on failure or release, parent folders created.
#include "local/dsh_config/locks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DshLocks, OneLockPerFileReleasedInOrder) {
  TempDir home("dsh-locks");
  const fs::path web = home.path() / "profiles/web/cordis.patch.yml";
  const fs::path patch = home.path() / "cordis.patch.yml";
  {
    auto locks = dsh_config::lock_files({web, patch, home.path() / "profiles/../cordis.patch.yml", patch});
    ASSERT_TRUE(locks) << locks.error();
    // The home-level patch named twice gives one lock; the paths are locked in sorted order.
    ASSERT_EQ(locks->locks().size(), 2u);
    EXPECT_EQ(locks->locks()[0].path(), home.path() / "cordis.patch.yml.lock");
    EXPECT_EQ(locks->locks()[1].path(), home.path() / "profiles/web/cordis.patch.yml.lock");
    EXPECT_EQ(testing_support::read_file(locks->locks()[0].path()), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(mode_of(locks->locks()[0].path()), 0600u);
    // The folder of a patch about to be created exists from here on.
    EXPECT_TRUE(fs::is_directory(home.path() / "profiles/web"));
    EXPECT_FALSE(fs::exists(web));
  }
  EXPECT_FALSE(fs::exists(home.path() / "cordis.patch.yml.lock"));
  EXPECT_FALSE(fs::exists(home.path() / "profiles/web/cordis.patch.yml.lock"));
  EXPECT_TRUE(fs::is_directory(home.path() / "profiles/web"));

  auto none = dsh_config::lock_files({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->locks().empty());
}

TEST(DshLocks, ExistingLockMakesTheCallBusyAndLeavesNothing) {
  TempDir home("dsh-locks");
  const fs::path a = home.path() / "a.yml", b = home.path() / "b.yml", c = home.path() / "c.yml", d = home.path() / "d.yml";
  home.write("c.yml.lock", "4242\n");
  auto locks = dsh_config::lock_files({d, c, b, a});
  ASSERT_FALSE(locks);
  EXPECT_EQ(locks.error(), "operation_busy: DeepSeek Harness is saving this configuration");
  EXPECT_FALSE(fs::exists(home.path() / "a.yml.lock"));
  EXPECT_FALSE(fs::exists(home.path() / "b.yml.lock"));
  EXPECT_FALSE(fs::exists(home.path() / "d.yml.lock"));
  // Someone else's lock file is never touched.
  EXPECT_EQ(testing_support::read_file(home.path() / "c.yml.lock"), "4242\n");

  // Only after its owner removed it can the file be locked.
  fs::remove(home.path() / "c.yml.lock");
  auto again = dsh_config::lock_files({c});
  ASSERT_TRUE(again) << again.error();
  // The same file cannot be locked twice, even by this process.
  EXPECT_EQ(dsh_config::lock_files({c}).error(), "operation_busy: DeepSeek Harness is saving this configuration");
}

TEST(DshLocks, PathsThatCannotBeLocked) {
  TempDir home("dsh-locks");
  EXPECT_EQ(dsh_config::lock_files({fs::path("/")}).error(), "unsafe_path: Missing DeepSeek Harness configuration parent");
  EXPECT_EQ(dsh_config::lock_files({fs::path("file")}).error(), "unsafe_path: Missing DeepSeek Harness configuration parent");

  // A parent that is a file cannot be created; the lock taken before it in sorted order is released.
  home.write("blocker", "x");
  auto blocked = dsh_config::lock_files({home.path() / "a.yml", home.path() / "blocker/inner.yml"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("lock_failed: ", 0), 0u) << blocked.error();
  EXPECT_FALSE(fs::exists(home.path() / "a.yml.lock"));

  if (::geteuid() != 0) {
    fs::create_directories(home.path() / "ro");
    fs::permissions(home.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = dsh_config::lock_files({home.path() / "ro/x.yml"});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().rfind("lock_failed: ", 0), 0u) << denied.error();
  }
}

}  // namespace
