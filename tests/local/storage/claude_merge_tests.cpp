/*
 * Applies a desktop-client connection through the real apply, edits the files as a user would, and
 * checks how the merge takes back the connection's own changes while later edits stay. The
 * fixture's connect() leaves a backup with a manifest; merge() then calls
 * storage::claude_desktop_field_restore directly for one entry and folds its answer into a string
 * that a table of cases can compare. The last test reaches the merger through restore_backup
 * instead, by way of the hook installed in SetUp. Hooks and library functions are installed
 * outside the fixture object, so TearDown has to clear them before the next test.
 */
#include "local/storage/claude_merge.hpp"

#include <gtest/gtest.h>

#include "change_fixture.hpp"
#include "common/uuid.hpp"
#include "zeptu/build_settings.hpp"

namespace {

using namespace change_fixture;
using storage::MergeOutcome;

// The library index change of a connection, as the client configuration makes it.
common::Result<void> select_profile(Json& index, const std::string& id) {
  // The string subscript below would throw on an array or a number, so another type is turned into
  // an error first.
  if (!index.is_object()) return common::fail("invalid_config: Claude metadata must be an object");
  // This is written before the entries are checked, so after the array error below the caller's
  // index already carries the new id and must be thrown away.
  index["appliedId"] = id;
  if (!index.contains("entries")) index["entries"] = Json::array();
  Json& entries = index["entries"];
  if (!entries.is_array()) return common::fail("invalid_config: Claude profile entries must be an array");
  // Entries with the managed name are dropped whatever their id, and one new entry goes to the
  // end: [a, managed, b, managed] becomes [a, b, new]. The old positions are lost here, so the
  // merge has to find them again from the backup copy.
  Json kept = Json::array();
  for (const Json& e : entries) {
    // The entry is const, and reading a missing key of a const object is undefined, so contains()
    // must come before the comparison. Entries that are not objects, or have no name, are kept.
    if (!(e.is_object() && e.contains("name") && e["name"] == "Zeptu")) kept.push_back(e);
  }
  kept.push_back(Json{{"id", id}, {"name", "Zeptu"}});
  entries = std::move(kept);
  return {};
}

// Expected values go through the same kind of printer as the files, which lets the tests compare
// exact bytes. value() throws if printing fails.
std::string pretty(const Json& value) { return common::to_pretty(value).value(); }

class ClaudeMerge : public ChangeTest {
 public:
  // The base class must run first, because it creates the home folder. Its own clean-up also
  // removes the hooks installed here.
  void SetUp() override {
    ChangeTest::SetUp();
    storage::ChangeHooks hooks;
    hooks.claude_desktop = storage::claude_desktop_field_restore;
    storage::install_change_hooks(hooks);
    // The reader captures this fixture, so it must not stay installed after the test object is
    // gone. It records the folder it was asked about and answers with whatever `active` holds at
    // the time of the call.
    storage::install_claude_library({select_profile, [this](const fs::path& at) -> common::Result<std::optional<Json>> {
                                       active_home = at;
                                       return active;
                                     }});
  }
  void TearDown() override {
    storage::install_claude_library({});
    ChangeTest::TearDown();
  }

