/*
 * Builds chains of connection backups in a test home, undoes them through storage::disconnect, and
 * checks the answer, the files on disk and the backups that stay restorable. A request has to name
 * the newest backup of its chain; that one is restored first, and while older ones remain, detect
 * is asked whether to go on with the next. The fixture scripts detect and records what it and the
 * home resolver were asked, so a test can prove that a step was skipped as well as taken. Edits
 * made after connecting lead into the conflict path, where a first call returns a token and a
 * second call confirms with it.
 */
#include "local/storage/disconnect.hpp"

#include <gtest/gtest.h>

#include "change_fixture.hpp"
#include "common/sha256.hpp"
#include "local/services.hpp"
#include "local/storage/listing.hpp"
#include "local/storage/locks.hpp"

namespace {

using namespace change_fixture;

// Real connection backups made by the apply engine, undone by the disconnect; the client family's detect
// is a fake installed in the dispatcher's table that answers the records of `detected` in turn.
class Disconnect : public ChangeTest {
 public:
  // The base fixture is set up first, then the fake detect goes into the process-wide table. The
  // fake holds a pointer to this fixture, so it must not stay installed after the test.
  void SetUp() override {
    ChangeTest::SetUp();
    local::Services table;
    table.config.detect = [this](const Json& payload) -> common::Result<Json> {
      // The payload is recorded before the outcome is chosen, so failing calls count too and the
      // list's size doubles as the position in `detected`: the first call makes size 1 and reads
      // record 0.
      detect_payloads.push_back(payload);
      if (detect_error) return common::fail(*detect_error);
      if (detect_payloads.size() <= detected.size()) return detected[detect_payloads.size() - 1];
      // Once the scripted records run out, the client counts as disconnected, which ends the walk.
      // An empty `detected` therefore means that detect stops it at the first question.
      return Json{{"connected", false}};
    };
    local::install_services(std::move(table));
  }
  void TearDown() override {
    // The empty table removes the lambda that points into this fixture before the base class tears
    // down.
    local::install_services({});
    ChangeTest::TearDown();
  }

  // Applies a connection of the client that rewrites one file of the home, and answers the backup id.
  std::string connect(const std::string& name, const std::optional<std::string>& from, const std::string& to,
                      const std::string& agent = "codex-cli") {
    // The file has to hold the edit's "before" text when the plan is applied. With no `from`,
    // nothing is written and the edit describes a file that did not exist.
    if (from) write(name, *from);
    Plan p = plan("connection", agent);
    p.file_edits.push_back(whole_edit(home / name, from, to));
    auto result = apply(add(std::move(p)));
    // A fatal assertion cannot be used in a function that returns a value, so a failed apply is
    // recorded here and the caller goes on with an empty id.
    EXPECT_TRUE(result) << result.error();
    return result ? (*result)["backupId"].get<std::string>() : "";
  }

  // Keys in `extra` replace the defaults, so a test can spoil a single field: passing agentId 7
  // keeps the valid home and backupId.
  Json payload(const std::string& backup_id, Json extra = Json::object()) const {
    Json p{{"agentId", "codex-cli"}, {"home", home.string()}, {"backupId", backup_id}};
    p.update(extra);
    return p;
  }
  // The resolver notes which agent it was asked for and then resolves the home from the request
  // itself, so a bad home in the payload comes back as the resolver's own error.
  common::Result<Json> disconnect(const Json& p) {
    return storage::disconnect(p, data, [this](std::string_view agent, const Json& given) {
      homes_asked.emplace_back(agent);
      return storage::home_path(given);
    });
  }
  // Lists the backups that can still be undone, newest first; a restored backup drops out of it.
  std::vector<std::string> chain(const std::string& agent = "codex-cli") const {
    auto ids = storage::connection_backups(agent, home, data);
    EXPECT_TRUE(ids) << ids.error();
    return ids ? *ids : std::vector<std::string>{};
  }
  // The id is the one the request named, even when the walk went on to older backups, and the
  // count covers all that were restored.
  static Json done(const std::string& backup_id, int count) {
    return Json{{"backupId", backup_id}, {"restartRequired", true}, {"restored", true}, {"restoredCount", count}};
  }

  // Answers for successive detect calls. Clearing `detect_payloads` starts again from the first
  // record.
  std::vector<Json> detected;
  // When set, it wins over `detected` and fails each detect call.
  std::optional<std::string> detect_error;
  std::vector<Json> detect_payloads;
  std::vector<std::string> homes_asked;
};

TEST_F(Disconnect, SingleBackupIsRestoredWithoutDetect) {
  const std::string id = connect("config.toml", "model = \"mine\"\n", "model = \"zeptu\"\n");
  auto answer = disconnect(payload(id));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, done(id, 1));
  EXPECT_EQ(read(home / "config.toml"), "model = \"mine\"\n");
  // With no older backup left there is nothing to decide, so detect is not asked.
  EXPECT_TRUE(detect_payloads.empty());
  EXPECT_EQ(homes_asked, std::vector<std::string>{"codex-cli"});
  EXPECT_TRUE(backup(id).manifest.restored);
  // Nothing is left to undo: the same call again is refused.
  EXPECT_EQ(error_of(disconnect(payload(id))), "connection_changed: Refresh this Agent before disconnecting");
}

