/*
 * Exercises the session store against an in-memory keychain and a real temporary directory. The
 * state is split in two: a slot file names an account or says "signed-out", and the keychain item
 * of that account holds the encoded session. The tests follow load, save, save_login and clear
 * through each state of the slot, through two stores on one directory, and through failures of
 * files, the lock, the keychain and its interaction permission. After a failure they look at both
 * slot and items, since the two must still agree.
 */
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <regex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "session_store/store_fixture.hpp"
#include "support/child_checks.hpp"
#include "support/sync_recorder.hpp"

namespace {

using platform::MemoryKeychain;
using session_store::SavedSession;
using session_store::StoreErrorKind;
using store_testing::kService;
using store_testing::sample_session;
using store_testing::StoreFixture;
namespace ks = platform::keychain_status;

// Already in the form that a login generates; the tests use it both as slot content and as the
// account of the matching item.
constexpr const char* kUuid = "6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5b";

// The failure of a store answer, none on success.
template <class R>
std::optional<StoreErrorKind> failure_of(const R& result) {
  // Only the truth value and error() are used, so the same helper serves results that carry a
  // session and those that carry nothing.
  if (result) return std::nullopt;
  return result.error();
}

// Accepts only a lower-case, hyphenated version 4 UUID: the third group starts with 4 and the
// fourth with 8, 9, a or b. The whole text must match, so braces, a "urn:uuid:" prefix or a line
// end fail.
bool fresh_account(const std::string& text) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

// What a slot's content means to the store: it stands for an account, records that nobody is
// signed in, or cannot be understood.
enum class SlotKind { Account, SignedOut, Corrupt };

struct SlotCase {
  const char* name;
  std::optional<std::string> content;  // none: no slot file
  SlotKind kind;
  // Empty for the other two kinds, which therefore also count as "not active" in the comparisons
  // below.
  std::string account;  // for SlotKind::Account: the account the slot stands for
};

// The table that the SlotFile tests share. A missing file stands for the account "active", yet
// that word written into the file is corrupt. Each accepted UUID spelling is the account name
// exactly as written: the upper-case and the braced form name different items. Nothing is trimmed,
// so one line end or space makes the slot corrupt.
const std::vector<SlotCase>& slot_cases() {
  static const std::vector<SlotCase> cases = {
      {"missing", std::nullopt, SlotKind::Account, "active"},
      {"hyphenated", kUuid, SlotKind::Account, kUuid},
      {"upper case", "6F1C2A3B-1D2E-4F50-8A9B-0C1D2E3F4A5B", SlotKind::Account, "6F1C2A3B-1D2E-4F50-8A9B-0C1D2E3F4A5B"},
      {"simple", "6f1c2a3b1d2e4f508a9b0c1d2e3f4a5b", SlotKind::Account, "6f1c2a3b1d2e4f508a9b0c1d2e3f4a5b"},
      {"braced", "{6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5b}", SlotKind::Account, "{6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5b}"},
      {"urn", "urn:uuid:6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5b", SlotKind::Account,
       "urn:uuid:6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5b"},
      {"signed out", "signed-out", SlotKind::SignedOut, ""},
      {"line end", std::string(kUuid) + "\n", SlotKind::Corrupt, ""},
      {"surrounding spaces", std::string(" ") + kUuid + " ", SlotKind::Corrupt, ""},
      {"empty", "", SlotKind::Corrupt, ""},
      {"not UTF-8", "\xff\xfe\xfd", SlotKind::Corrupt, ""},
      {"the missing-slot name written out", "active", SlotKind::Corrupt, ""},
      {"signed-out with line end", "signed-out\n", SlotKind::Corrupt, ""},
      {"long", std::string(4000, 'a'), SlotKind::Corrupt, ""},
  };
  return cases;
}

// A data directory in the state of one slot case; the slot's account, if any, holds the sample session,
// and an "active" item exists too unless the slot stands for it (so that deleting it can be seen).
void prepare(StoreFixture& f, const SlotCase& c) {
  std::filesystem::create_directories(f.dir);
  if (c.content) f.write_slot(*c.content);
  if (c.kind == SlotKind::Account) f.put_item(c.account, sample_session());
  if (c.account != "active") f.put_item("active", sample_session("token-active", "u-active"));
}

TEST(SlotFile, Load) {
  for (const auto& c : slot_cases()) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    prepare(f, c);
    auto loaded = f.store()->load();
    switch (c.kind) {
      case SlotKind::Account:
        ASSERT_TRUE(loaded.has_value());
        // The outer result tells whether reading worked, the inner optional whether there is a
        // session. Being signed out is a success with an empty optional, not an error.
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ(**loaded, sample_session());
        break;
      case SlotKind::SignedOut:
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(loaded->has_value());
        break;
      case SlotKind::Corrupt:
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), StoreErrorKind::Corrupt);
        break;
    }
    EXPECT_EQ(f.slot(), c.content) << "load never writes the slot";
  }
}

