// The whole history preview on fixture homes: collected sources, line patches as the apply needs them,
// database edits, statistics, warnings and failures.
#include "local/history/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "history_fixture.hpp"
#include "local/history/collect.hpp"
#include "local/storage/registry.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using history_fixture::make_db;
using testing_support::read_file;
using testing_support::TempDir;

// Both arguments go into the JSON text unescaped, so they must not hold quotes or backslashes. The
// keys are deliberately usable as unsorted input: type stands before payload and cwd after id,
// while a rewritten line has its keys sorted.
std::string meta(const std::string& id, const std::string& provider) {
  return R"({"timestamp":"2025-05-01T10:00:00Z","type":"session_meta","payload":{"id":")" + id +
         R"(","cwd":"/w","model_provider":")" + provider + R"("}})";
}
// Carries no line feed; callers add one where the log needs it. The escaped quotes would show up
// as changed bytes if a message line were ever parsed and written again.
const std::string kMessage = R"({"type":"response_item","payload":{"type":"message","content":"hello \"x\""}})";

// A Codex home with every kind of session log and a state database.
struct Home {
  // Must stay the first member: members are initialised in declaration order, and home is computed
  // from tmp.path().
  TempDir tmp{"zeptu-history"};
  fs::path home = tmp.path() / "codex";
  fs::path a, b, bad, old, link;

  Home() {
    // One line to migrate, ended by CR LF, then an empty line, a line of blanks and a last message
    // without a line feed. A patch that normalised line ends or dropped blank lines would change
    // the expected result. The provider is openai with a leading blank, which still counts as
    // another provider.
    a = tmp.write("codex/sessions/2025/05/01/rollout-a.jsonl",
                  meta("s-a", " openai") + "\r\n\n" + kMessage + "\n   \n" + kMessage);
    // Two session records with the same id, of which the one spelled OpenAI needs a change and the
    // other does not. The file therefore counts one record and one session.
    b = tmp.write("codex/sessions/2025/05/02/rollout-b.jsonl",
                  meta("s-b", "OpenAI") + "\n" + meta("s-b", "openai") + "\n" + kMessage + "\n");
    // The first line alone would be migrated, but the broken second line makes the whole file
    // skipped. Its session id then does not reach the database edit either.
    bad = tmp.write("codex/sessions/2025/05/03/rollout-bad.jsonl", meta("s-bad", "custom") + "\n{not json\n");
    tmp.write("codex/sessions/notes.txt", meta("s-txt", "custom") + "\n");
    tmp.write("codex/sessions/2025/05/04/rollout-openai.jsonl", meta("s-openai", "openai") + "\n");
    // Two records to change with different ids. The id s-a also occurs in rollout-a.jsonl, so the
    // three changed files give the three sessions s-a, s-b and s-old, not four.
    old = tmp.write("codex/archived_sessions/old.jsonl", meta("s-old", "custom") + "\n" + meta("s-a", "x") + "\n");
    link = home / "sessions" / "link.jsonl";
    fs::create_symlink(a, link);
    // Four rows qualify: s-a, s-b and s-old in threads, and s-a in the catalog. The others stay:
    // s-c has no log, the log of s-bad is skipped, s-openai is already right, and so is s-old in
    // the catalog.
    make_db(home / "state_5.sqlite",
            "CREATE TABLE threads(id TEXT PRIMARY KEY, model_provider TEXT);"
            "INSERT INTO threads VALUES ('s-a','custom'),('s-b','OpenAI'),('s-old','custom'),('s-c','custom'),"
            "('s-bad','custom'),('s-openai','openai');"
            "CREATE TABLE local_thread_catalog(id TEXT, model_provider TEXT);"
            "INSERT INTO local_thread_catalog VALUES ('s-a','x'),('s-old','openai');");
    // Only databases directly in the home are planned (this one would fail the preview).
    fs::create_directories(home / "sub");
    make_db(home / "sub" / "state_9.sqlite", "CREATE TABLE other(x);");
  }
};

