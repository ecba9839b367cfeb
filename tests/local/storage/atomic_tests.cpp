// The atomic writer: replacement, mode 0600, parents created, no temporary file left behind on failure.
#include "local/storage/atomic.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/child_checks.hpp"
#include "support/sync_recorder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

// Gives 0 when stat fails, so a missing file can never pass a comparison with 0600. The mask drops
// the file type bits and keeps the permission, setuid, setgid and sticky bits.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Lists one level only and includes hidden names, so a leftover temporary file beside the target
// shows up while the contents of subfolders do not.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// In the replaced.toml case 26 old bytes give way to 3 new ones, so any leftover tail of the old
// content would break the comparison. The looser starting modes 0644, 0777 and 0640 show that the
// old file's mode is not carried over.
TEST(AtomicBytes, WritesNewAndReplacedFilesWithMode0600) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string existing;  // "" with mode 0 for none
    unsigned existing_mode;
    std::string bytes;
  } cases[] = {
      {"new.json", "", 0, "{\"a\":1}"},
      {"replaced.toml", "old content that is longer", 0644, "new"},
      {"wide-open", "old", 0777, "x"},
      {"empty-result", "old", 0640, ""},
      {"deep/missing/parents/file.txt", "", 0, "made"},
  };
  for (const auto& c : cases) {
    fs::path target = tmp.path() / c.name;
    // Mode 0 means the target must not exist beforehand. In the deep case its parent folders are
    // missing too.
    if (c.existing_mode != 0) {
      tmp.write(c.name, c.existing);
      // Set explicitly after the write, so the starting mode does not depend on the umask.
      fs::permissions(target, static_cast<fs::perms>(c.existing_mode));
    }
    auto ok = storage::atomic_bytes(target, c.bytes);
    ASSERT_TRUE(ok) << c.name << ": " << ok.error();
    EXPECT_EQ(read_file(target), c.bytes) << c.name;
    EXPECT_EQ(mode_of(target), 0600u) << c.name;
    for (const auto& n : names_in(target.parent_path())) EXPECT_FALSE(storage::is_temporary_name(n)) << n;
  }
}

// The bytes reach storage under the temporary name before it replaces the target, and the folder after,
// so that a crash leaves either the old file or the whole new one.
TEST(AtomicBytes, FlushesTheFileBeforeTheRenameAndTheFolderAfter) {
  TempDir tmp;
  const fs::path target = tmp.write("config.toml", "old");
  // Built after the old file is written, so that setup write happens before the recorder exists.
  testing_support::SyncRecorder recorder;
  ASSERT_TRUE(storage::atomic_bytes(target, "new"));
  // Answers the path that was renamed onto the target, which the next line checks against the
  // naming rule.
  const auto temporary = testing_support::expect_durable_replacement(recorder.calls(), target, "fdatasync");
  EXPECT_TRUE(storage::is_temporary_name(temporary.filename().string())) << temporary;
}

TEST(AtomicBytes, FailedRenameLeavesTargetAndNoTemporaryFile) {
  TempDir tmp;
  // A non-empty folder cannot be replaced by a file.
  tmp.write("target/inside.txt", "keep");
  // Holds just "target", as the listing is not recursive. The file inside is therefore read back
  // separately at the end.
  auto before = names_in(tmp.path());
  auto result = storage::atomic_bytes(tmp.path() / "target", "new bytes");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("write_failed: ")) << result.error();
  EXPECT_EQ(names_in(tmp.path()), before);
  EXPECT_EQ(read_file(tmp.path() / "target/inside.txt"), "keep");
}

TEST(AtomicBytes, RefusedBeforeWritingAnything) {
  TempDir tmp;
  tmp.write("plain-file", "data");
  // The parent is a regular file: its folders cannot be created.
  auto under_file = storage::atomic_bytes(tmp.path() / "plain-file/child", "x");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("write_failed: ")) << under_file.error();
  EXPECT_EQ(read_file(tmp.path() / "plain-file"), "data");

  // Neither path names a file inside a folder: "/" is the root itself, and "relative-name" has an
  // empty parent path. Both are expected to get the unsafe_path code instead of write_failed.
  for (const char* p : {"/", "relative-name"}) {
    auto r = storage::atomic_bytes(p, "x");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "unsafe_path: Missing parent directory") << p;
  }
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"plain-file"}));
}

