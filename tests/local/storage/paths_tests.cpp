// Home resolution, the inside-home check, bounded reads and content hashes.
#include "local/storage/paths.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/sha256.hpp"
#include "support/check.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using testing_support::TempDir;

// Expected hash of a zero-length file. It is a literal, so the empty case does not depend on
// sha256_hex, which computes the other expected hashes.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Flattens a result to text so that one string column of a case table can hold both outcomes:
// "<ok>" for success, whatever the value, and the full error otherwise.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

TEST(HomePath, ResolvesExistingAndMissingHomes) {
  TempDir tmp;
  // Only home/.codex is created. The cases under home/new therefore resolve a path whose last two
  // components are missing.
  fs::create_directories(tmp.path() / "home/.codex");
  const fs::path base = tmp.path();
  struct Case {
    std::string home;
    fs::path expected;
  } cases[] = {
      {(base / "home/.codex").string(), base / "home/.codex"},
      {(base / "home/.codex/").string(), base / "home/.codex"},
      {(base / "home/./.codex").string(), base / "home/.codex"},
      // A home that does not exist yet: the existing part, then the missing rest.
      {(base / "home/new/deeper").string(), base / "home/new/deeper"},
      {(base / "home/new/./deeper").string(), base / "home/new/deeper"},
      // Blanks around the text are part of the name: nothing is trimmed.
      {(base / "home/ spaced ").string(), base / "home/ spaced "},
  };
  // The expected paths are built from the temporary directory as it is spelled, so they match only
  // while home_path leaves that leading part unchanged.
  for (const auto& c : cases) {
    auto got = storage::home_path(Json{{"home", c.home}});
    ASSERT_TRUE(got) << c.home << ": " << got.error();
    // Comparing strings pins the exact spelling. Path equality would let a doubled separator pass,
    // because it compares component by component.
    EXPECT_EQ(got->string(), c.expected.string()) << c.home;
  }
  EXPECT_FALSE(fs::exists(base / "home/new")) << "resolution must create nothing";
}

TEST(HomePath, RefusesBadHomes) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "real/inner");
  tmp.write("file.txt", "x");
  // One link leads to a real directory and the other to nothing. The cases place them last in the
  // path, before an existing child and before a missing tail; each time the link itself is the
  // reason for refusal.
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  fs::create_directory_symlink(tmp.path() / "not-there", tmp.path() / "dangling");
  const std::string base = tmp.path().string();
  // The whole error text is compared, code and message. A home of blanks only or of a non-string
  // type counts as missing, while ".." is refused even where the path would lead back to an
  // existing directory. The explicit length 4 in the last case keeps the NUL and the "b" after it;
  // without a length the string would end at "/a".
  struct Case {
    Json payload;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid_input: home is required"},
      {Json{{"home", "   "}}, "invalid_input: home is required"},
      {Json{{"home", 7}}, "invalid_input: home is required"},
      {Json{{"home", "relative/home"}}, "unsafe_path: An absolute data directory is required"},
      {Json{{"home", base + "/real/../real"}}, "unsafe_path: An absolute data directory is required"},
      {Json{{"home", base + "/link"}}, "unsafe_path: Symbolic-link directories are not supported"},
      {Json{{"home", base + "/link/inner"}}, "unsafe_path: Symbolic-link directories are not supported"},
      {Json{{"home", base + "/link/missing/tail"}}, "unsafe_path: Symbolic-link directories are not supported"},
      {Json{{"home", base + "/dangling/home"}}, "unsafe_path: Symbolic-link directories are not supported"},
      {Json{{"home", "/"}}, "unsafe_path: Invalid data directory"},
      {Json{{"home", base + "/file.txt"}}, "unsafe_path: Invalid data directory"},
      {Json{{"home", base + std::string("/a\0b", 4)}}, "unsafe_path: Path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(storage::home_path(c.payload)), c.error) << c.payload.dump();
  }
}

