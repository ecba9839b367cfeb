// The restore merge of "models.json": a backed-up document, the snapshot a connection wrote, and the
// file as the user or WorkBuddy left it afterwards.
#include "local/workbuddy/restore/merge.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "local/storage/paths.hpp"
#include "local/workbuddy/document.hpp"
#include "support/number_texts.hpp"
#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using testing_support::read_file;
using testing_support::TempDir;
using namespace workbuddy;

const std::string kSnapshot(restore::kAppliedFile);

// The default key equals the default of Connection, so managed("a") is the entry a connection made
// without a key argument writes for a model with no earlier entry.
Json managed(const std::string& id, const std::string& key = "sk") {
  return Json{{"apiKey", key}, {"id", id}, {"name", "Zeptu"}, {"url", gateway_url()}, {"vendor", "Zeptu"},
              {"zeptuConnectProviderId", zeptu::build::app_identifier}};
}

// The layout in which documents are written to disk. Merged answers are compared with it byte for
// byte, so their formatting is tested along with their contents.
std::string bytes_of(const Json& document) { return output_bytes(document).value(); }

// One connection: the backed-up bytes (none: no file before), the snapshot the edit gives, its hash, and
// the snapshot stored in a backup folder.
struct Connection {
  // Goes through the same steps as a real connection: read the backup, edit it in place, write it
  // out and hash the bytes. The tests then only have to vary the current file.
  Connection(std::optional<Json> before, const std::vector<std::string>& models, const std::string& key = "sk") {
    // Without an earlier document the backup stays empty, and parse_document turns that into the
    // document a first connection starts from.
    if (before) backup = bytes_of(*before);
    applied = parse_document(backup).value();
    EXPECT_TRUE(edit(applied, models, key));
    snapshot = bytes_of(applied);
    // Taken over the exact bytes and not the parsed document, so even a change in white space
    // counts as a different snapshot.
    hash = storage::sha(snapshot);
    // The stream is a temporary and closes here, so the snapshot is complete on disk before a
    // merge reads it.
    std::ofstream(folder.path() / kSnapshot, std::ios::binary) << snapshot;
  }
  Result<std::optional<std::string>> merge(const Json& current) const {
    return restore::merge(folder.path(), backup, bytes_of(current), hash);
  }

  TempDir folder;
  std::optional<std::string> backup;
  Json applied;
  std::string snapshot;
  std::string hash;
};

// The expected answer: none, merged contents, or an error.
struct Expect {
  // kPlain is a successful answer that holds no contents, because the current file has nothing of
  // the user's to carry over. It must not be confused with kMerged, where the answer holds the new
  // file.
  enum { kPlain, kMerged, kError } what;
  Json merged = nullptr;
  std::string error;
};
Expect plain() { return {Expect::kPlain}; }
Expect merged(Json document) { return {Expect::kMerged, std::move(document)}; }
// Most refusals are conflicts, so that is the default; other errors are passed in as their full
// text.
Expect refused(std::string error = std::string(restore::kConflict)) { return {Expect::kError, nullptr, std::move(error)}; }

// A failed ASSERT leaves only this helper, so the cases after it in a caller's loop still run. The
// name goes into each message because all cases fail at the same source line.
void check(const Result<std::optional<std::string>>& answer, const Expect& expect, const std::string& name) {
  switch (expect.what) {
    case Expect::kPlain:
      // The outer test asks whether the merge succeeded, the inner one whether it gave contents.
      // Both are needed, since an empty answer is a success.
      ASSERT_TRUE(answer) << name << ": " << answer.error();
      EXPECT_FALSE(*answer) << name << ": " << **answer;
      break;
    case Expect::kMerged:
      ASSERT_TRUE(answer) << name << ": " << answer.error();
      ASSERT_TRUE(*answer) << name;
      EXPECT_EQ(**answer, bytes_of(expect.merged)) << name;
      break;
    case Expect::kError:
      ASSERT_FALSE(answer) << name;
      EXPECT_EQ(answer.error(), expect.error) << name;
      break;
  }
}

const Json kOther = Json{{"id", "other"}, {"url", "https://elsewhere"}};
// Shares its id with a model the connection adds, but has its own key and address. The connection
// displaces it, and undoing the connection must bring it back.
const Json kOldA = Json{{"apiKey", "mine"}, {"id", "a"}, {"url", "https://elsewhere"}, {"contextWindow", 8}};