TEST(AtomicBytes, FailedWriteRemovesTheTemporaryFile) {
  TempDir tmp;
  auto target = tmp.write("config.json", "old");
  // A file-size limit makes the write itself fail, also for root.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the oversized write
  // returns EFBIG, which is error 27 on Linux.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privilege.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 4096 bytes against a limit of 16: the temporary file can be created, but its content cannot be
  // written in full. The limit and the handler are put back before the first assertion, because a
  // failing ASSERT returns at once and would leave both in force for later tests.
  auto r = storage::atomic_bytes(target, std::string(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write_failed: File too large (os error 27)");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"config.json"}));
}

// Folder permissions bind only a user other than root: as root the check runs as the user "nobody".
TEST(AtomicBytes, UnwritableFolderFailsCleanly) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "locked");
  tmp.write("locked/config.json", "old");
  testing_support::as_unprivileged_user(tmp.path(), [&] {
    // Read and execute without write still let the folder be listed and entered, but no entry can
    // be created in it, so making the temporary file fails with EACCES (13).
    fs::permissions(tmp.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = storage::atomic_bytes(tmp.path() / "locked/config.json", "new");
    // Restored before the assertions, since a failing ASSERT leaves the lambda early and the
    // folder would stay locked.
    fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("write_failed: Permission denied (os error 13)")) << r.error();
    EXPECT_EQ(read_file(tmp.path() / "locked/config.json"), "old");
    EXPECT_EQ(names_in(tmp.path() / "locked"), (std::set<std::string>{"config.json"}));
  });
}

TEST(TempFile, NamesAreFreshAndDiscardedUnlessCommitted) {
  auto a = storage::temporary_name(), b = storage::temporary_name();
  EXPECT_NE(a, b);
  // 7 characters for ".zeptu-", 36 for a UUID in text form and 4 for ".tmp", 47 in all.
  EXPECT_EQ(a.size(), 7u + 36u + 4u);
  EXPECT_TRUE(storage::is_temporary_name(a));
  EXPECT_FALSE(storage::is_temporary_name(".zeptu-not-a-uuid-at-all-but-long-enough.tmp"));
  // Cuts off the 4 characters of ".tmp" and puts "-copy.tmp" there. Prefix, UUID and ending are
  // all still present, so a check of the start and end alone would wrongly accept this name.
  EXPECT_FALSE(storage::is_temporary_name(a.substr(0, a.size() - 4) + "-copy.tmp")) << "a user's copy";

  TempDir tmp;
  // Declared outside the block so the path can still be checked once the TempFile that owned it is
  // gone.
  fs::path temp_path;
  {
    auto file = storage::TempFile::create(tmp.path() / "out.txt");
    ASSERT_TRUE(file) << file.error();
    temp_path = file->path();
    EXPECT_EQ(temp_path.parent_path(), tmp.path());
    EXPECT_TRUE(storage::is_temporary_name(temp_path.filename().string()));
    EXPECT_EQ(mode_of(temp_path), 0600u);
    // Written but never committed: leaving the block destroys the object, which must remove the
    // temporary file and leave the target uncreated.
    ASSERT_TRUE(file->write("partial"));
  }
  EXPECT_FALSE(fs::exists(temp_path));
  EXPECT_FALSE(fs::exists(tmp.path() / "out.txt"));

  // Same target again, this time with a commit. The two writes must join in order, and the
  // temporary name must be gone afterwards.
  auto file = storage::TempFile::create(tmp.path() / "out.txt");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("streamed "));
  ASSERT_TRUE(file->write("in pieces"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(tmp.path() / "out.txt"), "streamed in pieces");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"out.txt"}));
}

}  // namespace
