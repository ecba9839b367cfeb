#include "local/storage/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using storage::BackupEntry;
using storage::Manifest;
using testing_support::read_file;
using testing_support::TempDir;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string golden(const std::string& name) { return read_file(fs::path(ZEPTU_TEST_FIXTURES) / "manifest" / name); }

// The manifest that tests/fixtures/manifest/completed.json holds.
Manifest completed_manifest() {
  Manifest m;
  m.backup_id = kId;
  m.plan_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  m.kind = "connection";
  m.home = "/home/user/.codex";
  m.created_at = "2026-03-01T08:15:02.120+00:00";
  m.agent_id = "codex-cli";
  m.status = "completed";
  m.files.push_back(BackupEntry{"/home/user/.codex/config.toml", "file-0.backup", std::string(64, 'a'),
                                std::string(64, 'b'), true, false, "applied", std::string(64, 'a')});
  m.files.push_back(BackupEntry{"/home/user/.codex/auth.json", "file-1.backup", std::nullopt, std::string(64, 'c'),
                                false, false, "applied", std::nullopt});
  m.files.push_back(BackupEntry{"/home/user/.codex/state_5.sqlite", "database-0.sqlite", std::string(64, 'd'),
                                std::nullopt, true, true, "prepared", std::string(64, 'e')});
  m.stats = common::Json{{"scannedFiles", 3u}, {"candidateSessions", 0u}, {"changedFiles", 2u},
                         {"sqliteRows", 0u}, {"skippedFiles", 0u}};
  return m;
}

// Replaces the first occurrence of `from` (which must be there) by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ManifestFormat, WritesTheFixedFieldOrderAndReadsItBack) {
  TempDir dir;
  Manifest m = completed_manifest();
  auto saved = storage::save_manifest(dir.path(), m);
  ASSERT_TRUE(saved) << saved.error();
  fs::path file = dir.path() / "manifest.json";
  EXPECT_EQ(read_file(file), golden("completed.json"));
  EXPECT_EQ(mode_of(file), 0600u);

  auto back = storage::manifest_in_directory(kId, dir.path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->dir, dir.path());
  EXPECT_EQ(back->manifest, m);
}

TEST(ManifestFormat, FreshManifestWritesEmptyFilesAndNullAgent) {
  Manifest m;
  m.backup_id = kId;
  m.plan_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  m.kind = "history";
  m.home = "/home/user/.codex";
  m.created_at = "2026-03-01T08:15:02+00:00";
  m.status = "preparing";
  m.stats = common::Json{{"scannedFiles", 9u}, {"candidateSessions", 4u}, {"changedFiles", 0u},
                         {"sqliteRows", 0u}, {"skippedFiles", 1u}};
  auto text = storage::serialize_manifest(m);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, golden("preparing.json"));
  auto back = storage::parse_manifest(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(ManifestFormat, PathThatIsNotUtf8IsRefusedOnSave) {
  TempDir dir;
  for (bool in_entry : {false, true}) {
    Manifest m = completed_manifest();
    if (in_entry) m.files[1].path = fs::path("/home/user/\xff.json");
    else m.home = fs::path("/home/\xc3(");
    auto saved = storage::save_manifest(dir.path(), m);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "backup_failed: path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(dir.path() / "manifest.json"));
  }
}

TEST(ManifestFormat, OptionalFieldsAndUnknownKeys) {
  std::string text = golden("completed.json");
  text = replaced(text, "  \"agentId\": \"codex-cli\",\n", "  \"extra\": {\"deep\": [1, {\"x\": null}]},\n");
  text = replaced(text, "      \"state\": \"applied\",\n", "      \"note\": \"kept out\",\n");
  text = replaced(text, "      \"beforeHash\": null,\n", "");
  text = replaced(text, "      \"sourceHash\": null\n", "      \"unknown\": 5\n");
  auto m = storage::parse_manifest(text);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->agent_id, std::nullopt);
  EXPECT_EQ(m->files[0].state, "");
  EXPECT_EQ(m->files[1].before_hash, std::nullopt);
  EXPECT_EQ(m->files[1].source_hash, std::nullopt);
  EXPECT_EQ(m->files[2].state, "prepared");
  // Saved again, the unknown keys are gone and the absent values are written as null.
  auto again = storage::serialize_manifest(*m);
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, testing::HasSubstr("\"agentId\": null,"));
  EXPECT_THAT(*again, testing::Not(testing::HasSubstr("extra")));
  EXPECT_THAT(*again, testing::Not(testing::HasSubstr("unknown")));
  EXPECT_THAT(*again, testing::HasSubstr("\"state\": \"\","));
}

// Byte texts that the strict reader refuses, with the whole error text of manifest_in_directory.
struct BadManifest {
  const char* name;
  std::string text;
  std::string error;
};

