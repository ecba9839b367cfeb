// The restore mergers: what the apply wrote is rebuilt from the backup copy and the current file, later
// changes that do not touch it are kept, and everything else is a conflict. The applied texts come from
// the preview itself, as the apply would have written them.
#include "local/dsh_config/restore.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/sha256.hpp"
#include "local/dsh_config/preview.hpp"
#include "local/storage/registry.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using testing_support::TempDir;

// The file names are relative to the home. applied() joins them to its temporary home twice, to
// write the earlier file and to find the planned edit, so they have to match the paths that the
// preview plans.
const std::string kWeb = "profiles/web/cordis.patch.yml";
const std::string kHeadless = "profiles/headless/cordis.patch.yml";
const std::string kCredentials = ".credentials.yaml";
// The refusals are compared as whole texts. Profiles and credentials have their own wording, so a
// conflict reported by the wrong merger fails too.
const std::string kProfileConflict = "restore_conflict: Harness profile changed after connection";
const std::string kCredentialConflict = "restore_conflict: Harness credentials changed after connection";

// What a connection writes to `file` of a home holding `before` there (none: the file is missing).
std::string applied(const std::string& file, const std::optional<std::string>& before) {
  TempDir home("dsh-restore");
  if (before) home.write(file, *before);
  auto answer = dsh_config::preview({{"home", home.path().string()}, {"apiKey", "sk-test"}, {"model", "deepseek-chat"}});
  // An ASSERT macro returns without a value and so cannot stand in a function that returns a
  // string. The failure is recorded here and the next line leaves with an empty text.
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return "";
  // `plans` holds the lock until the function returns, and `plan` is a reference into the locked
  // registry. The text has to leave as a string of its own, not as a reference to the edit.
  auto plans = storage::plan_registry().lock();
  const storage::Plan& plan = (*plans)->at(answer->at("planId").get<std::string>());
  for (const auto& edit : plan.file_edits) {
    // The content is a variant, and std::get throws when the edit is not held as whole bytes. Only
    // files that the plan replaces whole can be asked for here.
    if (edit.path == home.path() / file) return std::get<storage::WholeBytes>(edit.content);
  }
  ADD_FAILURE() << "no edit of " << file;
  return "";
}

// Folds the three outcomes of a merge into one comparable text: the error, the merged file, or a
// success that carries no text. The marker keeps that last outcome apart from a merged file that
// is empty.
std::string answer_of(const common::Result<std::optional<std::string>>& merged) {
  if (!merged) return merged.error();
  return *merged ? **merged : std::string("(no content)");
}

// Changes the first occurrence only. A missing `from` is a test failure, because otherwise a case
// would run on the unedited text and check something other than its name says.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(DshRestoreProfile, MergesOrRefuses) {
  const std::string before = "- id: other\n  a: 1\n  b: 2\n";
  const std::string after = applied(kWeb, before);
  // The cases below need the connection's own item in the text. Without it "an item added" would
  // hold trivially, so the test stops here.
  ASSERT_NE(after.find("- id: llm-pi-ai\n"), std::string::npos);
  // The merger gets the hash of the applied text, not the text itself. It is what a rebuild from
  // the backup can be checked against.
  const std::string hash = common::sha256_hex(after);
  const std::string added = "- id: added\n  x: 1\n";

  struct Case {
    std::string name;
    std::string current;
    std::string answer;
  };
  // In "an item added" the current file is `before`, the connection's item, then `added`; the
  // answer is `before` + `added`, with the middle part cut out. Reordering the keys of `other` is
  // no change in meaning, but the same reordering inside the route is a conflict. "route pointed
  // elsewhere" puts the new address in front of the old one, which is enough to make the value
  // differ.
  const Case cases[] = {
      {"unchanged in meaning", replace(after, "  a: 1\n  b: 2\n", "  b: 2\n  a: 1\n"), "(no content)"},
      {"an item added", after + added, before + added},
      {"a comment added", after + "# mine\n", kProfileConflict},
      {"keys of the route reordered", replace(after, "        displayName: Zeptu\n        apiKeyEnv: ZEPTU_DSH_API_KEY\n",
                                               "        apiKeyEnv: ZEPTU_DSH_API_KEY\n        displayName: Zeptu\n"),
       kProfileConflict},
      {"model switched", replace(after, "- id: deepseek-chat", "- id: deepseek-reasoner"), kProfileConflict},
      {"route pointed elsewhere", replace(after, "baseURL: ", "baseURL: https://other.test/x") , kProfileConflict},
      {"route removed", before, kProfileConflict},
      {"not UTF-8", after + "- id: \xFF\n", kProfileConflict},
      {"not a profile", "id: x\n", kProfileConflict},
      {"references", after + "- id: r\n  v: &a 1\n", kProfileConflict},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(dsh_config::restore_profile(before, c.current, hash, false)), c.answer) << c.name;
  }
  // The same added item merges when the hash is given. Without a hash there is nothing to prove
  // the rebuild against, so the answer is a conflict.
  EXPECT_EQ(answer_of(dsh_config::restore_profile(before, after + added, std::nullopt, false)), kProfileConflict);
  EXPECT_EQ(answer_of(dsh_config::restore_profile(std::string("\xFF"), after, hash, false)),
            "invalid_config: DeepSeek Harness configuration must be UTF-8");
  // `{}` is readable YAML but a mapping. In the backup this is an invalid_config error, while a
  // mapping as the current file, as in "not a profile", is a conflict.
  EXPECT_EQ(answer_of(dsh_config::restore_profile(std::string("{}"), after, hash, false)),
            "invalid_config: DeepSeek Harness profile must contain a YAML sequence");
}