TEST(SlotFile, SaveRewritesOnlyTheOwnedItem) {
  const SavedSession refreshed{"token-1", common::Json{{"userId", "u-1"}, {"email", "new@example.com"}}};
  for (const auto& c : slot_cases()) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    prepare(f, c);
    // Compared again after both saves: equal lists show that save neither adds nor deletes an
    // item, whether it succeeds or fails.
    auto before = f.keychain->items();

    // A store that has not read the slot does not own the stored session.
    auto stranger = f.store()->save(refreshed);
    ASSERT_FALSE(stranger.has_value());
    // A corrupt slot is reported as such even to a store that owns nothing; with a readable slot
    // the missing ownership is the failure.
    EXPECT_EQ(stranger.error(), c.kind == SlotKind::Corrupt ? StoreErrorKind::Corrupt : StoreErrorKind::Other);

    // Loading makes this store the owner if the slot stands for an account. With a signed-out or
    // corrupt slot there is nothing to own, and the save below fails just as it did for the
    // stranger.
    auto store = f.store();
    (void)store->load();
    auto saved = store->save(refreshed);
    switch (c.kind) {
      case SlotKind::Account:
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(f.item(c.account), *session_store::encode(refreshed));
        break;
      case SlotKind::SignedOut:
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), StoreErrorKind::Other);
        break;
      case SlotKind::Corrupt:
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), StoreErrorKind::Corrupt);
        break;
    }
    EXPECT_EQ(f.keychain->items(), before);
    EXPECT_EQ(f.slot(), c.content);
  }
}

TEST(SlotFile, SaveLoginReplacesThePreviousSession) {
  const SavedSession next = sample_session("token-2", "u-2");
  for (const auto& c : slot_cases()) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    prepare(f, c);
    auto store = f.store();
    // A login needs no load before it and succeeds from each slot state, the corrupt ones
    // included, so it is a way out of an unreadable slot.
    ASSERT_TRUE(store->save_login(next).has_value());

    auto slot = f.slot();
    ASSERT_TRUE(slot.has_value());
    // The new session gets a new account name and never reuses the old one, not even "active" when
    // the slot was missing.
    EXPECT_TRUE(fresh_account(*slot)) << *slot;
    EXPECT_EQ(f.item(*slot), *session_store::encode(next));
    if (c.kind == SlotKind::Account) {
      EXPECT_FALSE(f.item(c.account).has_value()) << "previous item deleted";
    }
    // A signed-out or unreadable slot names no previous item: the "active" item is left alone.
    if (c.account != "active") {
      EXPECT_TRUE(f.item("active").has_value());
    }
    // For the missing slot there is one item before; the login adds one and deletes "active",
    // which leaves 1. For the hyphenated slot there are two, one is added and one deleted, which
    // leaves 2. For the signed-out slot there is one and nothing is deleted, which again gives 2.
    EXPECT_EQ(f.item_count(), c.account == "active" ? 1u : 2u);

    // The store owns the new session at once, and another instance reads it.
    EXPECT_TRUE(store->save(next).has_value());
    auto reread = f.store()->load();
    ASSERT_TRUE(reread && reread->has_value());
    EXPECT_EQ(**reread, next);
  }
}