std::vector<BadManifest> bad_manifests() {
  const std::string g = golden("completed.json");
  return {
      {"trailing text", g + "\n x", "backup_corrupt: trailing characters at line 51 column 2"},
      {"second value", g + "{}", "backup_corrupt: trailing characters at line 50 column 2"},
      {"missing status", replaced(g, "  \"status\": \"completed\",\n", ""),
       "backup_corrupt: missing field `status` at line 49 column 1"},
      {"missing existed in an entry", replaced(g, "      \"existed\": true,\n      \"database\": false,",
                                                "      \"database\": false,"),
       "backup_corrupt: missing field `existed` at line 20 column 5"},
      {"first missing in written order", R"({"version":1,"backupId":"x","files":[],"stats":null})",
       "backup_corrupt: missing field `planId` at line 1 column 52"},
      {"duplicate field", replaced(g, "  \"version\": 1,\n", "  \"version\": 1,\n  \"kind\": \"history\",\n"),
       "backup_corrupt: duplicate field `kind` at line 6 column 8"},
      {"duplicate field in an entry", replaced(g, "\"backupName\": \"file-1.backup\",", "\"backupName\": \"a\", \"backupName\": \"b\","),
       "backup_corrupt: duplicate field `backupName` at line 24 column 37"},
      {"wrong type", replaced(g, "\"version\": 1,", "\"version\": \"1\","),
       "backup_corrupt: invalid type: string, expected u32 at line 2 column 16"},
      {"negative version", replaced(g, "\"version\": 1,", "\"version\": -1,"),
       "backup_corrupt: invalid value: integer `-1`, expected u32 at line 2 column 15"},
      {"null flag", replaced(g, "\"restored\": false", "\"restored\": null"),
       "backup_corrupt: invalid type: null, expected a boolean at line 10 column 18"},
      {"files not a list", replaced(g, "\"files\": [", "\"files\": {\"a\": 1}, \"x\": ["),
       "backup_corrupt: invalid type: map, expected a sequence of backup entries at line 11 column 12"},
      {"not an object", "[1]", "backup_corrupt: invalid type: sequence, expected a manifest object at line 1 column 1"},
      {"empty", "", "backup_corrupt: syntax error while parsing value - unexpected end of input; expected "
                    "'[', '{', or a literal at line 1 column 0"},
      {"version 2", replaced(g, "\"version\": 1,", "\"version\": 2,"), "backup_corrupt: Backup metadata does not match"},
      {"other identifier", replaced(g, kId, "7c9e6679-7425-40de-944b-e07fc1f90ae7"),
       "backup_corrupt: Backup metadata does not match"},
      {"upper-case identifier", replaced(g, kId, "0F8FAD5B-D9CB-469F-A165-70867728950E"),
       "backup_corrupt: Backup metadata does not match"},
  };
}

TEST(ManifestReader, RefusesEachBadForm) {
  for (const auto& c : bad_manifests()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("manifest.json", c.text);
    auto m = storage::manifest_in_directory(kId, dir.path());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(ManifestReader, SyntaxErrorEndsWithItsPosition) {
  TempDir dir;
  dir.write("manifest.json", "{\n  \"version\": 1,\n  \"backupId\": tru\n}");
  auto m = storage::manifest_in_directory(kId, dir.path());
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(), testing::StartsWith("backup_corrupt: syntax error while parsing value - invalid literal"));
  EXPECT_THAT(m.error(), testing::EndsWith(" at line 4 column 0"));
  EXPECT_THAT(m.error(), testing::Not(testing::HasSubstr("last read")));
}

TEST(ManifestReader, BackupNameMustBeOnePlainComponent) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"file-0.backup", true}, {"a/", true},    {"a//", true},   {"a/.", true},  {"", false},
      {"a/b", false},          {"./a", false},  {"../a", false}, {"/a", false},  {"/", false},
      {".", false},            {"..", false},   {"../", false},  {"//a", false}, {"a/../b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storage::safe_backup_name(c.name), c.safe);
    TempDir dir;
    dir.write("manifest.json", replaced(golden("completed.json"), "\"file-1.backup\"", common::Json(c.name).dump()));
    auto m = storage::manifest_in_directory(kId, dir.path());
    if (c.safe) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->manifest.files[1].backup_name, c.name);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), "unsafe_backup: Invalid backup source");
    }
  }
}

TEST(ManifestReader, MissingFileAndLinkedFolder) {
  TempDir dir;
  auto absent = storage::manifest_in_directory(kId, dir.path());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "backup_missing: Backup not found");

  // A manifest that is itself a symbolic link is not followed.
  dir.write("real/manifest.json", golden("completed.json"));
  fs::create_directories(dir.path() / "linked-file");
  fs::create_symlink(dir.path() / "real/manifest.json", dir.path() / "linked-file/manifest.json");
  auto linked_file = storage::manifest_in_directory(kId, dir.path() / "linked-file");
  ASSERT_FALSE(linked_file);
  EXPECT_EQ(linked_file.error(), "unsafe_path: A configuration target must be a regular file");

  // A backup folder that is a symbolic link to a good folder is refused.
  fs::path data = dir.path() / zeptu::build::app_identifier;
  fs::create_directories(data / "native-backups");
  fs::create_directory_symlink(dir.path() / "real", data / "native-backups" / kId);
  auto linked = storage::read_manifest(kId, data);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "unsafe_path: Symbolic-link directories are not supported");
}