TEST_F(Disconnect, OlderConnectionsAreUndoneWhileDetectReportsTheClientConnected) {
  struct Case {
    const char* name;
    Json record;  // detect's answer after the newer backup is restored
    int count;
    std::string file;
    bool older_left;
  };
  // The walk goes on for a boolean true in connected or for a named incompatible model. A null
  // model, the text "true" and missing keys all stop it, leaving the file at "b" instead of "a".
  const std::vector<Case> cases = {
      {"still connected", Json{{"connected", true}}, 2, "a", false},
      {"an incompatible model", Json{{"connected", false}, {"incompatibleModel", "gpt-4o"}}, 2, "a", false},
      {"disconnected", Json{{"connected", false}, {"incompatibleModel", nullptr}}, 1, "b", true},
      {"connected as a text", Json{{"connected", "true"}}, 1, "b", true},
      {"a record without the keys", Json::object(), 1, "b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string older = connect("config.toml", "a", "b");
    const std::string newer = connect("config.toml", "b", "c");
    // Holds only if the previous case left no backup behind, which the restore at the end of the
    // loop takes care of.
    ASSERT_EQ(chain(), (std::vector<std::string>{newer, older}));
    detected = {c.record};
    // Without this the second case would look for record 1 in a list of one and get the default
    // answer.
    detect_payloads.clear();

    auto answer = disconnect(payload(newer));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, done(newer, c.count));
    EXPECT_EQ(read(home / "config.toml"), c.file);
    // One question for two backups: it is asked between them, not after the last one. Detect
    // receives the caller's request unchanged.
    ASSERT_EQ(detect_payloads.size(), 1u);
    EXPECT_EQ(detect_payloads[0], payload(newer));
    EXPECT_EQ(chain(), c.older_left ? std::vector<std::string>{older} : std::vector<std::string>{});
    if (c.older_left) {
      // Undoes the backup the walk left, so the next case starts with an empty chain.
      ASSERT_TRUE(restore(older));
    }
  }
}

// Three connections; detect reports the client connected once, then no longer: the walk stops after the
// second backup and the oldest one stays restorable.
TEST_F(Disconnect, WalkStopsInTheMiddleOfTheChain) {
  const std::string first = connect("config.toml", "a", "b");
  const std::string second = connect("config.toml", "b", "c");
  const std::string third = connect("config.toml", "c", "d");
  // Only the first question is scripted; the second gets the default "not connected". The file
  // goes d, c, b, and the step from b to a is not taken.
  detected = {Json{{"connected", true}}};
  auto answer = disconnect(payload(third));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, done(third, 2));
  EXPECT_EQ(detect_payloads.size(), 2u);
  EXPECT_EQ(read(home / "config.toml"), "b");
  EXPECT_TRUE(backup(second).manifest.restored);
  EXPECT_EQ(chain(), std::vector<std::string>{first});
}

TEST_F(Disconnect, StaleBackupIdIsRefusedBeforeAnythingIsRestored) {
  const std::string older = connect("config.toml", "a", "b");
  const std::string newer = connect("config.toml", "b", "c");
  std::string upper = newer;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Three ways to miss the head of the chain: a real but older backup, the newest id in the wrong
  // letter case, and an id that is not in the chain. The comparison is exact.
  for (const std::string& id : {older, upper, std::string("0f9b0c4e-2f9a-4c57-8a63-0ad1d3a1e5d1")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(disconnect(payload(id))), "connection_changed: Refresh this Agent before disconnecting");
    EXPECT_EQ(read(home / "config.toml"), "c");
  }
  // The newest one restored meanwhile by its own restore: the caller must detect again.
  ASSERT_TRUE(restore(newer));
  // The same id was valid a moment ago. With it restored, the older backup is the head, and a
  // request naming that one succeeds.
  EXPECT_EQ(error_of(disconnect(payload(newer))), "connection_changed: Refresh this Agent before disconnecting");
  EXPECT_EQ(read(home / "config.toml"), "b");
  auto answer = disconnect(payload(older));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, done(older, 1));
  EXPECT_EQ(read(home / "config.toml"), "a");
}

