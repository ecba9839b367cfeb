// The install: the location rule, the extraction and swap of the bundle, and the install command under
// the update gate and the pending slot.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "app_update/download.hpp"
#include "app_update/install.hpp"
#include "app_update/update_fixtures.hpp"
#include "support/child_checks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_update::Failure;
using testing_support::read_file;
using testing_support::TempDir;
using update_testing::Entry;

const std::string kApp = "Zeptu Connect.app";

// An installed bundle "<root>/Zeptu Connect.app" whose program says `marker`; answers the executable.
fs::path installed_bundle(const TempDir& dir, const std::string& marker) {
  // The executable is a small script, so reading its text tells the old bundle from the new one.
  // Old.txt has no counterpart in the new bundle and reveals a merge where a replacement is
  // expected.
  auto exe = dir.write(kApp + "/Contents/MacOS/zeptu-connect", "#!/bin/sh\necho " + marker + "\n");
  dir.write(kApp + "/Contents/Old.txt", "only in the old bundle");
  return exe;
}

// Every name in the folder that holds the bundle.
std::vector<std::string> siblings(const fs::path& folder) {
  // Exposes staging or backup folders left beside the bundle. The names are sorted because
  // directory iteration has no fixed order.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Of the system errors here, EPERM and EACCES become updatePermission and ENOSPC becomes
// updateSpace, while EROFS and EDQUOT share updateInstallError with a failed rollback. The general
// kind maps to updateNetwork.
TEST(UpdateError, MapsFailureKindsToKeys) {
  struct Case {
    Failure failure;
    const char* key;
  } cases[] = {
      {Failure::signature("x"), "updateSignature"},    {Failure::io(EPERM, "x"), "updatePermission"},
      {Failure::io(EACCES, "x"), "updatePermission"},  {Failure::io(ENOSPC, "x"), "updateSpace"},
      {Failure::io(EROFS, "x"), "updateInstallError"}, {Failure::io(EDQUOT, "x"), "updateInstallError"},
      {Failure::rollback("x"), "updateInstallError"},  {Failure::other("x"), "updateNetwork"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_update::update_error(c.failure), c.key) << c.failure.detail;
}

TEST(InstallLocation, OnlyAReplaceableBundle) {
  TempDir dir;
  auto good = installed_bundle(dir, "old");
  auto make = [&](const std::string& relative) { return dir.write(relative, "x"); };
  // An empty key means the location is accepted. The accepted shape is
  // Name.app/Contents/MacOS/program, with the extension in lower case and a name before it. make()
  // creates the files, so those paths are refused for their shape and not for being absent. A path
  // of the right shape with no file gives updateInstallError instead. The NUL case passes its
  // length of 25, because a plain C string would end at the NUL.
  struct Case {
    const char* what;
    fs::path path;
    std::optional<std::string> key;
  } cases[] = {
      {"bundle", good, std::nullopt},
      {"not in Contents/MacOS", make("bin/zeptu-connect"), "updateMoveApp"},
      {"MacOS without Contents", make("Zeptu.app/MacOS/zeptu-connect"), "updateMoveApp"},
      {"MacOS in another folder of the bundle", make("Zeptu.app/Resources/MacOS/zeptu-connect"),
       "updateMoveApp"},
      {"bundle extension in capitals", make("Zeptu.APP/Contents/MacOS/zeptu-connect"), "updateMoveApp"},
      {"bundle without extension", make("Zeptu/Contents/MacOS/zeptu-connect"), "updateMoveApp"},
      {"bundle named only .app", make(".app/Contents/MacOS/zeptu-connect"), "updateMoveApp"},
      {"translocated", make("AppTranslocation/X/Zeptu.app/Contents/MacOS/zeptu-connect"), "updateMoveApp"},
      {"relative, no bundle folder", fs::path("Contents/MacOS/zeptu-connect"), "updateMoveApp"},
      {"missing executable", dir.path() / "Gone.app/Contents/MacOS/zeptu-connect", "updateInstallError"},
      {"NUL in the path", fs::path(dir.path().string() + std::string("/A\0B.app/Contents/MacOS/x", 25)),
       "updateInstallError"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_update::validate_install_location(c.path), c.key) << c.what;
  // Three levels up from the executable, past MacOS and Contents.
  EXPECT_EQ(app_update::bundle_of(good), dir.path() / kApp);
}

// A bundle on a read-only volume (a mounted disk image) cannot be replaced: the user is asked to move it.
// The folder is mounted again read-only in a private mount namespace of a child process.
TEST(InstallLocation, ReadOnlyVolumeIsRefused) {
  TempDir dir;
  const auto exe = installed_bundle(dir, "old");
  testing_support::run_checks_in_child([&]() -> std::optional<std::string> {
    const char* folder = dir.path().c_str();
    // Root may create a mount namespace directly; another user first needs a user namespace that
    // grants the right to mount.
    const int spaces = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    // Making "/" private keeps the later mounts from spreading to the parent's namespace. Binding
    // the folder onto itself turns it into a mount point of its own, which the read-only remount
    // needs.
    if (::unshare(spaces) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder, folder, nullptr, MS_BIND, nullptr) != 0)
      return std::string("no private mount namespace: ") + std::strerror(errno);
    // The control: the same path is accepted while writable, so the later refusal can come only
    // from the read-only mount.
    EXPECT_EQ(app_update::validate_install_location(exe), std::nullopt) << "the folder mounted writable";
    // With MS_BIND the remount changes the flags of this one mount and leaves the underlying file
    // system writable.
    if (::mount(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return std::string("cannot mount read-only: ") + std::strerror(errno);
    EXPECT_EQ(app_update::validate_install_location(exe), std::optional<std::string>("updateMoveApp"));
    return std::nullopt;
  });
}

TEST(InstallArchive, SwapsTheBundleAndLeavesNothingBeside) {
  TempDir dir;
  auto exe = installed_bundle(dir, "old");
  auto done = app_update::install_archive(dir.path() / kApp, update_testing::bundle_archive("new"));
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(read_file(exe), "#!/bin/sh\necho new\n");
  // perms::all covers the set-id and sticky bits too, so the mode must be exactly 0755.
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // The old bundle is replaced as a whole, not overlaid with the new files.
  EXPECT_FALSE(fs::exists(dir.path() / kApp / "Contents/Old.txt"));
  EXPECT_EQ(fs::read_symlink(dir.path() / kApp / "Contents/Resources"), "MacOS");
  // equivalent() compares file identity, so a second copy with the same text would not pass.
  EXPECT_TRUE(fs::equivalent(exe, dir.path() / kApp / "Contents/MacOS/zeptu"));
  EXPECT_EQ(siblings(dir.path()), std::vector<std::string>{kApp});
}

TEST(InstallArchive, SetuidBitsAreNotRestored) {
  TempDir dir;
  installed_bundle(dir, "old");
  auto archive =
      update_testing::make_tar_gz({{kApp + "/Contents/MacOS/zeptu-connect", Entry::Type::File, "x", 04755}});
  ASSERT_TRUE(app_update::install_archive(dir.path() / kApp, archive));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kApp / "Contents/MacOS/zeptu-connect").c_str(), &st), 0);
  // The mask 07777 keeps the setuid bit in the comparison; 0777 would hide it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(InstallArchive, RefusesUnsafeOrForeignArchives) {
  const std::string exe = kApp + "/Contents/MacOS/zeptu-connect";
  // Most cases pair a proper executable with one bad entry, so that entry causes the refusal. The
  // link ../../x starts in Contents: one step up is the bundle, two is the folder beside it. A
  // hard link names its target from the archive's root, so Other/f lies outside the bundle.
  // Writing through a link is refused even though l points to a folder inside the bundle.
  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"absolute path", update_testing::make_tar_gz(
                            {{exe, Entry::Type::File, "x"}, {"/tmp/zeptu-evil", Entry::Type::File, "x"}})},
      {"dot-dot path", update_testing::make_tar_gz({{exe, Entry::Type::File, "x"},
                                                    {kApp + "/../../zeptu-evil", Entry::Type::File, "x"}})},
      {"absolute link", update_testing::make_tar_gz(
                            {{exe, Entry::Type::File, "x"}, {kApp + "/l", Entry::Type::Symlink, "/etc"}})},
      {"link leaving the bundle",
       update_testing::make_tar_gz(
           {{exe, Entry::Type::File, "x"}, {kApp + "/Contents/l", Entry::Type::Symlink, "../../x"}})},
      {"hard link leaving the bundle",
       update_testing::make_tar_gz(
           {{"Other/f", Entry::Type::File, "x"}, {exe, Entry::Type::Hardlink, "Other/f"}})},
      {"hard link with dot-dot",
       update_testing::make_tar_gz(
           {{exe, Entry::Type::File, "x"}, {kApp + "/h", Entry::Type::Hardlink, kApp + "/../../x"}})},
      {"write through a link", update_testing::make_tar_gz({{kApp + "/l", Entry::Type::Symlink, "Contents"},
                                                            {kApp + "/l/f", Entry::Type::File, "x"}})},
      {"fifo",
       update_testing::make_tar_gz({{exe, Entry::Type::File, "x"}, {kApp + "/p", Entry::Type::Fifo, ""}})},
      {"device", update_testing::make_tar_gz(
                     {{exe, Entry::Type::File, "x"}, {kApp + "/null", Entry::Type::CharDevice, ""}})},
      // Put in place, the link would point into the staging folder, which is removed after the install.
      {"bundle is a link",
       update_testing::make_tar_gz({{"Real.d/Contents/MacOS/zeptu-connect", Entry::Type::File, "x"},
                                    {kApp, Entry::Type::Symlink, "Real.d"}})},
      {"no bundle inside",
       update_testing::make_tar_gz({{"Zeptu/Contents/MacOS/zeptu-connect", Entry::Type::File, "x"}})},
      {"two bundles",
       update_testing::make_tar_gz({{exe, Entry::Type::File, "x"}, {"B.app/x", Entry::Type::File, "x"}})},
      {"not gzip", std::string("plain text, not an archive")},
      {"truncated", update_testing::bundle_archive("new").substr(0, 100)},
      {"empty", std::string()},
  };
  for (const auto& c : cases) {
    // A new folder per case, so that leftovers are charged to the case that made them.
    TempDir dir;
    auto old = installed_bundle(dir, "old");
    auto done = app_update::install_archive(dir.path() / kApp, c.archive);
    ASSERT_FALSE(done) << c.what;
    // A refused archive shares its key with a failed download; the detail tells the cases apart.
    EXPECT_EQ(app_update::update_error(done.error()), "updateNetwork")
        << c.what << ": " << done.error().detail;
    EXPECT_EQ(read_file(old), "#!/bin/sh\necho old\n") << c.what;
    EXPECT_EQ(siblings(dir.path()), std::vector<std::string>{kApp}) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/zeptu-evil"));
}