// The suite's own user home, so that no default-home rule looks at the real one.
class IsolatedPaths : public ::testing::Environment {
 public:
  void SetUp() override {
    // The folder is made when the test environment starts, not when this object is constructed
    // during static initialisation, and the process-wide paths are pointed at it before the first
    // test runs.
    user_ = std::make_unique<TempDir>("zeptu-history-user");
    platform::install_paths(platform::Paths::for_home(user_->path(), std::nullopt));
  }
  void TearDown() override { user_.reset(); }

 private:
  std::unique_ptr<TempDir> user_;
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The initialiser of
// this constant is what registers it, before main starts the tests.
const auto* const kPaths = ::testing::AddGlobalTestEnvironment(new IsolatedPaths);

// On failure this records the error and returns a null Json. The error text is read just on that
// path, because the streamed part of the assertion is evaluated after a failed check.
Json run(const Json& payload) {
  auto answer = history::preview(payload);
  EXPECT_TRUE(answer.has_value()) << answer.error();
  return answer.value_or(Json());
}

// The registered plan behind a preview.
storage::Plan registered(const std::string& plan_id) {
  // The plan is returned by value, so it is copied while the lock is still held, and the caller
  // can read it after the registry has been released or the plan cancelled.
  auto plans = storage::plan_registry().lock();
  EXPECT_TRUE(plans.has_value());
  auto it = (*plans)->find(plan_id);
  EXPECT_NE(it, (*plans)->end());
  return it->second;
}

// Rebuilds the file from half-open ranges [start, end): the bytes before a patch are copied, the
// replacement is added, and reading goes on at end. With "abcdef" and one patch 2 to 4 giving "X",
// the result is "abXef". Patches must be ascending and must not overlap, which the check on start
// requires; otherwise the copied length would wrap around.
std::string apply_patches(const std::string& original, const storage::LinePatches& patches) {
  std::string out;
  std::uint64_t at = 0;
  for (const auto& p : patches) {
    EXPECT_GE(p.start, at);
    out.append(original, at, p.start - at);
    out += p.replacement;
    at = p.end;
  }
  return out + original.substr(at);
}

// Called at the end of a test so that its plan does not stay in the registry shared by the
// process. The result is dropped, so a failed cancellation does not fail the test.
void cancel(const Json& preview) { (void)storage::cancel_plan(preview["planId"].get<std::string>()); }

TEST(HistoryPreview, PlansEveryKindOfSessionLogAndDatabase) {
  Home h;
  Json preview = run({{"home", h.home.string()}});
  // The preview is expected to report the home with symbolic links resolved, hence the canonical
  // form for comparison.
  std::string home = fs::canonical(h.home).string();
  EXPECT_EQ(preview["kind"], "history");
  EXPECT_EQ(preview["agentId"], "codex-desktop");
  EXPECT_EQ(preview["home"], home);
  // The five scanned files are rollout-a, rollout-b, rollout-bad, rollout-openai and old;
  // notes.txt and the link are not read. The two skipped ones are the link and the broken log, so
  // skippedFiles also counts an entry that scannedFiles does not.
  EXPECT_EQ(preview["stats"], Json({{"scannedFiles", 5},
                                    {"candidateSessions", 3},
                                    {"changedFiles", 3},
                                    {"sqliteRows", 4},
                                    {"skippedFiles", 2}}));
  // The order is part of the check: links found while collecting come first, then logs refused
  // while scanning, then the closing sentence that follows when something was skipped.
  EXPECT_EQ(preview["warnings"], Json::array({"Skipped symbolic link: " + h.link.string(),
                                              "Skipped invalid JSONL file: " + h.bad.string(),
                                              "Some files were skipped; this plan does not claim complete "
                                              "migration coverage"}));
  const std::string after = "session_meta.payload.model_provider \u2192 openai; all message bytes preserved";
  // Logs come in path order, so archived_sessions stands before sessions, and the database follows
  // the logs. The number in the before text counts records, not sessions or lines: 2 for the
  // archived log, and 1 for rollout-b, where the record already on openai is left out.
  Json expected_changes = Json::array({
      {{"path", h.old.string()}, {"kind", "update"}, {"before", "2 non-OpenAI session_meta records"}, {"after", after}},
      {{"path", h.a.string()}, {"kind", "update"}, {"before", "1 non-OpenAI session_meta records"}, {"after", after}},
      {{"path", h.b.string()}, {"kind", "update"}, {"before", "1 non-OpenAI session_meta records"}, {"after", after}},
      {{"path", (h.home / "state_5.sqlite").string()},
       {"kind", "database"},
       {"before", "4 provider rows"},
       {"after", "model_provider \u2192 openai"}},
  });
  EXPECT_EQ(preview["changes"], expected_changes);

  // What the apply will do: replace exactly the patched ranges and reach the promised hash.
  storage::Plan plan = registered(preview["planId"]);
  ASSERT_EQ(plan.file_edits.size(), 3u);
  // Applies each edit in memory and leaves the files alone. The hash before must match the bytes
  // on disk and the hash after must match the patched bytes, so wrong offsets or replacements are
  // caught even for logs whose text is not spelled out here.
  for (const auto& edit : plan.file_edits) {
    std::string original = read_file(edit.path);
    EXPECT_EQ(edit.hash_before, common::sha256_hex(original));
    // The content can hold another kind of edit, in which case get_if gives a null pointer; the
    // fatal check that follows keeps it from being dereferenced.
    const auto* patches = std::get_if<storage::LinePatches>(&edit.content);
    ASSERT_NE(patches, nullptr);
    std::string result = apply_patches(original, *patches);
    EXPECT_EQ(edit.hash_after, common::sha256_hex(result));
    if (edit.path == h.a) {
      // The migrated line comes back compact with sorted keys at both levels, while its CR LF, the
      // blank lines and the missing final line feed are as before.
      EXPECT_EQ(result, R"({"payload":{"cwd":"/w","id":"s-a","model_provider":"openai"},)"
                        R"("timestamp":"2025-05-01T10:00:00Z","type":"session_meta"})"
                        "\r\n\n" + kMessage + "\n   \n" + kMessage);
    }
  }
  ASSERT_EQ(plan.db_edits.size(), 1u);
  const auto& db = plan.db_edits[0];
  EXPECT_EQ(db.tables, (std::vector<std::string>{"threads", "local_thread_catalog"}));
  // Three ids but four expected rows, because s-a has a row to change in both tables. The ids come
  // from the logs, so s-c is absent although its row names another provider.
  EXPECT_EQ(db.ids, (std::vector<std::string>{"s-a", "s-b", "s-old"}));
  EXPECT_EQ(db.expected_rows, 4u);
  EXPECT_TRUE(plan.related_files.empty());
  cancel(preview);
}

TEST(HistoryPreview, ArchivedLogsFollowIncludeArchived) {
  Home h;
  struct Case {
    // Among these values just the boolean false leaves the archive out; the string "false", the
    // number 0 and a missing key all include it. Without the archived log, s-old goes away: 4
    // files, the sessions s-a and s-b, and 3 rows, since s-a still has its two.
    Json include;  // null: key absent
    int scanned, candidates, rows;
  } cases[] = {
      {false, 4, 2, 3},
      {true, 5, 3, 4},
      {nullptr, 5, 3, 4},
      {"false", 5, 3, 4},
      {0, 5, 3, 4},
  };
  for (const auto& c : cases) {
    Json payload = {{"home", h.home.string()}};
    if (!c.include.is_null()) payload["includeArchived"] = c.include;
    Json preview = run(payload);
    EXPECT_EQ(preview["stats"]["scannedFiles"], c.scanned) << c.include;
    EXPECT_EQ(preview["stats"]["candidateSessions"], c.candidates) << c.include;
    EXPECT_EQ(preview["stats"]["sqliteRows"], c.rows) << c.include;
    cancel(preview);
  }
}

TEST(HistoryPreview, IsDeterministic) {
  Home h;
  Json first = run({{"home", h.home.string()}});
  Json second = run({{"home", h.home.string()}});
  // Each preview registers a plan of its own, even for the same input, so the ids must differ
  // while everything derived from the home must be equal.
  EXPECT_NE(first["planId"], second["planId"]);
  EXPECT_EQ(first["changes"], second["changes"]);
  EXPECT_EQ(first["stats"], second["stats"]);
  EXPECT_EQ(first["warnings"], second["warnings"]);
  cancel(first);
  cancel(second);
}

TEST(HistoryPreview, EmptyAndMissingHomes) {
  TempDir tmp;
  // A home that exists but has neither session folders nor databases is a valid input: it gives
  // zero counts and a warning, not an error.
  Json empty = run({{"home", tmp.path().string()}});
  EXPECT_EQ(empty["changes"], Json::array());
  EXPECT_EQ(empty["stats"], Json({{"scannedFiles", 0},
                                  {"candidateSessions", 0},
                                  {"changedFiles", 0},
                                  {"sqliteRows", 0},
                                  {"skippedFiles", 0}}));
  EXPECT_EQ(empty["warnings"], Json::array({"No non-OpenAI history providers were found"}));
  // A preview without changes still registers a plan, so it has to be cancelled like the others.
  EXPECT_FALSE(registered(empty["planId"]).id.empty());
  cancel(empty);

  // A home that cannot be read fails with another code than a payload that names no home. Just the
  // prefix is compared, as the rest of the message is free to describe the failure.
  auto missing = history::preview({{"home", (tmp.path() / "absent").string()}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("read_failed: ")) << missing.error();

  auto no_home = history::preview(Json::object());
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error(), "invalid_input: home is required");
}

TEST(HistoryPreview, SessionFolderLinks) {
  TempDir tmp;
  fs::path home = tmp.path() / "codex";
  tmp.write("elsewhere/x.jsonl", meta("s", "custom") + "\n");
  fs::create_directories(home);
  // The link's target holds a log that would be migrated. The whole preview must fail rather than
  // follow the link out of the home or pass over it with a warning, as it does for a linked log.
  fs::create_directory_symlink(tmp.path() / "elsewhere", home / "sessions");
  auto linked = history::preview({{"home", home.string()}});
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "unsafe_path: Session directories must not be symbolic links");