// A manifest.json that is a FIFO, a folder or a socket is a damaged backup, answered at once without
// waiting on the FIFO, by the restore's reader as by the reader of one folder.
TEST(ManifestReader, ManifestThatIsNotARegularFileIsCorrupt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inner"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path data = dir.path() / zeptu::build::app_identifier;
    fs::path folder = data / "native-backups" / kId;
    fs::create_directories(folder);
    c.make(folder / "manifest.json");
    auto one = storage::manifest_in_directory(kId, folder);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), "backup_corrupt: Manifest is not a regular file");
    auto found = storage::read_manifest(kId, data);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "backup_corrupt: Manifest is not a regular file");
  }
}

TEST(ManifestReader, SizeBoundIsThatOfManifests) {
  TempDir dir;
  // Larger than a configuration file may be, well within the manifest bound.
  Manifest m = completed_manifest();
  BackupEntry model = m.files[0];
  while (m.files.size() < 14000) {
    model.path = "/home/user/.codex/sessions/rollout-" + std::to_string(m.files.size()) + ".jsonl";
    m.files.push_back(model);
  }
  ASSERT_TRUE(storage::save_manifest(dir.path(), m));
  ASSERT_GT(fs::file_size(dir.path() / "manifest.json"), 4u * 1024 * 1024);
  auto back = storage::manifest_in_directory(kId, dir.path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->manifest.files.size(), 14000u);

  // One byte over the bound (a sparse file) is refused without being read.
  TempDir big;
  fs::path file = big.write("manifest.json", "");
  fs::resize_file(file, storage::kManifestReadLimit + 1);
  auto refused = storage::manifest_in_directory(kId, big.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "backup_corrupt: Manifest exceeds 64 MiB limit");
}

TEST(ManifestReader, DeepNestingIsRefused) {
  TempDir dir;
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  dir.write("manifest.json", replaced(golden("completed.json"), "\"stats\": {", "\"deep\": " + deep + ", \"stats\": {"));
  auto m = storage::manifest_in_directory(kId, dir.path());
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(), testing::StartsWith("backup_corrupt: recursion limit exceeded at line 43 column 522"));
}

class ManifestStores : public testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / zeptu::build::app_identifier; }
  fs::path older() const { return tmp_.path() / zeptu::build::older_app_identifier; }
  // A backup folder named `folder` in a store, whose manifest names `id`.
  void put(const fs::path& store, const std::string& folder, const std::string& id, const std::string& kind = "connection") {
    tmp_.write(fs::relative(store / "native-backups" / folder / "manifest.json", tmp_.path()).string(),
               replaced(replaced(golden("completed.json"), kId, id), "\"connection\"", "\"" + kind + "\""));
  }
  TempDir tmp_;
};

TEST_F(ManifestStores, IdentifierFormsNameTheFolderAsGiven) {
  const std::string forms[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",     "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const auto& id : forms) {
    SCOPED_TRACE(id);
    put(data(), id, id);
    auto m = storage::read_manifest(id, data());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->manifest.backup_id, id);
    EXPECT_EQ(m->dir, data() / "native-backups" / id);
  }
}

TEST_F(ManifestStores, RefusedIdentifiersTouchNothing) {
  const std::string bad[] = {"", "not-a-uuid", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                             "0f8fad5b-d9cb-469f-a165-70867728950e/../x", "../0f8fad5b-d9cb-469f-a165-70867728950e",
                             " 0f8fad5b-d9cb-469f-a165-70867728950e", std::string(4096, 'a')};
  for (const auto& id : bad) {
    // The data directory does not even exist: the identifier is refused before any disk access.
    auto m = storage::read_manifest(id, tmp_.path() / "absent" / zeptu::build::app_identifier);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "invalid_input: Invalid backup identifier");
  }
}

TEST_F(ManifestStores, CurrentStoreDecidesAndOlderStoreIsRead) {
  const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  put(older(), a, a, "history");
  put(older(), b, b);
  // The current store holds a corrupt copy of a.
  tmp_.write(fs::relative(data() / "native-backups" / a / "manifest.json", tmp_.path()).string(), "{");
  auto first = storage::read_manifest(a, data());
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error(), testing::StartsWith("backup_corrupt: "));

  auto from_older = storage::read_manifest(b, data());
  ASSERT_TRUE(from_older) << from_older.error();
  EXPECT_EQ(from_older->dir, older() / "native-backups" / b);

  auto missing = storage::read_manifest("7c9e6679742540de944be07fc1f90ae7", data());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "backup_missing: Backup not found");
}

}  // namespace