TEST(SlotFile, Clear) {
  for (const auto& c : slot_cases()) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    prepare(f, c);
    // This store has not loaded anything, and clear still ends the session it finds. That differs
    // from a store that owned a session which was replaced since: its clear leaves the newer one
    // alone.
    auto cleared = f.store()->clear();
    switch (c.kind) {
      case SlotKind::Account:
        ASSERT_TRUE(cleared.has_value());
        // The marker is written even where no slot file existed. Without a file the slot would go
        // on standing for the "active" account.
        EXPECT_EQ(f.slot(), "signed-out");
        EXPECT_FALSE(f.item(c.account).has_value());
        break;
      case SlotKind::SignedOut:
        ASSERT_TRUE(cleared.has_value());
        EXPECT_EQ(f.slot(), "signed-out");
        EXPECT_TRUE(f.item("active").has_value());
        break;
      case SlotKind::Corrupt:
        // Clear does not guess what a corrupt slot meant: it fails and leaves both the slot and
        // the items as they were.
        ASSERT_FALSE(cleared.has_value());
        EXPECT_EQ(cleared.error(), StoreErrorKind::Corrupt);
        EXPECT_EQ(f.slot(), c.content);
        EXPECT_TRUE(f.item("active").has_value());
        break;
    }
    auto after = f.store()->load();
    if (c.kind != SlotKind::Corrupt) {
      EXPECT_TRUE(after && !after->has_value());
    }
  }
}

TEST(KeychainStore, FreshDirectoryIsCreatedAndNothingIsWritten) {
  StoreFixture f;
  auto loaded = f.store()->load();
  ASSERT_TRUE(loaded.has_value());
  // A missing slot stands for "active", and no such item exists, so the answer is "no session" and
  // not a failure. The only trace on disk that is checked for is the empty lock file, readable and
  // writable by its owner alone.
  EXPECT_FALSE(loaded->has_value());
  struct stat st{};
  ASSERT_EQ(::stat((f.dir / session_store::kLockFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(f.slot().has_value());
  int finds = 0;
  for (const auto& call : f.keychain->calls()) finds += call.call == MemoryKeychain::Call::Find;
  EXPECT_EQ(finds, 2) << "the \"active\" item is looked for in the default keychain, then in the search list";
}

TEST(KeychainStore, StoresOnlyTheKnownUserMembers) {
  StoreFixture f;
  SavedSession full{"token-1", common::Json{{"userId", "u-1"},
                                            {"email", "ann@example.com"},
                                            {"nickname", nullptr},
                                            {"personalAccountEnabled", true},
                                            {"status", 1},
                                            {"roleType", "owner"},
                                            {"avatar", "https://example.com/a.png"},
                                            {"balance", 12.5}}};
  ASSERT_TRUE(f.store()->save_login(full).has_value());
  auto loaded = f.store()->load();
  ASSERT_TRUE(loaded && loaded->has_value());
  // The expected user is the full one without the two members that are not stored. The null
  // nickname stays in it, so dropping null values would fail the comparison.
  common::Json expected = full.user;
  expected.erase("avatar");
  expected.erase("balance");
  EXPECT_EQ((*loaded)->user, expected);
  EXPECT_EQ((*loaded)->token, "token-1");
}

TEST(KeychainStore, AnotherCopyOnTheSameDirectoryKeepsItsSession) {
  StoreFixture f;
  auto first = f.store();
  auto second = f.store();
  const SavedSession one = sample_session("token-1", "u-1");
  const SavedSession two = sample_session("token-2", "u-2");

  ASSERT_TRUE(first->save_login(one).has_value());
  ASSERT_TRUE(second->save_login(two).has_value());
  const auto slot = f.slot();
  ASSERT_TRUE(slot.has_value());
  // One item is left because the second login read the slot that the first had written and deleted
  // the item named there.
  ASSERT_EQ(f.item_count(), 1u);
  const auto theirs = f.item(*slot);

  // The first copy no longer owns the stored session: it can neither rewrite nor end it.
  auto saved = first->save(one);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), StoreErrorKind::Other);
  // Clear reports success although it changes nothing: the session this copy owned is already
  // gone. The slot and the item of the second copy must both be untouched.
  EXPECT_TRUE(first->clear().has_value());
  EXPECT_EQ(f.slot(), slot);
  EXPECT_EQ(f.item(*slot), theirs);

  // Once it has read the slot again it owns the session and may end it.
  auto loaded = first->load();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, two);
  EXPECT_TRUE(first->clear().has_value());
  EXPECT_EQ(f.slot(), "signed-out");
  EXPECT_EQ(f.item_count(), 0u);

  // The second copy's later clear changes nothing and its save fails.
  EXPECT_TRUE(second->clear().has_value());
  // The save fails because the session that this copy owned was ended by the other one; it must
  // not bring it back.
  EXPECT_FALSE(second->save(two).has_value());
  EXPECT_EQ(f.slot(), "signed-out");
}