TEST_F(Disconnect, RefusalsAndFailuresTouchNothing) {
  const std::string id = connect("config.toml", "a", "b");
  struct Case {
    const char* name;
    Json payload;
    std::string error;
  };
  // Each row spoils one part of a request that would otherwise work, and the file must still read
  // "b" afterwards. The expected text for the relative home is taken from home_path, which shows
  // that its error is passed on unchanged.
  const std::vector<Case> cases = {
      {"no agentId", Json{{"home", home.string()}, {"backupId", id}}, "invalid_input: agentId is required"},
      {"agentId not a text", payload(id, {{"agentId", 7}}), "invalid_input: agentId is required"},
      {"no backupId", Json{{"agentId", "codex-cli"}, {"home", home.string()}}, "invalid_input: backupId is required"},
      {"blank backupId", payload(" \t"), "invalid_input: backupId is required"},
      {"not an object", Json::array({1}), "invalid_input: agentId is required"},
      {"home not resolvable", payload(id, {{"home", "relative/home"}}), error_of(storage::home_path(Json{{"home", "relative/home"}}))},
      {"a client without a connection scope", payload(id, {{"agentId", "other-client"}}),
       "unsupported_agent: Unknown connection scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(disconnect(c.payload)), c.error);
    EXPECT_EQ(read(home / "config.toml"), "b");
  }
  // An empty resolver is answered with an error result instead of the exception that calling an
  // empty std::function would throw.
  EXPECT_EQ(error_of(storage::disconnect(payload(id), data, {})),
            "internal_error: client home is not available in this build");

  // Another process changing the home.
  {
    // The test holds the home's lock itself, limited to this block, so the disconnect finds it
    // taken.
    auto resolved = storage::home_path_of(home);
    ASSERT_TRUE(resolved);
    auto held = storage::lock_home(*resolved, data);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(error_of(disconnect(payload(id))), "operation_busy: Another Zeptu process is changing this data directory");
  }
  EXPECT_EQ(read(home / "config.toml"), "b");
  EXPECT_EQ(chain(), std::vector<std::string>{id});
}

TEST_F(Disconnect, DetectFailureKeepsWhatWasAlreadyRestored) {
  const std::string older = connect("config.toml", "a", "b");
  const std::string newer = connect("config.toml", "b", "c");
  detect_error = "read_failed: Permission denied (os error 13)";
  // The call fails although the newer backup is already restored, and that restore is not rolled
  // back. A retry has to name the older id.
  EXPECT_EQ(error_of(disconnect(payload(newer))), *detect_error);
  EXPECT_EQ(read(home / "config.toml"), "b");
  EXPECT_EQ(chain(), std::vector<std::string>{older});

  // A build without the client family's detect.
  const std::string again = connect("config.toml", "b", "d");
  // The chain now holds two backups again, so detect is needed after the first restore; its
  // absence shows up only then, with the file already back at "b".
  local::install_services({});
  EXPECT_EQ(error_of(disconnect(payload(again))), "internal_error: detect is not available in this build");
  EXPECT_EQ(read(home / "config.toml"), "b");
}

TEST_F(Disconnect, ChangedFileIsReviewedThenConfirmedWithItsToken) {
  const std::string id = connect("config.toml", "model = \"mine\"\n", "model = \"zeptu\"\n");
  write("config.toml", "model = \"edited\"\n");
  const auto folder = backup(id);

  // Without the review flag the change fails the call.
  const std::string conflict = "restore_conflict: Configuration differs from the applied backup";
  // Only a boolean true turns the review on. The text "true", the number 1 or a token without the
  // flag leave the conflict as a plain error.
  for (const Json& extra : {Json::object(), Json{{"reviewConflicts", "true"}}, Json{{"reviewConflicts", 1}},
                            Json{{"conflictToken", std::string(64, 'a')}}}) {
    SCOPED_TRACE(extra.dump());
    EXPECT_EQ(error_of(disconnect(payload(id, extra))), conflict);
  }

  auto review = disconnect(payload(id, {{"reviewConflicts", true}}));
  ASSERT_TRUE(review) << review.error();
  const std::string token = (*review)["conflict"]["token"].get<std::string>();
  // The review already names the folder where the edited files will be kept, but the folder is
  // created only when the change is confirmed.
  const fs::path snapshot = folder.dir / ("before-disconnect-" + token);
  EXPECT_EQ(*review, (Json{{"conflict",
                            {{"backupId", id},
                             {"files", {"config.toml"}},
                             {"snapshotPath", snapshot.string()},
                             {"token", token}}},
                           {"restored", false}}));
  EXPECT_EQ(token.size(), 64u);

  // A wrong token, or one that is not a text, answers the same review again and writes nothing.
  for (const Json& wrong : {Json(std::string(64, '0')), Json(token.substr(1)), Json(42)}) {
    SCOPED_TRACE(wrong.dump());
    auto again = disconnect(payload(id, {{"reviewConflicts", true}, {"conflictToken", wrong}}));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *review);
  }
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_EQ(read(home / "config.toml"), "model = \"edited\"\n");
  EXPECT_FALSE(backup(id).manifest.restored);

  auto confirmed = disconnect(payload(id, {{"reviewConflicts", true}, {"conflictToken", token}}));
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed, done(id, 1));
  EXPECT_EQ(read(home / "config.toml"), "model = \"mine\"\n");
  // The user's edit is overwritten by the restore, so its text has to survive in the snapshot.
  EXPECT_EQ(read(snapshot / "files" / "config.toml"), "model = \"edited\"\n");
  // The token is the SHA-256 of the snapshot's manifest, which ties a confirmation to the state
  // that was reviewed.
  EXPECT_EQ(common::sha256_hex(read(snapshot / "manifest.json")), token);
  EXPECT_TRUE(backup(id).manifest.restored);
}