TEST(WorkBuddyMerge, UndoesOnlyWhatTheConnectionDid) {
  // Before: the user's entry for "a" between two others, an allow-list and a key of WorkBuddy's own.
  const Json before{{"availableModels", Json::array({"stale", "a", "other"})},
                    {"models", Json::array({kOther, kOldA, Json{{"id", "z"}}, managed("stale", "old")})},
                    {"theme", "dark"}};
  Connection c(before, {"a", "b"});
  // "stale" leaves the allow-list together with its older managed entry, "a" keeps its place
  // because it was already listed, and "b" is new and goes to the end.
  ASSERT_EQ(c.applied["availableModels"], Json::array({"a", "other", "b"}));

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    Expect expect;
  };
  // Replaces the model list and leaves the other keys alone. The list is captured by value,
  // because the returned function outlives this call.
  auto with_models = [](Json models) { return [models](Json& d) { d["models"] = models; }; };
  // This and the following variants each differ from the written "b" in a single field, so each
  // case shows how that field is treated. A changed capability or a missing mark still leaves the
  // entry the connection's; a changed key, name or address makes it a conflict.
  Json tuned_b = managed("b");
  tuned_b["contextWindow"] = 123456;
  Json unmarked_b = managed("b");
  unmarked_b.erase("zeptuConnectProviderId");
  Json rekeyed_b = managed("b", "other-key");
  Json renamed_b = managed("b");
  renamed_b["name"] = "Mine";
  Json moved_b = managed("b");
  moved_b["url"] = "https://elsewhere/v1/chat/completions";
  // What a correct merge gives: the backup in full, "stale" and the old "a" included, followed by
  // the user's additions, with no trace of the connection.
  Json merged_before = before;
  merged_before["models"].push_back(Json{{"id", "new"}});
  merged_before["added"] = true;

  const Case cases[] = {
      {"the file is back as it was", [&](Json& d) { d = before; }, plain()},
      {"only re-indented", [](Json&) {}, plain()},
      {"a user entry and a key added",
       [](Json& d) {
         d["models"].push_back(Json{{"id", "new"}});
         d["added"] = true;
       },
       merged(merged_before)},
      {"WorkBuddy tuned a capability and dropped a mark",
       with_models(Json::array({kOther, Json{{"id", "z"}}, managed("a"), unmarked_b, Json{{"id", "u"}}})),
       merged([&] {
         // The entry without its mark is still recognised and taken out. Of the changed list only
         // "u" is new, so it is all that is added to the backup.
         Json m = before;
         m["models"].push_back(Json{{"id", "u"}});
         return m;
       }())},
      {"capability tuned", with_models(Json::array({kOther, Json{{"id", "z"}}, managed("a"), tuned_b})), plain()},
      {"api key changed", with_models(Json::array({kOther, Json{{"id", "z"}}, managed("a"), rekeyed_b})), refused()},
      {"name changed", with_models(Json::array({kOther, Json{{"id", "z"}}, managed("a"), renamed_b})), refused()},
      {"url changed", with_models(Json::array({kOther, Json{{"id", "z"}}, managed("a"), moved_b})), refused()},
      {"entry without an earlier one deleted",
       with_models(Json::array({kOther, Json{{"id", "z"}}, managed("a"), Json{{"id", "u"}}})),
       merged([&] {
         // Deleting "b" does what the undo would have done anyway, so it is no obstacle. Deleting
         // "a" in the next case is a conflict, because that entry had taken the place of the
         // user's own.
         Json m = before;
         m["models"].push_back(Json{{"id", "u"}});
         return m;
       }())},
      {"entry that replaced an earlier one deleted",
       with_models(Json::array({kOther, Json{{"id", "z"}}, managed("b"), Json{{"id", "u"}}})), refused()},
      {"entry duplicated", with_models(Json::array({kOther, Json{{"id", "z"}}, managed("a"), managed("a"), managed("b")})),
       refused()},
      {"models became an object", [](Json& d) { d["models"] = Json::object(); }, refused()},
  };
  for (const auto& k : cases) {
    // Each case starts from a fresh copy of what the connection wrote, so changes do not pile up
    // from one case to the next.
    Json current = c.applied;
    k.change(current);
    check(c.merge(current), k.expect, k.name);
  }
  // The snapshot written compactly, or with a byte-order mark, still is what the connection wrote.
  check(restore::merge(c.folder.path(), c.backup, c.applied.dump(), c.hash), plain(), "compact");
  check(restore::merge(c.folder.path(), c.backup, "\xEF\xBB\xBF" + c.snapshot, c.hash), plain(), "byte-order mark");
}