TEST(DshRestoreProfile, ItemBeforeTheConnectionIsPutBack) {
  // The backup already has an llm-pi-ai item, so undoing the connection means putting its old
  // content back at its old place instead of removing the item.
  const std::string before = "- id: llm-pi-ai\n  config:\n    timeout: 5\n- id: other\n";
  const std::string after = applied(kWeb, before);
  const std::string hash = common::sha256_hex(after);
  EXPECT_EQ(answer_of(dsh_config::restore_profile(before, after + "- id: added\n", hash, false)),
            "- id: llm-pi-ai\n  config:\n    timeout: 5\n- id: other\n- id: added\n");
  // A setting of the item that this application rewrote, changed by the user, is a conflict.
  EXPECT_EQ(answer_of(dsh_config::restore_profile(before, replace(after, "timeout: 5", "timeout: 6") + "- id: added\n", hash, false)),
            kProfileConflict);
}

TEST(DshRestoreProfile, NewFileAndHeadlessCredentials) {
  const std::string after = applied(kWeb, std::nullopt);
  // One more newline changes the bytes and the hash but not the meaning, so there is nothing to
  // merge.
  EXPECT_EQ(answer_of(dsh_config::restore_profile(std::nullopt, after + "\n", common::sha256_hex(after), false)), "(no content)");
  // With no backup, everything the connection wrote goes and only the user's item is left.
  EXPECT_EQ(answer_of(dsh_config::restore_profile(std::nullopt, after + "- id: added\n", common::sha256_hex(after), false)),
            "- id: added\n");

  const std::string before = "- id: other\n";
  const std::string headless = applied(kHeadless, before);
  // In the headless profile the connection adds a second item besides the route. The last argument
  // of restore_profile makes the merger count it as the connection's own, so both items disappear
  // from the merged text.
  ASSERT_NE(headless.find("- disabled: false\n  id: credentials\n"), std::string::npos);
  const std::string hash = common::sha256_hex(headless);
  EXPECT_EQ(answer_of(dsh_config::restore_profile(before, headless + "- id: added\n", hash, true)), "- id: other\n- id: added\n");
  EXPECT_EQ(answer_of(dsh_config::restore_profile(before, replace(headless, "disabled: false", "disabled: true"), hash, true)),
            kProfileConflict);
  // Read as another profile, the same file does not rebuild to what the apply wrote.
  EXPECT_EQ(answer_of(dsh_config::restore_profile(before, headless + "- id: added\n", hash, false)), kProfileConflict);
}