TEST(ValidateRestorePath, AcceptsInsideAndRefusesEscapesAndLinks) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home / "sub");
  // Shares the text "home" with the real home but is its sibling. A check that compared only
  // leading characters would accept homeother/x as being inside.
  fs::create_directories(tmp.path() / "homeother");
  fs::create_directories(tmp.path() / "elsewhere");
  // This link lies inside the home by name but leads out of it, so comparing names alone cannot
  // catch it.
  fs::create_directory_symlink(tmp.path() / "elsewhere", home / "linked");
  // A test that follows links reports this one as not existing, just like a file still to be
  // created. It is refused only if the link itself is looked at.
  fs::create_symlink(tmp.path() / "elsewhere/missing", home / "dangling");
  // Missing targets are accepted, since a restore may create them. "sub/../../elsewhere/x" climbs
  // from sub to the home, then to its parent, and so ends outside although its text begins with
  // the home. A relative target gets the same answer as an escape.
  struct Case {
    fs::path target;
    std::string error;
  } cases[] = {
      {home, "<ok>"},
      {home / "sub/config.toml", "<ok>"},
      {home / "not-yet/created.json", "<ok>"},
      {tmp.path() / "homeother/x", "unsafe_backup: Backup target escapes its home"},
      {home / "sub/../../elsewhere/x", "unsafe_backup: Backup target escapes its home"},
      {"sub/config.toml", "unsafe_backup: Backup target escapes its home"},
      {home / "linked/config.toml", "unsafe_path: A restore target became a symbolic link"},
      {home / "dangling", "unsafe_path: A restore target became a symbolic link"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(storage::validate_restore_path(c.target, home)), c.error) << c.target;
  }
}

// Both targets sit directly below the home as it is spelled, so the errors come from the home and
// not from the target. The first home is itself a link; the second resolves, but to "real" instead
// of the stored "real/.".
TEST(ValidateRestorePath, HomeThatNoLongerResolvesToItself) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "home");
  // A home stored in its resolved form that has since become a link.
  EXPECT_EQ(error_of(storage::validate_restore_path(tmp.path() / "home/x", tmp.path() / "home")),
            "unsafe_path: Symbolic-link directories are not supported");
  // A stored home spelled differently from what it resolves to.
  EXPECT_EQ(error_of(storage::validate_restore_path(tmp.path() / "real/./x", tmp.path() / "real/.")),
            "unsafe_path: Backup home identity changed");
}

TEST(ReadSmall, FourMebibyteBound) {
  TempDir tmp;
  const std::string exact(storage::kMaxConfigBytes, 'a');
  auto at_limit = tmp.write("exact.json", exact);
  // One byte above the limit, against a file of exactly the limit: the bound is inclusive.
  auto over = tmp.write("over.json", exact + "b");
  // Both files are sized from the constant and would move with it. This line ties it to 4 * 1024 *
  // 1024 bytes, the size that the error text names.
  ASSERT_EQ(storage::kMaxConfigBytes, 4194304u);

  auto read = storage::read_small(at_limit);
  ASSERT_TRUE(read) << read.error();
  // There are two levels to unwrap: the result says whether reading worked, the optional inside
  // whether there was a file.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->size(), 4194304u);
  EXPECT_EQ(**read, exact);
  EXPECT_EQ(error_of(storage::read_small(over)), "invalid_config: Config exceeds 4 MiB limit");
}

TEST(ReadSmall, AbsentNonRegularAndLinks) {
  TempDir tmp;
  auto regular = tmp.write("config.toml", "model = \"x\"\n");
  auto empty = tmp.write("empty", "");
  fs::create_symlink(regular, tmp.path() / "link.toml");
  fs::create_directory(tmp.path() / "dir");

  // A missing file is a success without a value, not an error. The empty file further down is a
  // success holding "", so callers can tell the two apart.
  auto absent = storage::read_small(tmp.path() / "missing.toml");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto got = storage::read_small(regular);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "model = \"x\"\n");
  auto none = storage::read_small(empty);
  ASSERT_TRUE(none && none->has_value());
  EXPECT_EQ(**none, "");
  // The link points to a regular file that reads well on its own, and is refused all the same,
  // with the message a directory gets.
  for (auto p : {tmp.path() / "link.toml", tmp.path() / "dir"}) {
    EXPECT_EQ(error_of(storage::read_small(p)), "unsafe_path: A configuration target must be a regular file") << p;
  }
  // A file used as a directory fails with ENOTDIR, not ENOENT, and must be reported instead of
  // passing for an absent file. Only the prefix is compared, which leaves the system's wording
  // open.
  EXPECT_TRUE(error_of(storage::read_small(regular / "below")).starts_with("read_failed: ")) << "ENOTDIR";
}