TEST(KeychainStore, ItemInAnotherKeychainOfTheSearchList) {
  StoreFixture f;
  // The fixture's default keychain is "login"; this adds a second one that is only reached through
  // the search list.
  f.keychain->add_keychain("shared");
  f.write_slot(kUuid);
  f.keychain->put("shared", kService, kUuid, *session_store::encode(sample_session()));
  auto store = f.store();
  auto loaded = store->load();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, sample_session());

  const SavedSession refreshed = sample_session("token-9");
  // Save rewrites the item in the keychain where it was found. Clear then deletes it there too, so
  // neither is limited to the default keychain.
  ASSERT_TRUE(store->save(refreshed).has_value());
  EXPECT_EQ(f.keychain->get("shared", kService, kUuid), *session_store::encode(refreshed));
  ASSERT_TRUE(store->clear().has_value());
  EXPECT_FALSE(f.keychain->get("shared", kService, kUuid).has_value());
}

TEST(KeychainStore, ItemDeletedByHand) {
  StoreFixture f;
  f.write_slot(kUuid);
  auto store = f.store();
  auto loaded = store->load();
  // The slot names an account whose item is gone. Load treats that as no session, and the save
  // after it must fail instead of adding the item again: only a login creates items.
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  auto saved = store->save(sample_session());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), StoreErrorKind::Other);
  EXPECT_EQ(f.item_count(), 0u);
}

TEST(KeychainStore, UnreadableItemIsCorrupt) {
  // The data is put in directly, past the encoder, because these texts cannot come from it: no
  // JSON at all, a token that is a number, and no token.
  for (const std::string data : {"not json", R"({"token":7,"user":{}})", R"({"user":{}})"}) {
    SCOPED_TRACE(data);
    StoreFixture f;
    f.write_slot(kUuid);
    f.keychain->put("login", kService, kUuid, data);
    auto loaded = f.store()->load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), StoreErrorKind::Corrupt);
  }
}

TEST(KeychainStore, SessionThatCannotBeEncodedWritesNothing) {
  StoreFixture f;
  // The byte FF never occurs in UTF-8, so encoding fails. The failed login must leave neither an
  // item nor a slot behind.
  const SavedSession bad{"token-\xff", common::Json{{"userId", "u-1"}, {"email", "ann@example.com"}}};
  auto saved = f.store()->save_login(bad);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), StoreErrorKind::Other);
  EXPECT_FALSE(f.slot().has_value());
  EXPECT_EQ(f.item_count(), 0u);
}

// Writes to files fail (EFBIG) while it lives: the slot file cannot be published.
class NoFileWrites {
 public:
  NoFileWrites() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // A write beyond the size limit raises SIGXFSZ, which by default ends the process. It has to
    // be ignored before the limit is lowered, so that the write fails with EFBIG instead.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops to 0. Keeping the hard limit lets the destructor raise the soft
    // one again without privileges.
    rlimit none{0, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  // Undoes the constructor in reverse order: the limit is lifted while the signal is still
  // ignored.
  ~NoFileWrites() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  // Limit and signal handling belong to the whole process, so both old values are kept, and the
  // tests hold the guard in a small inner block.
  rlimit old_{};
  sighandler_t previous_{};
};

// Lists the names that start with ".tmp" directly in the directory; after a failed publish, one
// left there would be an abandoned replacement of the slot.
std::vector<std::string> temporary_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".tmp")) out.push_back(name);
  }
  return out;
}