TEST(DshRestoreCredential, MergesOrRefuses) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string current_suffix;          // appended to what the apply wrote
    std::string answer;
  };
  // An empty suffix stands for a reference NEW added under refs; any other suffix is a new key at
  // the top level. When only the connection's key had filled refs, the earlier form comes back:
  // null, an empty mapping or no refs at all. With "new file" the user's NEW keeps the document
  // alive, including the `records: {}` that came with it.
  const Case cases[] = {
      {"another reference added", "version: 1\nrefs:\n  OTHER: o\n", "", "version: 1\nrefs:\n  OTHER: o\n  NEW: nv\n"},
      {"the earlier key put back", "version: 1\nrefs:\n  ZEPTU_DSH_API_KEY: sk-old\n  OTHER: o\n", "",
       "version: 1\nrefs:\n  ZEPTU_DSH_API_KEY: sk-old\n  NEW: nv\n  OTHER: o\n"},
      {"new file", std::nullopt, "", "version: 1\nrefs:\n  NEW: nv\nrecords: {}\n"},
      {"refs null before", "version: 1\nrefs: null\n", "extra: 1\n", "version: 1\nrefs: null\nextra: 1\n"},
      {"no refs before", "version: 1\nrecords: {}\n", "extra: 1\n", "version: 1\nrecords: {}\nextra: 1\n"},
      {"empty refs before", "version: 1\nrefs: {}\n", "extra: 1\n", "version: 1\nrefs: {}\nextra: 1\n"},
  };
  for (const auto& c : cases) {
    // Each case starts from another earlier file, so the applied text and its hash are made anew
    // for each.
    const std::string after = applied(kCredentials, c.before);
    std::string current = after + c.current_suffix;
    // NEW goes right behind the connection's key, with the same two-space indent, so that it lands
    // inside refs.
    if (c.current_suffix.empty()) current = replace(after, "ZEPTU_DSH_API_KEY: sk-test\n", "ZEPTU_DSH_API_KEY: sk-test\n  NEW: nv\n");
    EXPECT_EQ(answer_of(dsh_config::restore_credential(c.before, current, common::sha256_hex(after))), c.answer) << c.name;
  }
}

TEST(DshRestoreCredential, ConflictsAndErrors) {
  const std::string before = "version: 1\nrefs:\n  OTHER: o\n";
  const std::string after = applied(kCredentials, before);
  // The exact text is required because the cases edit pieces of it, and two of them spell out the
  // same data by hand in another form.
  ASSERT_EQ(after, "version: 1\nrefs:\n  OTHER: o\n  ZEPTU_DSH_API_KEY: sk-test\n");
  const std::string hash = common::sha256_hex(after);
  struct Case {
    std::string name;
    std::string current;
    std::string answer;
  };
  // The flow style with swapped keys holds the same data and needs no merge. A comment or an
  // anchor is refused although the key itself is untouched.
  const Case cases[] = {
      {"only reformatted", "{version: 1, refs: {ZEPTU_DSH_API_KEY: sk-test, OTHER: o}}", "(no content)"},
      {"a comment", after + "# note\n", kCredentialConflict},
      {"key changed", replace(after, "sk-test", "sk-other"), kCredentialConflict},
      {"key removed", before, kCredentialConflict},
      {"key not a string", replace(after, "sk-test", "[1]"), kCredentialConflict},
      {"anchors", "version: 1\nrefs: &r\n  OTHER: o\n  ZEPTU_DSH_API_KEY: sk-test\nrecords: {copy: *r}\n", kCredentialConflict},
      {"migrated by the harness", "version: 2\n", kCredentialConflict},
      {"not UTF-8", after + "x: \xFF\n", kCredentialConflict},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(dsh_config::restore_credential(before, c.current, hash)), c.answer) << c.name;
  }
  EXPECT_EQ(answer_of(dsh_config::restore_credential(before, after + "x: 1\n", std::nullopt)), kCredentialConflict);
  // As the current file, `version: 2` is a conflict; as the backup it gives the error that names
  // the migration.
  EXPECT_EQ(answer_of(dsh_config::restore_credential(std::string("version: 2\n"), after, hash)),
            "invalid_config: Open DeepSeek Harness to migrate the credential file before connecting");
  EXPECT_EQ(answer_of(dsh_config::restore_credential(std::string("\xFF"), after, hash)),
            "invalid_config: DeepSeek Harness configuration must be UTF-8");
}

}  // namespace