  fs::remove(home / "sessions");
  // The first link had to be removed, since creating a link fails where a name exists. This one
  // points nowhere and is treated like an absent folder: no error and no warning about a link.
  fs::create_directory_symlink(tmp.path() / "nowhere", home / "sessions");
  Json dangling = run({{"home", home.string()}});
  EXPECT_EQ(dangling["stats"]["scannedFiles"], 0);
  EXPECT_EQ(dangling["warnings"], Json::array({"No non-OpenAI history providers were found"}));
  cancel(dangling);
}

TEST(HistoryPreview, IdentifiersAndDatabaseFailures) {
  TempDir tmp;
  fs::path home = tmp.path() / "codex";
  // No string id: the log's path is the session identifier. The same id in two logs counts once.
  auto no_id = tmp.write("codex/sessions/no-id.jsonl",
                         R"({"type":"session_meta","payload":{"id":7,"model_provider":"custom"}})" "\n");
  tmp.write("codex/sessions/one.jsonl", meta("dup", "custom") + "\n");
  tmp.write("codex/archived_sessions/two.jsonl", meta("dup", "custom") + "\n");
  // The second row uses the log's path as its id, which shows that the fallback identifier is also
  // the one looked up in the database. With dup from two logs, that makes 2 sessions and 2 rows.
  // The path is pasted into a quoted SQL literal, so it must not contain a single quote.
  make_db(home / "state_5.sqlite",
          "CREATE TABLE threads(id TEXT PRIMARY KEY, model_provider TEXT);"
          "INSERT INTO threads VALUES ('dup','custom'),('" + no_id.string() + "','custom');");
  Json preview = run({{"home", home.string()}});
  EXPECT_EQ(preview["stats"]["candidateSessions"], 2);
  EXPECT_EQ(preview["stats"]["sqliteRows"], 2);
  EXPECT_EQ(preview["warnings"], Json::array());
  cancel(preview);

  // A database that cannot be planned fails the whole preview; nothing is registered.
  make_db(home / "state_6.sqlite", "CREATE TABLE threads(id TEXT);");
  // The first database could still be planned, but the second lacks the model_provider column. A
  // partial plan would leave logs and databases disagreeing, so the preview gives an error and no
  // plan.
  auto failed = history::preview({{"home", home.string()}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "unsupported_schema: threads has no supported id/model_provider columns");
}

// Many logs scanned in parallel give the serial order of changes and warnings, and the first error.
TEST(HistoryPreview, ParallelScanKeepsSerialOrder) {
  TempDir tmp;
  fs::path home = tmp.path() / "codex";
  std::vector<std::string> expected_paths, expected_warnings;
  for (int i = 0; i < 60; ++i) {
    char name[64];
    // Spreading the logs over seven folders makes the order of creation differ from the order of
    // paths: log 7 lies in d00 and sorts before log 1 in d01.
    std::snprintf(name, sizeof name, "codex/sessions/d%02d/r%02d.jsonl", i % 7, i);
    std::string body = meta("id-" + std::to_string(i), i % 3 == 0 ? "custom" : "openai") + "\n" + kMessage + "\n";
    // Logs 5, 15, 25, 35, 45 and 55 get a broken last line after valid ones, so these six are
    // skipped. Of the 20 multiples of 3 below 60, 15 and 45 are lost that way.
    if (i % 10 == 5) body += "broken\n";
    tmp.write(name, body);
  }
  Json first = run({{"home", home.string()}});
  std::vector<std::string> paths;
  for (const auto& change : first["changes"]) paths.push_back(change["path"]);
  // Comparing whole strings is enough here, because the folder names all have the same length, and
  // so do the file names.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end())) << first["changes"];
  EXPECT_EQ(first["stats"]["changedFiles"], 18);  // multiples of 3 except 15 and 45
  EXPECT_EQ(first["stats"]["skippedFiles"], 6);
  std::vector<std::string> warnings;
  for (const auto& w : first["warnings"]) warnings.push_back(w);
  // Six warnings for the broken logs plus the closing sentence on coverage. That last one is not
  // about a path, so the order check stops before it.
  ASSERT_EQ(warnings.size(), 7u);
  EXPECT_TRUE(std::is_sorted(warnings.begin(), warnings.end() - 1));
  cancel(first);
}

// Paths are ordered component by component: a folder's logs come before a sibling whose name only
// begins with the folder's, though "/" is a larger byte than "-" or ".". The names share a long beginning,
// so the comparisons run past many equal bytes first.
TEST(HistoryPreview, ChangesComeInTheOrderOfPathComponents) {
  TempDir tmp;
  const fs::path home = tmp.path() / "codex";
  const std::vector<std::string> names = {"rollout-2025-05-03-a0.jsonl", "rollout-2025-05-03-a.jsonl",
                                          "rollout-2025-05-03-a/x.jsonl", "rollout-2025-05-03-a-b.jsonl"};
  for (const std::string& name : names) tmp.write("codex/sessions/2025/" + name, meta(name, "custom") + "\n");
  Json plan = run({{"home", home.string()}});
  std::vector<std::string> paths;
  for (const auto& change : plan["changes"])
    if (change["kind"] == "update") paths.push_back(change["path"]);
  const fs::path folder = home / "sessions" / "2025";
  // The folder's own name ends where the others go on, so it is the smallest component. After the
  // common beginning the rest follow by byte: "-" is 0x2D, "." is 0x2E and "0" is 0x30. Compared
  // as one string, "/" as 0x2F would put x.jsonl third, after the log ending in a.jsonl.
  EXPECT_EQ(paths, (std::vector<std::string>{(folder / "rollout-2025-05-03-a/x.jsonl").string(),
                                             (folder / "rollout-2025-05-03-a-b.jsonl").string(),
                                             (folder / "rollout-2025-05-03-a.jsonl").string(),
                                             (folder / "rollout-2025-05-03-a0.jsonl").string()}));
  cancel(plan);
}

// The walk over a tree of many folders answers as one folder after the other would: the links in the
// order a depth-first walk of the listings meets them (sessions before archived_sessions), the logs in
// the order of their paths' components, other files left out.
TEST(HistoryCollect, ManyFoldersGiveTheSerialWalksAnswer) {
  TempDir tmp;
  const fs::path home = tmp.path() / "codex";
  for (const char* root : {"sessions", "archived_sessions"}) {
    for (int month = 1; month <= 4; ++month) {
      for (int day = 1; day <= 5; ++day) {
        const std::string folder = std::string("codex/") + root + "/2025/0" + std::to_string(month) + "/" +
                                   std::to_string(day);
        tmp.write(folder + "/rollout-" + std::to_string(day) + ".jsonl", "{}\n");
        tmp.write(folder + "/rollout-" + std::to_string(day) + "-b.jsonl", "{}\n");
        tmp.write(folder + "/notes.txt", "x");
        // Adds seven links under each root, for example on days 2 and 5 of month 1. They are named
        // like logs but lead nowhere, so each must be reported by its name and kept out of the
        // logs.
        if ((month + day) % 3 == 0) fs::create_symlink("/nowhere", tmp.path() / folder / "linked.jsonl");
      }
    }
  }
  // The answer of a serial walk: the listings depth first, links not followed.
  std::vector<std::string> warnings, logs;
  for (const char* root : {"sessions", "archived_sessions"}) {
    // The order of a directory listing is up to the file system, so the expected warnings are
    // taken from a real walk and left unsorted. This relies on the unchanged folders being listed
    // in the same order again.
    for (auto it = fs::recursive_directory_iterator(home / root); it != fs::recursive_directory_iterator(); ++it) {
      // The link test comes first because is_regular_file follows links and would judge the target
      // instead of the entry.
      if (it->is_symlink()) warnings.push_back("Skipped symbolic link: " + it->path().string());
      else if (it->is_regular_file() && it->path().extension() == ".jsonl") logs.push_back(it->path().string());
    }
  }
  // Sorts as paths, not as strings, to get the order by components that the collector promises.
  std::sort(logs.begin(), logs.end(), [](const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); });

  auto collected = history::collect_session_logs(home, true);
  ASSERT_TRUE(collected) << collected.error();
  EXPECT_EQ(collected->warnings, warnings);
  EXPECT_EQ(collected->symlinks, warnings.size());
  EXPECT_EQ(collected->logs, logs);
  // Two roots, four months, five days and two logs a day make 80. The fixed number keeps the
  // comparison from passing on two empty lists.
  EXPECT_EQ(logs.size(), 80u);
}