TEST(WorkBuddyMerge, AllowListLosesTheConnectionsChangesAndKeepsTheUsers) {
  const Json before{{"availableModels", Json::array({"x", "stale", "y"})},
                    {"models", Json::array({managed("stale", "old")})}};
  Connection c(before, {"a", "b"});
  // "stale" stood at index 1 and is dropped with its entry; both new models are appended in the
  // order given.
  ASSERT_EQ(c.applied["availableModels"], Json::array({"x", "y", "a", "b"}));

  Json current = c.applied;
  current["availableModels"] = Json::array({"x", "mine", "y", "a", "b"});
  current["models"].push_back(Json{{"id", "mine"}});
  Json expected = before;
  // Taking out "a" and "b" leaves x, mine, y. "stale" then returns to its old index 1, which
  // pushes "mine" to index 2.
  expected["availableModels"] = Json::array({"x", "stale", "mine", "y"});
  expected["models"] = Json::array({managed("stale", "old"), Json{{"id", "mine"}}});
  check(c.merge(current), merged(expected), "user item added");

  // The user took "x" out after connecting: it stays out, and "stale" goes back at its old position in
  // what is left; an emptied list stays empty.
  current["availableModels"] = Json::array({"y", "a", "b"});
  // With "x" gone only "y" is left, so the old index 1 is now the end of the list.
  expected["availableModels"] = Json::array({"y", "stale"});
  check(c.merge(current), merged(expected), "user item removed");
  current["availableModels"] = Json::array();
  expected["availableModels"] = Json::array();
  check(c.merge(current), merged(expected), "emptied");
}

TEST(WorkBuddyMerge, AFileCreatedByTheConnection) {
  Connection c(std::nullopt, {"a"});
  // A file may also be a bare list of entries. Here everything in it came from the connection, so
  // nothing is left to keep.
  check(c.merge(Json::array({managed("a")})), plain(), "bare array of the connection's entries");
  // There was no models key before the connection, so once its entry is out the key goes too and
  // only the user's remains.
  check(c.merge(Json{{"models", Json::array({managed("a")})}, {"mine", 1}}), merged(Json{{"mine", 1}}),
        "object with a key of the user");
  // With an entry of the user's in the list, the models key has to stay.
  check(c.merge(Json{{"models", Json::array({managed("a"), Json{{"id", "u"}}})}}),
        merged(Json{{"models", Json::array({Json{{"id", "u"}}})}}), "entry of the user");
}

TEST(WorkBuddyMerge, EmptiedListTakesTheBackedUpShape) {
  struct Case {
    const char* name;
    Json before;
    Json expected;
  };
  // Once the connection's entry is removed the list is empty, and an empty list can be written as
  // null, as [] or by having no key. The backup decides which.
  const Case cases[] = {
      {"null models", Json{{"models", nullptr}, {"k", 1}}, Json{{"models", nullptr}, {"k", 1}, {"u", 2}}},
      {"empty models", Json{{"models", Json::array()}, {"k", 1}}, Json{{"k", 1}, {"models", Json::array()}, {"u", 2}}},
      {"no models key", Json{{"k", 1}}, Json{{"k", 1}, {"u", 2}}},
  };
  for (const auto& k : cases) {
    Connection c(k.before, {"a"});
    Json current = c.applied;
    // An added key of the user's makes the merge return contents; without it the answer would be
    // plain and the shape could not be seen.
    current["u"] = 2;
    check(c.merge(current), merged(k.expected), k.name);
  }
}

TEST(WorkBuddyMerge, SnapshotIsCheckedAndRebuiltWhenMissing) {
  const Json before{{"models", Json::array({kOther})}};
  Connection c(before, {"a", "b"}, "key-1");
  Json current = c.applied;
  // The user's entry shows later on that a rebuild separates the connection's entries from the
  // others.
  current["models"].push_back(Json{{"id", "u"}});
  Json expected = before;
  expected["models"].push_back(Json{{"id", "u"}});

  // Altered snapshot.
  std::ofstream(c.folder.path() / kSnapshot, std::ios::binary) << c.snapshot << " ";
  // The extra blank leaves the JSON equal, so this refusal comes from the hash of the bytes. An
  // altered snapshot is not rebuilt, unlike a missing one.
  check(c.merge(current), refused("backup_corrupt: WorkBuddy applied snapshot hash mismatch"), "altered");

  // Missing snapshot: rebuilt from the current entries, stored, then merged.
  fs::remove(c.folder.path() / kSnapshot);
  check(c.merge(current), merged(expected), "rebuilt");
  // "u" was in the current file but is not part of the rebuilt snapshot, which must match the
  // original to the byte.
  EXPECT_EQ(read_file(c.folder.path() / kSnapshot), c.snapshot);

  // Rebuilt from entries that lost their mark but still read as the connection's.
  fs::remove(c.folder.path() / kSnapshot);
  Json unmarked = current;
  // The other entries never had the mark, so erasing it changes nothing in them.
  for (auto& entry : unmarked["models"]) entry.erase("zeptuConnectProviderId");
  auto rebuilt = restore::recover_applied(parse_document(c.backup).value(), unmarked, c.hash);
  ASSERT_TRUE(rebuilt);
  // The rebuilt text carries the marks again although the current entries had lost them; otherwise
  // its hash could not match.
  EXPECT_EQ(*rebuilt, c.snapshot);

  // Not rebuildable once the key changed: conflict, nothing stored.
  Json rekeyed = current;
  for (auto& entry : rekeyed["models"]) {
    // Only the connection's entries have a key here, so the user's two stay as they are.
    if (entry.contains("apiKey")) entry["apiKey"] = "key-2";
  }
  // The key can only be taken from the current entries. With "key-2" the rebuilt bytes no longer
  // give the recorded hash, so the result is not accepted.
  check(c.merge(rekeyed), refused(), "key changed");
  EXPECT_FALSE(fs::exists(c.folder.path() / kSnapshot));
}