  // The profile id is kept beside the backup id because it is new on each call, and the tests need
  // it to find the created profile's entry and file.
  struct Connection {
    std::string backup_id;
    std::string profile_id;
  };
  // Applies a Claude desktop connection over the given files (none: the file does not exist): the
  // deployment mode, a new profile and the library index, each edit only when the bytes change.
  Connection connect(const std::optional<std::string>& config_before, const std::optional<std::string>& index_before,
                     std::string agent = "claude-desktop") {
    // Both files are removed before the optional texts are written, so a file left by an earlier
    // call in the same test cannot pass for one that existed before this connection.
    Plan p = plan("connection", std::move(agent));
    fs::remove(config_path);
    fs::remove(index_path);
    if (config_before) write("claude_desktop_config.json", *config_before);
    // The writer keeps the text of every number, as the connection's writer does.
    common::ExactNumbers numbers;
    // value() throws on text that does not parse, so the texts given here must be valid JSON. The
    // test with a broken index builds its plan by hand for this reason.
    Json settings = config_before ? numbers.parse(*config_before).value() : Json::object();
    settings["deploymentMode"] = "3p";
    // The comparison is by bytes, not by meaning: a compact {"deploymentMode":"3p"} differs from
    // its indented form, so it still gets an edit and a backup entry. Only a file already in this
    // exact form is left out of the plan.
    const std::string settings_text = numbers.to_pretty(settings).value();
    if (settings_text != config_before.value_or(""))
      p.file_edits.push_back(whole_edit(config_path, config_before, settings_text));

    // A fresh id gives a path that does not exist yet, which is why the profile edit has no
    // earlier content. It also changes the index text each time, so the index edit needs no
    // comparison.
    const std::string id = common::uuid_v4();
    p.file_edits.push_back(whole_edit(library / (id + ".json"), std::nullopt, pretty(profile())));

    if (index_before) write("configLibrary/_meta.json", *index_before);
    Json index = index_before ? numbers.parse(*index_before).value() : Json::object();
    EXPECT_TRUE(select_profile(index, id));
    // The order of the edits matters: tests take manifest.files[0] as the configuration and
    // files.back() as the index.
    p.file_edits.push_back(whole_edit(index_path, index_before, numbers.to_pretty(index).value()));
    return {applied(std::move(p)), id};
  }
  // A failed apply is recorded as a test failure and gives an empty id. ASSERT cannot be used in a
  // helper that returns a value.
  std::string applied(Plan p) {
    auto result = apply(add(std::move(p)));
    EXPECT_TRUE(result) << result.error();
    return result ? (*result)["backupId"].get<std::string>() : "";
  }
  // This object serves twice: as the content of the created profile, and as the active profile
  // that the merger accepts as the gateway.
  static Json profile() {
    return Json{{"inferenceProvider", "gateway"}, {"inferenceGatewayBaseUrl", zeptu::build::api_origin}};
  }

  // The merger's answer for the entry of `path` in the backup, as text: "no merge", the merged bytes, or
  // the error. `edit` may change the manifest read from the backup before the call.
  std::string merge(const std::string& backup_id, const fs::path& path,
                    const std::function<void(storage::Manifest&)>& edit = {}) {
    // The manifest is read from disk on each call and `edit` changes only this copy in memory, so
    // one backup can serve many cases without one affecting the next.
    auto folder = backup(backup_id);
    if (edit) edit(folder.manifest);
    const storage::BackupEntry* entry = nullptr;
    for (const auto& e : folder.manifest.files)
      if (e.path == path) entry = &e;
    // This text differs from "no merge", so a case that expects a refusal cannot pass merely
    // because the path has no entry in the backup.
    if (entry == nullptr) return "no entry";
    // The merger expects the hash the restore saw for the current file. Here it is taken just
    // before the call, so it matches unless a test passes another one itself.
    auto observed = storage::file_hash(path);
    if (!observed) return observed.error();
    return text_of(storage::claude_desktop_field_restore(folder.dir, folder.manifest, *entry, *observed));
  }
  // An outcome that applies but has no content reads as "copy", which keeps it apart from merged
  // content that is an empty string.
  static std::string text_of(const common::Result<MergeOutcome>& outcome) {
    if (!outcome) return outcome.error();
    if (!outcome->applies) return "no merge";
    return outcome->content.value_or("copy");
  }