TEST(FileHash, ContentAbsentDanglingAndLinks) {
  TempDir tmp;
  auto file = tmp.write("a.txt", "hello");
  auto empty = tmp.write("empty", "");
  // Larger than one read chunk, so the streamed hash crosses chunk boundaries.
  std::string big(storage::kHashChunk * 2 + 17, 'z');
  // The 17 bytes beyond two full chunks make the last piece a partial one.
  auto large = tmp.write("large.bin", big);
  fs::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
  fs::create_symlink(file, tmp.path() / "link");

  // An empty hash means that nothing is there to hash. A link whose target is gone falls under
  // this too, while the link to an existing file, checked after the loop, is an error.
  struct Case {
    fs::path path;
    std::optional<std::string> hash;
  } cases[] = {
      {file, common::sha256_hex("hello")},
      {empty, std::string(kEmptySha)},
      {large, common::sha256_hex(big)},
      {tmp.path() / "absent", std::nullopt},
      {tmp.path() / "dangling", std::nullopt},
      {tmp.path() / "absent-dir/child", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = storage::file_hash(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(*got, c.hash) << c.path;
  }
  EXPECT_EQ(error_of(storage::file_hash(tmp.path() / "link")), "unsafe_path: Symbolic-link targets are not supported");
  EXPECT_EQ(storage::sha("hello"), common::sha256_hex("hello"));
}

TEST(DbHash, FixedFingerprintText) {
  TempDir tmp;
  // Plain text instead of a real database is enough here: the fingerprint is built from the bytes
  // of the files.
  auto db = tmp.write("state_5.sqlite", "main-bytes");
  const std::string main = common::sha256_hex("main-bytes");

  // The fingerprint text is the hash of the main file, a bar, and the log's hash as None or
  // Some("..."). db_hash returns the hash of this text, so a change of its spelling would change
  // each database hash.
  EXPECT_EQ(storage::db_fingerprint_text(main, std::nullopt), main + "|None");
  EXPECT_EQ(storage::db_fingerprint_text(main, std::string("abc")), main + "|Some(\"abc\")");

  auto without = storage::db_hash(db);
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(*without, common::sha256_hex(main + "|None"));

  // An empty log counts as no log: a read-only open of a WAL database leaves one behind.
  tmp.write("state_5.sqlite-wal", "");
  auto empty_wal = storage::db_hash(db);
  ASSERT_TRUE(empty_wal) << empty_wal.error();
  EXPECT_EQ(*empty_wal, *without);

  // Replaces the empty log. From here on the log's own hash is part of the text, so the result
  // differs although the main file is the same.
  tmp.write("state_5.sqlite-wal", "log-bytes");
  auto with = storage::db_hash(db);
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(*with, common::sha256_hex(main + "|Some(\"" + common::sha256_hex("log-bytes") + "\")"));
  // The shared-memory file is not part of the fingerprint.
  tmp.write("state_5.sqlite-shm", "shm");
  EXPECT_EQ(*storage::db_hash(db), *with);

  // Unlike file_hash, which answers a missing file with no value, db_hash treats a missing
  // database as an error.
  EXPECT_EQ(error_of(storage::db_hash(tmp.path() / "missing.sqlite")), "read_failed: Database disappeared");
  fs::create_symlink(db, tmp.path() / "linked.sqlite");
  EXPECT_EQ(error_of(storage::db_hash(tmp.path() / "linked.sqlite")),
            "unsafe_path: Symbolic-link targets are not supported");
}

// The files SQLite opens beside a database by itself must be regular files: it would wait in the open
// of a FIFO. Each is refused before anything opens the database, as the database itself would be.
TEST(DbHash, FilesBesideTheDatabaseMustBeRegular) {
  // Three suffixes with three kinds give nine runs. Each has a directory of its own, so just one
  // bad file lies beside the database at a time.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    struct Case {
      const char* kind;
      // Returns void because ASSERT_EQ needs that. A failed assertion inside leaves only the
      // lambda, and the test goes on to the checks below.
      std::function<void(const fs::path&)> make;
      const char* error;
    };
    // The link's target does not exist. For a companion file even such a dangling link is refused,
    // whereas file_hash reports one as absent.
    const Case cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "unsafe_path: Hashed targets must be regular files"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); },
         "unsafe_path: Hashed targets must be regular files"},
        {"link", [](const fs::path& p) { fs::create_symlink("elsewhere", p); },
         "unsafe_path: Symbolic-link targets are not supported"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(suffix) + " " + c.kind);
      TempDir tmp;
      const fs::path db = tmp.write("state_5.sqlite", "main-bytes");
      c.make(db.string() + suffix);
      // The check is called directly and then through db_hash. Equal errors show that db_hash
      // passes the refusal on unchanged.
      EXPECT_EQ(error_of(storage::check_database_companions(db)), c.error);
      EXPECT_EQ(error_of(storage::db_hash(db)), c.error);
    }
  }
}

