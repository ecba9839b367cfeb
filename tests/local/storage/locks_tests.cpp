#include "local/storage/locks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/process.hpp"
#include "common/sha256.hpp"
#include "support/check.hpp"
#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

constexpr const char* kBusy = "operation_busy: Another Zeptu process is changing this data directory";

using testing_support::error_of;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// A second process that takes a lock, reports, and holds it until released.
class LockHolder {
 public:
  template <class Take>
  explicit LockHolder(Take take) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto held = take();  // kept until this process ends
      char status = held.has_value() ? '1' : '0';
      (void)!::write(ready[1], &status, 1);
      char c;
      (void)!::read(release[0], &c, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char status = '0';
    if (::read(ready[0], &status, 1) == 1) locked_ = status == '1';
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

class HomeLockTest : public ::testing::Test {
 protected:
  TempDir dir{"zeptu-locks"};
  fs::path data_dir = dir.path() / zeptu::build::app_identifier;
  fs::path older_dir = dir.path() / zeptu::build::older_app_identifier;
  fs::path home = dir.path() / "home/.codex";
};

TEST_F(HomeLockTest, OneStoreGivesOneEmptyPrivateLockFile) {
  auto locks = storage::lock_home(home, data_dir);
  ASSERT_TRUE(locks) << locks.error();
  ASSERT_EQ(locks->size(), 1u);
  const fs::path expected = data_dir / "native-locks" / (common::sha256_hex(home.string()) + ".lock");
  EXPECT_EQ((*locks)[0].path(), expected);
  EXPECT_EQ(mode_of(data_dir / "native-locks"), 0700u);
  EXPECT_EQ(mode_of(expected), 0600u);
  EXPECT_EQ(fs::file_size(expected), 0u);
  EXPECT_EQ(::fcntl((*locks)[0].fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(HomeLockTest, SecondDescriptorInThisProcessIsRefusedUntilReleased) {
  fs::path first_file;
  {
    auto first = storage::lock_home(home, data_dir);
    ASSERT_TRUE(first) << first.error();
    first_file = (*first)[0].path();
    EXPECT_EQ(error_of(storage::lock_home(home, data_dir)), kBusy);
    // Another home is independent.
    EXPECT_EQ(error_of(storage::lock_home(dir.path() / "other", data_dir)), "ok");
  }
  const auto inode = inode_of(first_file);
  auto again = storage::lock_home(home, data_dir);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)[0].path(), first_file);
  EXPECT_EQ(inode_of(first_file), inode);
}

TEST_F(HomeLockTest, SecondProcessHoldingTheLockRefuses) {
  {
    LockHolder other([&] { return storage::lock_home(home, data_dir); });
    ASSERT_TRUE(other.locked());
    EXPECT_EQ(error_of(storage::lock_home(home, data_dir)), kBusy);
  }
  EXPECT_EQ(error_of(storage::lock_home(home, data_dir)), "ok");
}

// The lock descriptor is close-on-exec: a client started while the lock is held does not keep it.
TEST_F(HomeLockTest, StartedChildDoesNotInheritTheLock) {
  common::ProcessRequest request;
  request.program = "/bin/sleep";
  request.args = {"30"};
  common::Result<int> child = common::fail("not started");
  {
    auto locks = storage::lock_home(home, data_dir);
    ASSERT_TRUE(locks) << locks.error();
    child = common::spawn_detached(request);
    ASSERT_TRUE(child) << child.error();
  }
  EXPECT_EQ(error_of(storage::lock_home(home, data_dir)), "ok");
  ::kill(*child, SIGKILL);
  common::wait_process(*child);
}

TEST_F(HomeLockTest, OlderStoreIsLockedSecond) {
  fs::create_directories(older_dir / "native-backups");
  auto locks = storage::lock_home(home, data_dir);
  ASSERT_TRUE(locks) << locks.error();
  ASSERT_EQ(locks->size(), 2u);
  const std::string name = storage::home_lock_name(home);
  EXPECT_EQ((*locks)[0].path(), data_dir / "native-locks" / name);
  EXPECT_EQ((*locks)[1].path(), older_dir / "native-locks" / name);
}

// The older application's process holds its own store: the call fails and keeps no lock of its own.
TEST_F(HomeLockTest, LockHeldInOlderStoreFailsAndReleasesTheFirst) {
  fs::create_directories(older_dir / "native-backups");
  {
    LockHolder older([&] { return storage::lock_home_in_store(home, older_dir); });
    ASSERT_TRUE(older.locked());
    EXPECT_EQ(error_of(storage::lock_home(home, data_dir)), kBusy);
    EXPECT_EQ(error_of(storage::lock_home_in_store(home, data_dir)), "ok");
  }
  EXPECT_EQ(error_of(storage::lock_home(home, data_dir)), "ok");
}

// The stores' own error comes back unchanged and nothing is locked.
TEST_F(HomeLockTest, BackupStoreErrorPassesThrough) {
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directories(older_dir);
  fs::create_directory_symlink(dir.path() / "elsewhere", older_dir / "native-backups");
  EXPECT_EQ(error_of(storage::lock_home(home, data_dir)), "unsafe_path: Symbolic-link directories are not supported");
  EXPECT_FALSE(fs::exists(data_dir / "native-locks"));
}

TEST_F(HomeLockTest, StoreErrorsNameTheirStep) {
  // "native-locks" cannot be created below a regular file.
  auto file_store = dir.write("plain-file", "x");
  EXPECT_EQ(error_of(storage::lock_home_in_store(home, file_store)).rfind("backup_failed: ", 0), 0u);
  // The lock file's place is taken by a folder.
  fs::create_directories(data_dir / "native-locks" / storage::home_lock_name(home));
  EXPECT_EQ(error_of(storage::lock_home_in_store(home, data_dir)), "lock_failed: Is a directory (os error 21)");
  EXPECT_EQ(error_of(storage::lock_home(home, data_dir)), "lock_failed: Is a directory (os error 21)");
}

TEST_F(HomeLockTest, ExistingLockFileIsReusedAndItsModeRestricted) {
  const fs::path folder = data_dir / "native-locks";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  auto file = dir.write(fs::relative(folder / storage::home_lock_name(home), dir.path()).string(), "");
  ::chmod(file.c_str(), 0644);
  auto locks = storage::lock_home(home, data_dir);
  ASSERT_TRUE(locks) << locks.error();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
}

struct NameCase {
  const char* name;
  std::string home;
  std::string hashed;  // the text whose SHA-256 names the file
};

class LockName : public ::testing::TestWithParam<NameCase> {};

TEST_P(LockName, HashesTheHomeTextWithReplacementCharacters) {
  const std::string name = storage::home_lock_name(fs::path(GetParam().home));
  EXPECT_EQ(name, common::sha256_hex(GetParam().hashed) + ".lock");
  EXPECT_EQ(name.size(), 69u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LockName,
    ::testing::Values(NameCase{"Plain", "/Users/a/.codex", "/Users/a/.codex"},
                      NameCase{"ValidUtf8Kept", "/home/\xC3\xA9t\xC3\xA9", "/home/\xC3\xA9t\xC3\xA9"},
                      NameCase{"LoneByte", "/home/a\xFF" "b", "/home/a\uFFFD" "b"},
                      // A sequence cut short is one maximal subpart: one replacement character.
                      NameCase{"TruncatedSequence", "/h/\xE2\x82" "x", "/h/\uFFFD" "x"},
                      // F0 80 is no valid start of a sequence: two replacement characters.
                      NameCase{"InvalidSecondByte", "/h/\xF0\x80", "/h/\uFFFD\uFFFD"},
                      NameCase{"Surrogate", "/h/\xED\xA0\x80", "/h/\uFFFD\uFFFD\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