  // Members are initialised in the order they are declared, so `library` must stay above
  // `index_path`, which is built from it.
  fs::path config_path = home / "claude_desktop_config.json";
  fs::path library = home / "configLibrary";
  fs::path index_path = library / "_meta.json";
  // Tests set `active` to choose what the library's reader reports; left empty it means that no
  // profile is active. `active_home` goes the other way and holds the reader's last argument.
  std::optional<Json> active;
  fs::path active_home;
};

TEST_F(ClaudeMerge, DeploymentModeIsTakenBackAndLaterEditsKept) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: the connection created the file
    std::string current;
    std::string expected;
  };
  // The mode comes from the backup copy and the other keys from the current file: 1p and a=1
  // before, then 3p with b=2 added, gives 1p, a=1, b=2. The old mode returns whatever its type,
  // here also the array [1], and the key goes away if it was absent before. The number case is
  // written as literal text because a plain parse and print would not keep forms such as 1E+2.
  const std::vector<Case> cases = {
      {"another mode before", "{\"deploymentMode\":\"1p\",\"a\":1}", "{\"a\":1,\"b\":2,\"deploymentMode\":\"3p\"}",
       pretty(Json{{"a", 1}, {"b", 2}, {"deploymentMode", "1p"}})},
      {"a mode of another type before", "{\"deploymentMode\":[1],\"a\":1}", "{\"a\":1,\"b\":2,\"deploymentMode\":\"3p\"}",
       pretty(Json{{"a", 1}, {"b", 2}, {"deploymentMode", {1}}})},
      {"no mode before", "{\"a\":1}", "{\"a\":1,\"b\":2,\"deploymentMode\":\"3p\"}", pretty(Json{{"a", 1}, {"b", 2}})},
      {"3p before: the current bytes as they are", "{\"deploymentMode\":\"3p\"}", "{\"deploymentMode\" : \"3p\", \"b\":2}",
       "{\"deploymentMode\" : \"3p\", \"b\":2}"},
      {"created by the connection", std::nullopt, "{\"deploymentMode\":\"3p\",\"x\":1}", pretty(Json{{"x", 1}})},
      {"numbers keep their text", "{\"deploymentMode\":\"1p\",\"huge\":123456789012345678901234567890,\"z\":-0}",
       "{\"huge\":123456789012345678901234567890,\"z\":-0,\"b\":1E+2,\"deploymentMode\":\"3p\"}",
       "{\n  \"b\": 1E+2,\n  \"deploymentMode\": \"1p\",\n  \"huge\": 123456789012345678901234567890,\n  \"z\": -0\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config_path);
    // Each case has a connection and a backup of its own. The write that follows plays the user's
    // edit, so it must come after the apply.
    const auto connection = connect(c.before, std::nullopt);
    write("claude_desktop_config.json", c.current);
    EXPECT_EQ(merge(connection.backup_id, config_path), c.expected);
  }
  // Only the deployment mode left over: the created file becomes an empty object.
  fs::remove(config_path);
  const auto created = connect(std::nullopt, std::nullopt);
  write("claude_desktop_config.json", "{\"deploymentMode\": \"3p\"}");
  EXPECT_EQ(merge(created.backup_id, config_path), "{}");
}