TEST(KeychainStore, SaveLoginIsRolledBackWhenTheSlotCannotBePublished) {
  StoreFixture f;
  auto store = f.store();
  ASSERT_TRUE(store->save_login(sample_session("token-1")).has_value());
  const auto slot = f.slot();
  {
    // The keychain lives in memory and is not affected by the limit, so the new item can be added
    // and only publishing the slot fails.
    NoFileWrites guard;
    auto saved = store->save_login(sample_session("token-2", "u-2"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), StoreErrorKind::Other);
  }
  // The old slot still names the old item, so that item may only be deleted after the new slot is
  // published. Deleting it earlier would lose both sessions at this point.
  EXPECT_EQ(f.slot(), slot);
  EXPECT_EQ(f.item_count(), 1u) << "the added item is deleted again";
  EXPECT_TRUE(temporary_files(f.dir).empty());
  auto loaded = f.store()->load();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, sample_session("token-1"));
  // The store still owns the previous session.
  EXPECT_TRUE(store->save(sample_session("token-1b")).has_value());
}

TEST(KeychainStore, ClearFailsWhenTheSlotCannotBeWritten) {
  StoreFixture f;
  auto store = f.store();
  ASSERT_TRUE(store->save_login(sample_session()).has_value());
  const auto slot = f.slot();
  {
    NoFileWrites guard;
    auto cleared = store->clear();
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error(), StoreErrorKind::Other);
  }
  // Slot and item both survive, which needs clear to write the slot before it deletes the item. In
  // the other order a failed write would leave a slot that names a deleted item.
  EXPECT_EQ(f.slot(), slot);
  EXPECT_TRUE(f.item(*slot).has_value());
  EXPECT_TRUE(temporary_files(f.dir).empty());
}

// The new slot's bytes reach storage before it replaces the old one, and the folder after: a crash leaves
// the old slot or the new one, never an empty file that names no session.
TEST(KeychainStore, SlotIsFlushedBeforeItReplacesTheOldOne) {
  StoreFixture f;
  auto store = f.store();
  // Created before the login so that the calls made during it are the ones whose order is checked.
  testing_support::SyncRecorder recorder;
  ASSERT_TRUE(store->save_login(sample_session()).has_value());
  testing_support::expect_durable_replacement(recorder.calls(), f.slot_path(), "fsync");
}

TEST(KeychainStore, OpeningFailures) {
  struct Case {
    const char* name;
    void (*setup)(StoreFixture&);
    // Root can read a file whatever its mode, so as root the case would not fail in the way it is
    // meant to.
    bool unprivileged = false;  // run by a user other than root, for whom a file's mode counts
  };
  const Case cases[] = {
      {"data directory is a file",
       [](StoreFixture& f) {
         // Only the parent is made; a plain file then takes the place of the data directory, which
         // therefore cannot be created or used.
         std::filesystem::create_directories(f.dir.parent_path());
         f.tmp.write("app/data", "x");
       }},
      {"lock file is a directory",
       [](StoreFixture& f) { std::filesystem::create_directories(f.dir / session_store::kLockFileName); }},
      {"slot file is a directory", [](StoreFixture& f) { std::filesystem::create_directories(f.slot_path()); }},
      // A slot that exists but cannot be read is not the absent slot of the "active" account.
      {"slot file cannot be read",
       [](StoreFixture& f) {
         f.write_slot(kUuid);
         // With this item present, a store that took the unreadable slot for a missing one would
         // load a session instead of failing.
         f.put_item(std::string(session_store::kActiveAccount), sample_session());
         std::filesystem::permissions(f.slot_path(), std::filesystem::perms::none);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    c.setup(f);
    const std::size_t items = f.item_count();
    auto check = [&] {
      auto store = f.store();
      auto loaded = store->load();
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), StoreErrorKind::Other);
      EXPECT_EQ(failure_of(store->save(sample_session())), StoreErrorKind::Other);
      EXPECT_EQ(failure_of(store->save_login(sample_session())), StoreErrorKind::Other);
      EXPECT_EQ(failure_of(store->clear()), StoreErrorKind::Other);
      // All four operations must give up before they reach the keychain: an empty call list shows
      // that the failure comes from the files alone.
      EXPECT_TRUE(f.keychain->calls().empty());
      EXPECT_EQ(f.item_count(), items);
    };
    if (c.unprivileged) testing_support::as_unprivileged_user(f.tmp.path(), check);
    else check();
  }
}