// The newer backup is restored and stays restored; the older one answers the review with its own id,
// and is confirmed in a second call that names it as the chain's head.
TEST_F(Disconnect, ConflictInAnOlderBackupOfTheChain) {
  const std::string older = connect("a.toml", "a0", "a1");
  const std::string newer = connect("b.toml", "b0", "b1");
  // Only the older backup covers this file, so the newer one restores without conflict and the
  // walk meets the edit one step later.
  write("a.toml", "a-edited");
  detected = {Json{{"connected", true}}, Json{{"connected", true}}};

  auto review = disconnect(payload(newer, {{"reviewConflicts", true}}));
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ((*review)["restored"], false);
  EXPECT_EQ((*review)["conflict"]["backupId"], older);
  EXPECT_EQ((*review)["conflict"]["files"], Json({"a.toml"}));
  EXPECT_EQ(read(home / "b.toml"), "b0");
  EXPECT_TRUE(backup(newer).manifest.restored);
  EXPECT_EQ(read(home / "a.toml"), "a-edited");

  const std::string token = (*review)["conflict"]["token"].get<std::string>();
  // The token is right but the id is not: the newer backup was restored by the first call and is
  // no longer the head.
  EXPECT_EQ(error_of(disconnect(payload(newer, {{"reviewConflicts", true}, {"conflictToken", token}}))),
            "connection_changed: Refresh this Agent before disconnecting");
  auto confirmed = disconnect(payload(older, {{"reviewConflicts", true}, {"conflictToken", token}}));
  ASSERT_TRUE(confirmed) << confirmed.error();
  // The count belongs to this call alone; the backup restored by the earlier call is not added.
  EXPECT_EQ(*confirmed, done(older, 1));
  EXPECT_EQ(read(home / "a.toml"), "a0");
  EXPECT_TRUE(chain().empty());
}

// A Codex connection made for the desktop app is undone by a disconnect of the command-line tool: both
// share one chain.
TEST_F(Disconnect, CodexClientsShareTheirChain) {
  const std::string id = connect("config.toml", "a", "b", "codex-desktop");
  auto answer = disconnect(payload(id));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, done(id, 1));
  EXPECT_EQ(read(home / "config.toml"), "a");
}

// A harness backup is restored only under the harness lock files; a build without them refuses it.
TEST_F(Disconnect, HarnessBackupNeedsTheHarnessLockFiles) {
  storage::ChangeHooks hooks;
  int locked = 0;
  // Stands in for the real lock files: it counts the calls and returns a lock object that holds
  // nothing but a dummy pointer.
  hooks.lock_files = [&](const std::vector<fs::path>&) -> common::Result<storage::NativeLocks> {
    ++locked;
    return storage::NativeLocks(std::make_shared<int>(0));
  };
  hooks.verify_home_patch = [](const fs::path&) -> common::Result<void> { return {}; };
  storage::install_change_hooks(hooks);
  const std::string id = connect(".credentials.yaml", "a: 1\n", "a: 2\n", "deepseek-harness");
  const Json request = payload(id, {{"agentId", "deepseek-harness"}});

  // Takes the hooks away between connecting and disconnecting. The refusal must come before the
  // file is written, and the backup must stay usable for the second attempt below.
  storage::install_change_hooks({});
  EXPECT_EQ(error_of(disconnect(request)), "internal_error: harness lock files is not available in this build");
  EXPECT_EQ(read(home / ".credentials.yaml"), "a: 2\n");

  storage::install_change_hooks(hooks);
  // Connecting may have taken the lock files as well, so the count restarts to cover the
  // disconnect alone.
  locked = 0;
  auto answer = disconnect(request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, done(id, 1));
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(read(home / ".credentials.yaml"), "a: 1\n");
}

}  // namespace