// The merge reads its three documents so that the numbers keep their text: a lost snapshot is rebuilt to
// the bytes the connection wrote, and the merged file gives the user's numbers back as they were.
TEST(WorkBuddyMerge, NumbersKeepTheirTextThroughTheRebuildAndTheMerge) {
  const std::string list = testing_support::json_number_list();
  const std::string before = "{\"kept\":" + list + ",\"models\":[{\"id\":\"a\",\"contextWindow\":1E+2,\"sizes\":" +
                             list + "}]}";
  // Keeps the original spelling of the numbers beside the parsed document. The same object has to
  // go to parsing and to output, or the spellings are lost on the way.
  common::ExactNumbers numbers;
  Json applied = parse_document(before, &numbers).value();
  ASSERT_TRUE(edit(applied, {"b"}, "sk"));
  const std::string snapshot = output_bytes(applied, &numbers).value();
  Json current = applied;
  // An addition of the user's, so that the merge has contents to return and does not answer plain.
  current["models"].push_back(Json{{"id", "u"}});
  const std::string current_bytes = output_bytes(current, &numbers).value();

  // Left empty on purpose: with no snapshot stored, the merge has to rebuild it, and a single
  // number spelled differently would break the hash.
  TempDir folder;
  auto answer = restore::merge(folder.path(), before, current_bytes, storage::sha(snapshot));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(*answer);
  EXPECT_EQ(read_file(folder.path() / kSnapshot), snapshot);
  for (std::string_view number : testing_support::kKeptNumberTexts) {
    // Four blanks is the indent of items in the top-level list, eight that of items in a list
    // inside a model entry.
    EXPECT_TRUE(testing_support::holds_number(**answer, "    ", number)) << number << "\n" << **answer;
    EXPECT_TRUE(testing_support::holds_number(**answer, "        ", number)) << number << "\n" << **answer;
  }
  EXPECT_TRUE(testing_support::holds_number(**answer, "\"contextWindow\": ", "1E+2")) << **answer;
  EXPECT_NE(answer->value().find("\"id\": \"u\""), std::string::npos);
}

TEST(WorkBuddyMerge, InputsThatCannotBeRead) {
  Connection c(Json{{"models", Json::array()}}, {"a"});
  // A current file that cannot be parsed is a conflict, because the user's changes in it cannot be
  // told apart. A broken backup below is reported as an invalid document instead.
  auto bad_current = restore::merge(c.folder.path(), c.backup, "{not json", c.hash);
  ASSERT_FALSE(bad_current);
  EXPECT_EQ(bad_current.error(), restore::kConflict);
  auto bad_backup = restore::merge(c.folder.path(), std::string("[1,"), bytes_of(c.applied), c.hash);
  ASSERT_FALSE(bad_backup);
  EXPECT_EQ(bad_backup.error(), "invalid_config: WorkBuddy models.json contains invalid JSON");
  fs::remove(c.folder.path() / kSnapshot);
  // A folder under the snapshot's name exists but cannot be read. That must not pass for a missing
  // snapshot, which would lead to a rebuild, nor be reported as a conflict with the user's
  // changes.
  fs::create_directory(c.folder.path() / kSnapshot);
  Json current = c.applied;
  current["u"] = 1;
  auto unreadable = c.merge(current);
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().starts_with("restore_conflict")) << unreadable.error();
}

TEST(WorkBuddyMerge, AManagedEntryOfAnOlderConnectionComesBack) {
  const Json before{{"models", Json::array({managed("old", "k0"), kOther})}};
  Connection c(before, {"new"}, "k1");
  // A new connection removes the managed entry of an older one and puts its own after the user's
  // entries.
  ASSERT_EQ(c.applied["models"], Json::array({kOther, managed("new", "k1")}));
  Json current = c.applied;
  current["models"].push_back(Json{{"id", "u"}});
  // The undo drops "new" and puts "old" back at the front, where the backup had it, with its
  // former key "k0". The user's later entry stays last.
  check(c.merge(current), merged(Json{{"models", Json::array({managed("old", "k0"), kOther, Json{{"id", "u"}}})}}),
        "older managed entry");
}

}  // namespace