TEST_F(ClaudeMerge, ConfigurationMergeDeclinesOrFails) {
  const std::string before = "{\"deploymentMode\":\"1p\",\"a\":1}";
  const auto connection = connect(before, std::nullopt);
  const auto folder = backup(connection.backup_id);
  // The configuration is the first edit of connect(), hence index 0. The copy's path is needed at
  // the end of the test to damage and then delete it.
  const fs::path copy = folder.dir / folder.manifest.files[0].backup_name;
  auto status = [](const char* value) { return [value](storage::Manifest& m) { m.status = value; }; };
  struct Case {
    const char* name;
    std::string current;
    std::function<void(storage::Manifest&)> edit;
    std::string expected;
  };
  // This text merges when the manifest is untouched, so in the cases that use it the changed
  // manifest field alone causes the refusal or the error.
  const std::string user_edit = "{\"a\":1,\"b\":2,\"deploymentMode\":\"3p\"}";
  // A refusal means the entry is not one this merge may handle, while an error means the backup
  // cannot be relied on. The changed after_hash stands for an apply that wrote something other
  // than the copy with the mode set to 3p. A missing before_hash is an error because the copy can
  // then no longer be checked.
  const std::vector<Case> cases = {
      {"the user changed the mode", "{\"a\":1,\"deploymentMode\":\"2p\"}", {}, "no merge"},
      {"the user removed the mode", "{\"a\":1}", {}, "no merge"},
      {"not an object", "[1]", {}, "no merge"},
      {"not JSON", "{\"a\":", {}, "no merge"},
      {"another client", user_edit, [](storage::Manifest& m) { m.agent_id = "claude-cli"; }, "no merge"},
      {"an interrupted apply", user_edit, status("applying"), "no merge"},
      {"a history backup", user_edit, [](storage::Manifest& m) { m.kind = "history"; }, "no merge"},
      {"an entry still pending", user_edit, [](storage::Manifest& m) { m.files[0].state = "pending"; }, "no merge"},
      {"the connection changed more than the mode", user_edit,
       [](storage::Manifest& m) { m.files[0].after_hash = storage::sha("{}"); }, "no merge"},
      {"a file outside the two", user_edit,
       [this](storage::Manifest& m) { m.home = home / "elsewhere"; }, "no merge"},
      {"a copy for a file that did not exist", user_edit,
       [](storage::Manifest& m) { m.files[0].existed = false; }, "no merge"},
      {"hash of the copy not recorded", user_edit,
       [](storage::Manifest& m) { m.files[0].before_hash.reset(); }, "backup_corrupt: Backup hash mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("claude_desktop_config.json", c.current);
    EXPECT_EQ(merge(connection.backup_id, config_path, c.edit), c.expected);
  }

  // The file changed again after the restore hashed it.
  write("claude_desktop_config.json", user_edit);
  // The file still holds user_edit, but the hash passed in belongs to other bytes. The merger must
  // notice the difference and decline, or it would merge content the restore never looked at.
  const auto entry = folder.manifest.files[0];
  EXPECT_EQ(text_of(storage::claude_desktop_field_restore(folder.dir, folder.manifest, entry, storage::sha("other"))),
            "no merge");
  // The copy damaged or gone.
  dir.write(fs::relative(copy, dir.path()), "{}");
  // The damage is on disk and lasts, so these checks have to follow the table, and the check of a
  // damaged copy has to come before the copy is deleted.
  EXPECT_EQ(merge(connection.backup_id, config_path), "backup_corrupt: Backup hash mismatch");
  fs::remove(copy);
  EXPECT_EQ(merge(connection.backup_id, config_path), "backup_corrupt: Missing Claude Desktop configuration backup");
}

TEST_F(ClaudeMerge, ProfileSelectionIsTakenBack) {
  const std::string foreign = "11111111-2222-4333-8444-555555555555";
  const std::string earlier = "99999999-2222-4333-8444-555555555555";
  struct Case {
    const char* name;
    std::string before;
    // The user's index from the applied one (P: the created profile's identifier).
    std::function<Json(Json applied, const std::string& p)> user;
    // The merged bytes from P, the user's text and the index text before.
    std::function<std::string(const std::string& p, const std::string& user, const std::string& before)> expected;
  };
  // Each `user` function starts from the index as applied. In the first case that is the new id
  // selected and [Mine, managed]; after the merge the foreign id is selected again, the managed
  // entry is gone, and both `other` and the user's key remain. In the nested braces the extra
  // outer pair makes an array around the entry object.
  const std::vector<Case> cases = {
      {"a key added; the selection goes back",
       Json{{"appliedId", foreign}, {"entries", {{{"id", foreign}, {"name", "Mine"}}}}, {"other", 1}}.dump(),
       [](Json j, const std::string&) {
         j["user"] = true;
         return j;
       },
       [&](auto&&...) {
         return pretty(
             Json{{"appliedId", foreign}, {"entries", {{{"id", foreign}, {"name", "Mine"}}}}, {"other", 1}, {"user", true}});
       }},
      {"an index the connection created",
       "",
       [](Json j, const std::string&) {
         // The applied index holds only the selection and a list with the managed entry. Neither
         // key existed before, so both disappear and just the user's key is left.
         j["u"] = 1;
         return j;
       },
       [](auto&&...) { return pretty(Json{{"u", 1}}); }},
      {"earlier managed entries return to their places",
       Json{{"appliedId", earlier},
            {"entries", {{{"id", "a"}}, {{"id", earlier}, {"name", "Zeptu"}}, {{"id", "b"}}, {{"name", "Zeptu"}}}}}
           .dump(),
       [](Json j, const std::string&) {
         // Applying turned [a, earlier, b, managed] into [a, b, new], and the user adds c.
         // Removing the new entry gives [a, b, c]; putting the old ones back at positions 1 and
         // then 3 gives [a, earlier, b, managed, c].
         j["entries"].push_back(Json{{"id", "c"}});
         return j;
       },
       [&](auto&&...) {
         return pretty(Json{{"appliedId", earlier},
                            {"entries",
                             {{{"id", "a"}}, {{"id", earlier}, {"name", "Zeptu"}}, {{"id", "b"}}, {{"name", "Zeptu"}}, {{"id", "c"}}}}});
       }},
      {"the user's list is shorter than the old position",
       Json{{"entries", {{{"id", "a"}}, {{"id", "b"}}, {{"id", earlier}, {"name", "Zeptu"}}}}}.dump(),
       [](Json j, const std::string& p) {
         // The earlier entry stood at position 2, but once the new one is removed the user's list
         // is empty, so it goes to the end. The entries a and b do not return, because the user
         // removed them and not the connection.
         j["entries"] = Json::array({Json{{"id", p}, {"name", "Zeptu"}}});
         return j;
       },
       [&](auto&&...) { return pretty(Json{{"entries", {{{"id", earlier}, {"name", "Zeptu"}}}}}); }},
      {"already taken back by hand: unchanged",
       Json{{"appliedId", foreign}, {"entries", Json::array()}}.dump(),
       [&](Json j, const std::string&) {
         // Neither the selection nor the list mentions the created profile any more, so there is
         // nothing to take back and the compact text must come back byte for byte.
         j["appliedId"] = foreign;
         j["entries"] = Json::array({Json{{"id", "mine"}}});
         return j;
       },
       [](const std::string&, const std::string& user, const std::string&) { return user; }},
      {"equal to the index before: the copy's own bytes",
       "{ \"appliedId\": \"" + foreign + "\",\n  \"entries\": [ {\"id\": \"x\"} ] }\n",
       [](Json j, const std::string& p) {
         // The user only moved the new entry to the front. Without it the list is [x] again and
         // the whole index equals the earlier one in meaning, so the answer is the copy with its
         // own spacing and final newline, not a fresh print.
         j["entries"] = Json::array({Json{{"id", p}, {"name", "Zeptu"}}, Json{{"id", "x"}}});
         return j;
       },
       [](const std::string&, const std::string&, const std::string& before) { return before; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library);
    // An empty `before` stands for an index that did not exist. The library folder is cleared
    // first so that profiles of earlier cases do not pile up.
    const auto connection = connect(std::nullopt, c.before.empty() ? std::nullopt : std::optional(c.before));
    const Json current = c.user(Json::parse(read(index_path)), connection.profile_id);
    // Compact, so that bytes answered unchanged are told apart from a rewritten file.
    const std::string current_text = current.dump();
    write("configLibrary/_meta.json", current_text);
    EXPECT_EQ(merge(connection.backup_id, index_path), c.expected(connection.profile_id, current_text, c.before));
  }
}

TEST_F(ClaudeMerge, ForeignSelectionIsMergedOnlyWhileTheGatewayStaysActive) {
  const std::string foreign = "11111111-2222-4333-8444-555555555555";
  const std::string chosen = "77777777-2222-4333-8444-555555555555";
  const auto connection = connect(std::nullopt, Json{{"appliedId", foreign}, {"entries", Json::array()}}.dump());
  Json current = Json::parse(read(index_path));
  // The selection is now neither the created profile nor the one before, while the managed entry
  // is still listed. What the library reports as active then decides whether the merge may go on.
  current["appliedId"] = chosen;
  write("configLibrary/_meta.json", current.dump());

  struct Case {
    const char* name;
    std::optional<Json> active;
    std::string expected;
  };
  // Provider and address must both match as exact text: one trailing slash is enough to decline.
  // In the accepted case the user's choice gives way to the foreign id and the list becomes empty
  // again.
  const std::vector<Case> cases = {
      // The merged index equals the one before, so its backup copy comes back as it was.
      {"the gateway profile", profile(), Json{{"appliedId", foreign}, {"entries", Json::array()}}.dump()},
      {"a gateway elsewhere", Json{{"inferenceProvider", "gateway"}, {"inferenceGatewayBaseUrl", "https://other.example"}},
       "no merge"},
      {"the origin with a trailing slash",
       Json{{"inferenceProvider", "gateway"}, {"inferenceGatewayBaseUrl", std::string(zeptu::build::api_origin) + "/"}},
       "no merge"},
      {"another provider", Json{{"inferenceProvider", "anthropic"}, {"inferenceGatewayBaseUrl", zeptu::build::api_origin}},
       "no merge"},
      {"no active profile", std::nullopt, "no merge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    active = c.active;
    EXPECT_EQ(merge(connection.backup_id, index_path), c.expected);
    // The reader must be given the client's home, not the library folder inside it.
    EXPECT_EQ(active_home, home);
  }
  // With no reader the merger cannot tell what is active and declines, whereas an error from the
  // reader is passed on unchanged. Both calls replace the fixture's reader, so they come after the
  // table that needs it.
  storage::install_claude_library({select_profile, {}});
  EXPECT_EQ(merge(connection.backup_id, index_path), "no merge");
  storage::install_claude_library(
      {select_profile, [](const fs::path&) -> common::Result<std::optional<Json>> { return common::fail("read_failed: x"); }});
  EXPECT_EQ(merge(connection.backup_id, index_path), "read_failed: x");
}

TEST_F(ClaudeMerge, IndexMergeDeclinesOrFails) {
  const std::string foreign = "11111111-2222-4333-8444-555555555555";
  // The earlier managed entry has the id "old". Applying drops it, so the merge must put it back,
  // which one of the cases makes impossible.
  const std::string before = Json{{"appliedId", foreign}, {"entries", {{{"id", "old"}, {"name", "Zeptu"}}}}}.dump();
  const auto connection = connect(std::nullopt, before);
  const std::string p = connection.profile_id;
  const Json applied = Json::parse(read(index_path));
  struct Case {
    const char* name;
    std::function<Json()> current;
    std::string expected;
  };
  // `entries` is captured by value because the returned function outlives this call; `applied`
  // lives as long as the test and can be a reference.
  auto with_entries = [&](Json entries) {
    return [&applied, entries] {
      Json j = applied;
      j["entries"] = entries;
      return j;
    };
  };
  // The new entry may be removed only if its id is unique and it still has just the id and name
  // that select_profile wrote; an added key such as `pinned` would be lost with it. If the user
  // now has an entry with the id "old", putting the earlier one back would give two entries with
  // one id.
  const std::vector<Case> cases = {
      {"two entries with the profile's id",
       with_entries(Json::array({Json{{"id", p}, {"name", "Zeptu"}}, Json{{"id", p}, {"name", "Copy"}}})), "no merge"},
      {"the managed entry renamed", with_entries(Json::array({Json{{"id", p}, {"name", "Renamed"}}})), "no merge"},
      {"the managed entry given another key",
       with_entries(Json::array({Json{{"id", p}, {"name", "Zeptu"}, {"pinned", true}}})), "no merge"},
      {"the earlier entry's id now in use",
       with_entries(Json::array({Json{{"id", p}, {"name", "Zeptu"}}, Json{{"id", "old"}, {"name", "Mine"}}})),
       "no merge"},
      {"entries not an array",
       [&] {
         Json j = applied;
         j["entries"] = Json::object();
         return j;
       },
       "no merge"},
      {"not an object", [] { return Json::array({1}); }, "no merge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("configLibrary/_meta.json", c.current().dump());
    EXPECT_EQ(merge(connection.backup_id, index_path), c.expected);
  }

  // Adding a key is an edit that merges, so the results below come from the changed manifest or
  // library and not from the index text.
  const std::string user = [&] {
    Json j = applied;
    j["user"] = 1;
    return j.dump();
  }();
  write("configLibrary/_meta.json", user);
  // Removes the entry of the created profile, whose file name carries the id. The test on the stem
  // keeps the index entry even in a backup where the index did not exist before.
  auto drop_profile = [](storage::Manifest& m) {
    std::erase_if(m.files, [](const storage::BackupEntry& e) { return !e.existed && e.path.stem() != "_meta"; });
  };
  EXPECT_EQ(merge(connection.backup_id, index_path, drop_profile), "no merge");
  EXPECT_EQ(merge(connection.backup_id, index_path, [](storage::Manifest& m) { m.files.back().before_hash.reset(); }),
            "backup_corrupt: Profile index hash mismatch");
  // The recorded hash no longer fits the copy with the profile selected, so the connection must
  // have changed more than the selection and the merge declines.
  EXPECT_EQ(merge(connection.backup_id, index_path,
                  [](storage::Manifest& m) { m.files.back().after_hash = storage::sha("{}"); }),
            "no merge");
  // The merger runs the installed selection function itself: with none it declines, and an error
  // from the function comes back as its own answer.
  storage::install_claude_library({});
  EXPECT_EQ(merge(connection.backup_id, index_path), "no merge");
  storage::install_claude_library(
      {[](Json&, const std::string&) -> common::Result<void> { return common::fail("invalid_config: x"); }, {}});
  EXPECT_EQ(merge(connection.backup_id, index_path), "invalid_config: x");

  // An index created by the connection: a copy that exists anyway, or a recorded hash without a copy.
  fs::remove_all(library);
  const auto created = connect(std::nullopt, std::nullopt);
  // connect() calls select_profile directly, so the failing function installed above did not
  // disturb it. The merger needs the working one again.
  storage::install_claude_library({select_profile, {}});
  write("configLibrary/_meta.json", "{\"u\":1}");
  // A file that did not exist has no earlier content, so a recorded hash contradicts the entry and
  // is reported as corruption. The change is in memory only; the stray copy written below stays on
  // disk and is therefore tested second.
  EXPECT_EQ(merge(created.backup_id, index_path, [](storage::Manifest& m) { m.files.back().before_hash = storage::sha("{}"); }),
            "backup_corrupt: Profile index hash mismatch");
  auto folder = backup(created.backup_id);
  const fs::path copy = folder.dir / folder.manifest.files.back().backup_name;
  dir.write(fs::relative(copy, dir.path()), "{}");
  EXPECT_EQ(merge(created.backup_id, index_path), "backup_corrupt: Profile index hash mismatch");
}

TEST_F(ClaudeMerge, IndexBackupThatIsNotJsonIsCorrupt) {
  write("configLibrary/_meta.json", "{broken");
  Plan p = plan("connection", "claude-desktop");
  const std::string id = common::uuid_v4();
  // The created profile has to be in the plan, since a manifest without one is declined, as the
  // drop_profile case above shows, and the broken copy would not be reported.
  p.file_edits.push_back(whole_edit(library / (id + ".json"), std::nullopt, "{}"));
  p.file_edits.push_back(whole_edit(index_path, "{broken", "{}"));
  const std::string backup_id = applied(std::move(p));
  write("configLibrary/_meta.json", "{\"u\":1}");
  EXPECT_TRUE(merge(backup_id, index_path).starts_with("backup_corrupt: ")) << merge(backup_id, index_path);
  // The copy's bytes match their recorded hash, so the error must come from parsing them. The
  // parser's wording is left open, and only the prefix and the difference from the hash error are
  // checked.
  EXPECT_NE(merge(backup_id, index_path), "backup_corrupt: Profile index hash mismatch");
}

// Through the restore: both files merged, the created profile deleted; without the library's selection
// the changed index is a conflict and nothing is written.
TEST_F(ClaudeMerge, RestoreMergesBothFilesOrReportsTheIndexAsAConflict) {
  const std::string foreign = "11111111-2222-4333-8444-555555555555";
  const std::string config_before = "{\"deploymentMode\":\"1p\"}";
  const std::string index_before = Json{{"appliedId", foreign}, {"entries", Json::array()}}.dump();

  // connect() works without an installed library; only the merge of the index depends on it. The
  // configuration edit below could be merged alone, yet the one refusal must stop the whole
  // restore.
  storage::install_claude_library({});
  auto connection = connect(config_before, index_before);
  write("claude_desktop_config.json", "{\"deploymentMode\":\"3p\",\"mine\":1}");
  const std::string user_index = [&] {
    Json j = Json::parse(read(index_path));
    j["mine"] = 2;
    return j.dump();
  }();
  write("configLibrary/_meta.json", user_index);
  EXPECT_EQ(error_of(restore(connection.backup_id)), "restore_conflict: Configuration differs from the applied backup");
  EXPECT_EQ(read(index_path), user_index);
  EXPECT_TRUE(fs::exists(library / (connection.profile_id + ".json")));

  // The refused restore wrote nothing, so the same backup can be restored again once the selection
  // function is there.
  storage::install_claude_library({select_profile, {}});
  auto answer = restore(connection.backup_id);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read(config_path), pretty(Json{{"deploymentMode", "1p"}, {"mine", 1}}));
  // The index goes from the new id and its entry back to the foreign id and an empty list, and
  // keeps `mine`. It is a fresh print because the added key makes it differ from the copy.
  EXPECT_EQ(read(index_path), pretty(Json{{"appliedId", foreign}, {"entries", Json::array()}, {"mine", 2}}));
  EXPECT_FALSE(fs::exists(library / (connection.profile_id + ".json")));
  // The manifest is read from disk again, so this checks that the restored mark was saved.
  EXPECT_TRUE(backup(connection.backup_id).manifest.restored);
}

}  // namespace