// The guard checks large homes in slices; a log held open anywhere in the list refuses the preview.
TEST(HistoryPreview, GuardCoversEveryLogOfALargeHome) {
  TempDir tmp;
  fs::path home = tmp.path() / "codex";
  std::vector<fs::path> logs;
  for (int i = 0; i < 700; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "codex/sessions/%02d/r%04d.jsonl", i % 10, i);
    logs.push_back(tmp.write(name, kMessage + "\n"));
  }
  // Puts the list in path order so that the picks below are its first, an inner and its last
  // entry. With 70 logs in a folder, index 500 is the eleventh log of folder 07, r0107.jsonl.
  std::sort(logs.begin(), logs.end());
  for (const fs::path& held : {logs.front(), logs[500], logs.back()}) {
    // The stream closes at the end of each round, so one log is held at a time and the preview
    // after the loop finds none open.
    std::ifstream open_log(held);  // this process holds it open, as a client would
    ASSERT_TRUE(open_log.is_open());
    auto refused = history::preview({{"home", home.string()}});
    ASSERT_FALSE(refused.has_value()) << held;
    EXPECT_EQ(refused.error(), "agent_running: Target data files are open; close the owning app and retry");
  }
  // The same home passes once nothing is held, which shows that the refusals came from the open
  // logs and not from the size of the home.
  Json preview = run({{"home", home.string()}});
  EXPECT_EQ(preview["stats"]["scannedFiles"], 700);
  cancel(preview);
}

}  // namespace