TEST(InstallArchive, FailedSwapKeepsOrRestoresTheOldBundle) {
  // The install makes up to three renames: old bundle aside, new one in, and, if that fails, the
  // old one back. A failed first rename leaves nothing to undo. When the rollback fails as well,
  // its kind decides the key: EPERM alone would give updatePermission, yet updateInstallError is
  // expected.
  struct Case {
    const char* what;
    int fail_call;  // which rename fails (0: bundle aside, 1: new bundle in place)
    int error;
    bool rollback_fails;
    const char* key;
  } cases[] = {
      {"bundle cannot move aside", 0, EACCES, false, "updatePermission"},
      {"new bundle cannot move in", 1, ENOSPC, false, "updateSpace"},
      {"read-only", 1, EROFS, false, "updateInstallError"},
      {"rollback fails too", 1, EPERM, true, "updateInstallError"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto old = installed_bundle(dir, "old");
    int call = 0;
    // Answers 0 or an errno value, unlike ::rename, which answers -1 and sets errno.
    auto rename = [&](const fs::path& from, const fs::path& to) -> int {
      int n = call++;
      // For the rollback case call 0 really moves the bundle aside, call 1 answers EPERM and call
      // 2 EIO. With ENOSPC and no rollback failure, call 2 is a real rename that brings the old
      // bundle back.
      if (n == c.fail_call || (c.rollback_fails && n == 2)) return n == 2 ? EIO : c.error;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    auto done = app_update::install_archive(dir.path() / kApp, update_testing::bundle_archive("new"), rename);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(app_update::update_error(done.error()), c.key) << c.what;
    if (!c.rollback_fails) {
      EXPECT_EQ(read_file(old), "#!/bin/sh\necho old\n") << c.what;
      EXPECT_EQ(siblings(dir.path()), std::vector<std::string>{kApp}) << c.what;
    } else {
      // The previous bundle stays where the failure says, complete.
      EXPECT_EQ(done.error().kind, Failure::Kind::RollbackFailed);
      auto names = siblings(dir.path());
      // A single name means that the staging folder is gone too, and it guards the index below.
      ASSERT_EQ(names.size(), 1u);
      EXPECT_NE(done.error().detail.find(names[0]), std::string::npos);
      EXPECT_EQ(read_file(dir.path() / names[0] / "Contents/MacOS/zeptu-connect"), "#!/bin/sh\necho old\n");
    }
  }
}

// A test offers a signed release, downloads it into the pending slot, then calls run(), which
// checks the offer again and swaps the bundle in dir. The options supply the executable's path,
// the restart and, where a test sets it, the rename.
class Install : public ::testing::Test {
 protected:
  update_testing::SigningKey key;
  update_testing::Site site;
  TempDir dir;
  // Members are initialised in the order they are declared, so dir has to stand above this one.
  fs::path exe = installed_bundle(dir, "old");
  const std::string archive = update_testing::bundle_archive("new");
  app_update::Updates updates;
  int restarts = 0;
  bool locks_held_at_restart = false;
  app_update::InstallOptions options{[this]() -> common::Result<fs::path> { return exe; },
                                     [this] {
                                       ++restarts;
                                       // Sampled inside the restart callback: a failing try_lock
                                       // means that the slot is still held, and written() that the
                                       // gate is. This keeps other commands out until the restart
                                       // has been asked for.
                                       locks_held_at_restart =
                                           !updates.pending.try_lock().has_value() && updates.gate.written();
                                     },
                                     {}};

  app_update::UpdateConfig config() const { return site.config(key.pubkey()); }
  void offer(const std::string& signature) {
    site.feed(update_testing::manifest("0.1.47", update_testing::artefact_url("0.1.47"), signature));
    site.route("/downloads/connect/mac/0.1.47/Zeptu.Connect.app.tar.gz", [this](const auto&) {
      testing_support::StubResponse r;
      r.body = archive;
      return r;
    });
  }
  void download() { ASSERT_TRUE(app_update::download(updates, config(), "0.1.47", {})); }
  // Also false while the slot is locked, so it is asked after the install has returned.
  bool pending() {
    auto slot = updates.pending.try_lock();
    return slot && slot->value().has_value();
  }
  std::string run(const std::string& version = "0.1.47") {
    auto done = app_update::install(updates, config(), version, options);
    return done ? "ok" : done.error();
  }
};

TEST_F(Install, ReplacesTheBundleAndRestartsWithTheLocksHeld) {
  offer(key.sign(archive, "version:0.1.47"));
  download();
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(read_file(exe), "#!/bin/sh\necho new\n");
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(locks_held_at_restart);
  EXPECT_FALSE(pending());
  EXPECT_FALSE(updates.gate.written());
}

TEST_F(Install, RefusalsBeforeTheInstall) {
  offer(key.sign(archive, "version:0.1.47"));
  download();
  // A bad location is refused before any lock is tried.
  {
    auto held = updates.pending.try_lock();
    auto moved = options;
    moved.executable_path = [this]() -> common::Result<fs::path> { return dir.path() / "bin/zeptu-connect"; };
    auto done = app_update::install(updates, config(), "0.1.47", moved);
    EXPECT_EQ(done.error(), "updateMoveApp");
    // The same held slot gives updateBusy once the location is good, which shows that
    // updateMoveApp above came from the earlier check.
    EXPECT_EQ(run(), "updateBusy");
  }
  auto unreadable = options;
  unreadable.executable_path = []() -> common::Result<fs::path> { return common::fail("no path"); };
  EXPECT_EQ(app_update::install(updates, config(), "0.1.47", unreadable).error(), "updateInstallError");

  // A failing re-check keeps the pending update.
  site.route(update_testing::kFeedPath, testing_support::StubResponse::json("{}", 500));
  EXPECT_EQ(run(), "updateNetwork");
  // The download is not lost to a passing feed failure; the install can be tried again.
  EXPECT_TRUE(pending());

  // Another version asked: the pending update is discarded.
  offer(key.sign(archive, "version:0.1.47"));
  EXPECT_EQ(run("0.1.48"), "updateChanged");
  EXPECT_FALSE(pending());
  EXPECT_EQ(run(), "updateChanged");  // nothing pending
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(read_file(exe), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(updates.gate.written());
}

TEST_F(Install, NewSignatureOnOfferDiscardsThePendingUpdate) {
  offer(key.sign(archive, "version:0.1.47"));
  download();
  // Same version and bytes, new signature: the pending update no longer matches the offer and is
  // dropped.
  offer(key.sign(archive, "version:0.1.47 timestamp:2"));
  EXPECT_EQ(run(), "updateChanged");
  EXPECT_FALSE(pending());
}

TEST_F(Install, PendingBytesAreVerifiedAgain) {
  const std::string signature = key.sign(archive, "version:0.1.47");
  offer(signature);
  download();
  {
    auto slot = updates.pending.try_lock();
    // Changes the bytes after the download verified them. Version and signature still match the
    // offer, so only a second verification during the install can notice.
    slot->value()->archive = update_testing::bundle_archive("forged");
  }
  EXPECT_EQ(run(), "updateSignature");
  EXPECT_EQ(read_file(exe), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(pending());
}

TEST_F(Install, FailedReplacementReleasesTheLocksAndNeedsANewDownload) {
  offer(key.sign(archive, "version:0.1.47"));
  download();
  // The first move already fails, so the bundle stays where it is. The pending update is used up
  // all the same, and the next run finds nothing pending.
  options.rename = [](const fs::path&, const fs::path&) { return EACCES; };
  EXPECT_EQ(run(), "updatePermission");
  EXPECT_FALSE(updates.gate.written());
  EXPECT_FALSE(pending());
  EXPECT_EQ(run(), "updateChanged");

  download();
  // An exception must come back as an error key with the gate released, not escape from the
  // install. The return type is written out because a body that only throws would be deduced as
  // void.
  options.rename = [](const fs::path&, const fs::path&) -> int { throw std::runtime_error("task failed"); };
  EXPECT_EQ(run(), "updateInstallError");
  EXPECT_FALSE(updates.gate.written());
  EXPECT_EQ(read_file(exe), "#!/bin/sh\necho old\n");
  EXPECT_EQ(restarts, 0);
}

TEST_F(Install, WaitsForRunningLocalCommands) {
  offer(key.sign(archive, "version:0.1.47"));
  download();
  // Stands for a local command in progress. The install needs the write side of the gate and has
  // to queue behind this reader.
  auto local_command = updates.gate.read();
  std::atomic<bool> finished{false};
  std::thread installer([&] {
    EXPECT_EQ(run(), "ok");
    finished = true;
  });
  while (updates.gate.queued() == 0) std::this_thread::sleep_for(2ms);
  // The install is known to be queued by now; the extra 100 ms gives one that does not wait time
  // to finish and be noticed.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(finished);
  EXPECT_EQ(restarts, 0);
  // The slot is held by the waiting install: a download now is refused at once.
  auto download_now = app_update::download(updates, config(), "0.1.47", {});
  EXPECT_EQ(download_now.error(), "updateBusy");
  // Lets the queued install go on. The final checks come after the join, when the installer thread
  // no longer touches restarts or the bundle.
  local_command.release();
  installer.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(read_file(exe), "#!/bin/sh\necho new\n");
}

}  // namespace