// A process killed inside a transaction, after SQLite wrote a changed page to the main file, leaves the
// rollback journal hot. With small pages the journal is short (the changed page and the first page,
// under 4,096 bytes with pages of 512 or 1,024 bytes): it is rolled back all the same before the
// fingerprint is taken, which is then that of the committed content.
TEST(DbHash, HotJournalOfAnySizeIsRolledBackFirst) {
  for (const int page_size : {512, 1024, 4096}) {
    SCOPED_TRACE(page_size);
    TempDir tmp;
    const fs::path db = tmp.path() / "state_5.sqlite";
    // The page size must be set before the first table is created, as SQLite fixes it when it
    // writes the database. DELETE mode gives a rollback journal instead of a write-ahead log.
    testing_support::exec_sql(db, "PRAGMA page_size=" + std::to_string(page_size) +
                                      "; PRAGMA journal_mode=DELETE;"
                                      "CREATE TABLE threads(id TEXT PRIMARY KEY, model_provider TEXT);"
                                      "INSERT INTO threads VALUES ('s1', 'custom');");
    const std::string committed = testing_support::read_file(db);
    // The writer has to be a separate process: its end drops its file locks without a rollback,
    // and a journal without a live writer is what SQLite takes for hot.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sqlite3* writer = nullptr;
      // Return codes are ignored in the child, since a failed assertion there would not reach the
      // parent. The parent checks the files left behind instead.
      sqlite3_open(db.c_str(), &writer);
      sqlite3_exec(writer, "BEGIN; UPDATE threads SET model_provider = 'openai';", nullptr, nullptr, nullptr);
      // Forces the changed page out of the cache into the main file in the middle of the
      // transaction. Without it the update would stay in memory and the main file would still
      // equal the committed bytes.
      sqlite3_db_cacheflush(writer);
      ::_exit(0);  // ends inside the transaction: nothing rolls it back
    }
    int status = 0;
    // The parent goes on only once the child is gone and its locks are released.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const fs::path journal = db.string() + "-journal";
    ASSERT_TRUE(fs::exists(journal));
    ASSERT_NE(testing_support::read_file(db), committed) << "the changed page is in the main file";
    // With pages of 4,096 bytes a single saved page plus the journal's header is already above the
    // bound, so it is checked for the two smaller sizes only.
    if (page_size < 4096) {
      EXPECT_LE(fs::file_size(journal), 4096u);
    }

    auto hash = storage::db_hash(db);
    ASSERT_TRUE(hash) << hash.error();
    // The log part is None because this journal mode writes no write-ahead log.
    EXPECT_EQ(*hash, storage::sha(storage::db_fingerprint_text(storage::sha(committed), std::nullopt)));
    // Taking the hash changes the disk here: the rollback restores the committed bytes in the main
    // file and removes the journal.
    EXPECT_EQ(testing_support::read_file(db), committed);
    EXPECT_FALSE(fs::exists(journal));
  }
}

TEST(PathText, RefusesNulAndInvalidUtf8) {
  EXPECT_EQ(*storage::path_to_text("/tmp/ok/ü"), "/tmp/ok/ü");
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, whatever surrounds them.
  EXPECT_EQ(error_of(storage::path_to_text(fs::path(std::string("/tmp/\xff\xfe")))),
            "unsafe_path: Path is not valid UTF-8");
  // The length 8 counts the NUL and the "b" behind it. Without it the path would be the harmless
  // "/tmp/a".
  EXPECT_EQ(error_of(storage::path_to_text(fs::path(std::string("/tmp/a\0b", 8)))),
            "unsafe_path: Path contains a NUL byte");
  // A system call reads a path only up to the NUL and would act on "/tmp/a", a different file. The
  // functions that open files must therefore refuse such a path themselves.
  EXPECT_EQ(error_of(storage::read_small(fs::path(std::string("/tmp/a\0b", 8)))),
            "unsafe_path: Path contains a NUL byte");
  EXPECT_EQ(error_of(storage::file_hash(fs::path(std::string("/tmp/a\0b", 8)))),
            "unsafe_path: Path contains a NUL byte");
}

}  // namespace