TEST(KeychainStore, WaitsForTheLockFileOfAnotherHolder) {
  StoreFixture f;
  std::filesystem::create_directories(f.dir);
  // Created here because the store has not run yet. A flock lock belongs to the open file
  // description, so this descriptor shuts out the store's own one even within the same process.
  common::UniqueFd held(::open((f.dir / session_store::kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  auto store = f.store();
  std::atomic<bool> done{false};
  session_store::StoreResult<void> result;
  // The login blocks until the lock is released, so it runs on a second thread while this one
  // keeps the lock and releases it later. The result is read only after the join; the flag is
  // atomic because it is read while the worker may still be running.
  std::thread worker([&] {
    result = store->save_login(sample_session());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load()) << "the operation must wait while another holder keeps the lock";
  EXPECT_FALSE(f.slot().has_value());
  ::flock(held.get(), LOCK_UN);
  // The join has to follow the unlock: with the lock still held, the worker would wait and the
  // test would never end.
  worker.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(f.slot().has_value());
}

// --- status mapping -------------------------------------------------------------------------------

struct MappingCase {
  const char* name;
  MemoryKeychain::Call call;      // the call made to fail
  platform::KeychainStatus status;
  bool locked;                    // the default keychain's lock state
  bool status_unreadable;         // reading the keychain's status fails
  StoreErrorKind expected;
};

// A signed-in store whose keychain fails the case's call with the case's status.
void arrange_mapping_case(StoreFixture& f, const MappingCase& c) {
  f.write_slot(kUuid);
  f.put_item(kUuid, sample_session());
  f.keychain->set_locked("login", c.locked);
  // Set last, after the slot and the item are in place, so that the failure meets an otherwise
  // healthy signed-in state.
  f.keychain->fail(c.call, c.status);
  if (c.status_unreadable) f.keychain->fail(MemoryKeychain::Call::Status, ks::kInternal);
}

TEST(StatusMapping, LookupInTheDefaultKeychain) {
  using C = MemoryKeychain::Call;
  // For a failed lookup, "interaction needed" and "authentication failed" are split by the lock
  // state: Locked if the default keychain is locked, Access if it is not. If that state cannot be
  // read the answer is Other. Any other status gives Other even when locked, and so does a failure
  // to get the default keychain.
  const MappingCase cases[] = {
      {"interaction needed, unlocked", C::Find, ks::kInteractionNotAllowed, false, false, StoreErrorKind::Access},
      {"interaction needed, locked", C::Find, ks::kInteractionNotAllowed, true, false, StoreErrorKind::Locked},
      {"authentication failed, unlocked", C::Find, ks::kAuthFailed, false, false, StoreErrorKind::Access},
      {"authentication failed, locked", C::Find, ks::kAuthFailed, true, false, StoreErrorKind::Locked},
      {"status unreadable", C::Find, ks::kInteractionNotAllowed, true, true, StoreErrorKind::Other},
      {"other status", C::Find, ks::kInternal, true, false, StoreErrorKind::Other},
      {"duplicate status", C::Find, ks::kDuplicateItem, false, false, StoreErrorKind::Other},
      {"no default keychain", C::CopyDefault, ks::kNoDefaultKeychain, false, false, StoreErrorKind::Other},
      {"default keychain refused", C::CopyDefault, ks::kInteractionNotAllowed, true, false, StoreErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    arrange_mapping_case(f, c);
    auto loaded = f.store()->load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), c.expected);
  }
}

TEST(StatusMapping, AddingTheItem) {
  using C = MemoryKeychain::Call;
  // The same split applies when adding, with one difference: a default keychain that needs
  // interaction gives Locked here, whereas the lookup above reports Other for the same status.
  const MappingCase cases[] = {
      {"no default keychain", C::CopyDefault, ks::kNoDefaultKeychain, false, false, StoreErrorKind::Other},
      {"default keychain needs interaction", C::CopyDefault, ks::kInteractionNotAllowed, true, false,
       StoreErrorKind::Locked},
      {"add refused, unlocked", C::Add, ks::kAuthFailed, false, false, StoreErrorKind::Access},
      {"add needs interaction, locked", C::Add, ks::kInteractionNotAllowed, true, false, StoreErrorKind::Locked},
      {"status unreadable", C::Add, ks::kInteractionNotAllowed, false, true, StoreErrorKind::Other},
      {"duplicate item", C::Add, ks::kDuplicateItem, false, false, StoreErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    arrange_mapping_case(f, c);
    auto saved = f.store()->save_login(sample_session("token-2"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.expected);
    // The old slot and its single item remain, so a failed login does not sign the user out.
    EXPECT_EQ(f.slot(), kUuid);
    EXPECT_EQ(f.item_count(), 1u);
  }
}

TEST(StatusMapping, LockedKeychainAnswersLockedWithoutADialog) {
  StoreFixture f;
  auto store = f.store();
  ASSERT_TRUE(store->save_login(sample_session()).has_value());
  const auto slot = f.slot();
  // No failure is injected here: the locked keychain itself refuses the calls, and the prompt
  // count at the end shows that no dialog was asked for.
  f.keychain->set_locked("login", true);

  auto loaded = f.store()->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), StoreErrorKind::Locked);
  auto saved = store->save_login(sample_session("token-2"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), StoreErrorKind::Locked);
  EXPECT_EQ(f.slot(), slot);
  EXPECT_EQ(f.keychain->prompts(), 0u);
}

TEST(StatusMapping, SearchListFailureIsNotMapped) {
  StoreFixture f;
  f.keychain->add_keychain("shared");
  f.write_slot(kUuid);
  f.keychain->put("shared", kService, kUuid, *session_store::encode(sample_session()));
  f.keychain->set_locked("shared", true);
  // The item is not in the default keychain, so the lookup goes on to the search list and meets
  // the locked one. That gives Other, not Locked: the split by lock state covers the default
  // keychain only.
  auto loaded = f.store()->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), StoreErrorKind::Other);
}

// --- the interaction bracket -----------------------------------------------------------------------

bool is_keychain_call(MemoryKeychain::Call call) {
  // The two permission calls form the bracket around the others, so they are left out of the check
  // that interaction is off.
  return call != MemoryKeychain::Call::GetInteraction && call != MemoryKeychain::Call::SetInteraction;
}

TEST(Interaction, EveryKeychainCallRunsWithInteractionOff) {
  for (bool allowed_before : {true, false}) {
    SCOPED_TRACE(allowed_before ? "allowed before" : "already off");
    StoreFixture f;
    f.keychain->set_interaction_allowed_now(allowed_before);
    auto store = f.store();
    ASSERT_TRUE(store->load().has_value());
    ASSERT_TRUE(store->save_login(sample_session()).has_value());
    ASSERT_TRUE(store->save(sample_session("token-2")).has_value());
    ASSERT_TRUE(f.store()->load().has_value());
    ASSERT_TRUE(store->clear().has_value());

    int keychain_calls = 0;
    int switches = 0;
    for (const auto& record : f.keychain->calls()) {
      if (record.call == MemoryKeychain::Call::SetInteraction) ++switches;
      if (!is_keychain_call(record.call)) continue;
      ++keychain_calls;
      // The record holds the permission as it was at the moment of the call, so one call outside
      // the bracket is enough to fail.
      EXPECT_FALSE(record.interaction_allowed) << "call " << static_cast<int>(record.call);
    }
    // Guards against an empty or nearly empty record, with which the loop above would pass without
    // having checked much.
    EXPECT_GT(keychain_calls, 5);
    // Five operations ran: load, save_login, save, load and clear. Each switches off once and on
    // once, which makes 10. If the permission was off already, nothing is switched, and it must
    // stay off afterwards.
    EXPECT_EQ(switches, allowed_before ? 10 : 0) << "switched off and back on around each operation";
    EXPECT_EQ(f.keychain->interaction_allowed_now(), allowed_before);
  }
}

TEST(Interaction, PermissionFailures) {
  using C = MemoryKeychain::Call;
  for (C failing : {C::GetInteraction, C::SetInteraction}) {
    SCOPED_TRACE(static_cast<int>(failing));
    StoreFixture f;
    auto store = f.store();
    ASSERT_TRUE(store->save_login(sample_session()).has_value());
    const auto slot = f.slot();
    f.keychain->fail(failing, ks::kInternal);
    // Forgets the calls of the login above, which did reach the keychain; the loop at the end must
    // see only what happens after the failure is set.
    f.keychain->clear_calls();

    EXPECT_EQ(failure_of(store->load()), StoreErrorKind::Other);
    EXPECT_EQ(failure_of(store->save(sample_session("token-2"))), StoreErrorKind::Other);
    EXPECT_EQ(failure_of(store->save_login(sample_session("token-3"))), StoreErrorKind::Other);
    EXPECT_EQ(f.slot(), slot);
    // Clearing still ends the session through the slot; only the item's deletion is skipped.
    EXPECT_TRUE(store->clear().has_value());
    EXPECT_EQ(f.slot(), "signed-out");
    // The item stays in the keychain, but the slot no longer names it, so a later load will not
    // find the session.
    EXPECT_TRUE(f.item(*slot).has_value());
    EXPECT_EQ(f.item(*slot), *session_store::encode(sample_session()));
    for (const auto& record : f.keychain->calls()) EXPECT_FALSE(is_keychain_call(record.call));
  }
}

TEST(Interaction, BracketBrokenByAFailingHolderStaysBrokenForTheProcess) {
  StoreFixture f;         // a store whose backend breaks down in the middle of a call
  StoreFixture other;     // another store in the same process, sharing the bracket
  // This store has its own directory and keychain and shares only the bracket with the first one,
  // so whatever spreads from one to the other goes through the bracket.
  auto other_store = std::make_unique<session_store::KeychainStore>(kService, other.dir, other.keychain, &f.interaction);
  ASSERT_TRUE(other_store->save_login(sample_session()).has_value());
  const auto other_slot = other.slot();

  auto store = f.store();
  // The backend throws in the middle of the lookup, while interaction is switched off. The store
  // turns the exception into the error Other and does not let it out.
  f.keychain->throw_on(MemoryKeychain::Call::Find);
  auto loaded = store->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), StoreErrorKind::Other);
  EXPECT_TRUE(f.interaction.broken());
  EXPECT_TRUE(f.keychain->interaction_allowed_now()) << "the permission is switched back on the way out";

  // The failing store's own state is broken too: it refuses every operation.
  f.keychain->throw_on(MemoryKeychain::Call::Find, false);
  // The backend works again by now, so these refusals come from the store's own state. Even clear
  // fails here, unlike in the other store below.
  EXPECT_EQ(failure_of(store->clear()), StoreErrorKind::Other);
  EXPECT_EQ(failure_of(store->load()), StoreErrorKind::Other);

  // The other store makes no keychain call any more; its clear still ends the session through the slot.
  other.keychain->clear_calls();
  EXPECT_EQ(failure_of(other_store->load()), StoreErrorKind::Other);
  EXPECT_EQ(failure_of(other_store->save_login(sample_session("t"))), StoreErrorKind::Other);
  EXPECT_TRUE(other_store->clear().has_value());
  EXPECT_EQ(other.slot(), "signed-out");
  EXPECT_TRUE(other.item(*other_slot).has_value());
  // Not even the permission calls are made once the bracket is broken. The item therefore stays,
  // while the slot already says signed out.
  EXPECT_TRUE(other.keychain->calls().empty());
}

TEST(KeychainStore, NativeStoreNamesTheServiceAfterTheApplication) {
  testing_support::TempDir tmp;
  auto store = session_store::native_store(tmp.path() / "data", std::make_shared<MemoryKeychain>());
  auto* keychain_store = dynamic_cast<session_store::KeychainStore*>(store.get());
  ASSERT_NE(keychain_store, nullptr);
  EXPECT_TRUE(keychain_store->service().ends_with(".account-session"));
  // Longer than the suffix alone, so some name must stand in front of it.
  EXPECT_GT(keychain_store->service().size(), std::string_view(".account-session").size());
  EXPECT_EQ(store->persistence(), "keychain");
  // Neither the directory nor the lock file is made on construction; that waits for the first
  // operation.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data")) << "opening touches nothing";
}

}  // namespace
