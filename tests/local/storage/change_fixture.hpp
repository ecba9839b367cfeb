#pragma once
// Shared fixture of the apply and restore suites: a client home and a data directory in a temporary
// folder, plans with whole-file edits, streamed line patches and provider-row database edits registered
// directly, and readers of the results (file bytes, database rows, manifests).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local/error.hpp"
#include "local/storage/apply.hpp"
#include "local/storage/manifest.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/plan.hpp"
#include "local/storage/registry.hpp"
#include "local/storage/restore.hpp"
#include "platform/paths.hpp"
#include "support/check.hpp"
#include "support/temp_dir.hpp"

namespace change_fixture {

namespace fs = std::filesystem;
using common::Json;
using storage::DbEdit;
using storage::FileEdit;
using storage::LinePatch;
using storage::Plan;
using testing_support::error_of;
using testing_support::exec_sql;

// "table:id=provider;…" of both thread tables, ordered, or an error text.
inline std::string rows(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "open failed";
  }
  std::string out;
  for (const char* table : {"threads", "local_thread_catalog"}) {
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("SELECT id, model_provider FROM ") + table + " ORDER BY id";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out += sqlite3_errmsg(db);
      continue;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* provider = sqlite3_column_text(st, 1);
      out += std::string(table) + ":" + reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) + "=" +
             (provider ? reinterpret_cast<const char*>(provider) : "NULL") + ";";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The bytes of a file after the patches (ascending, non-overlapping).
inline std::string patched(const std::string& bytes, const std::vector<LinePatch>& patches) {
  std::string out;
  std::size_t at = 0;
  for (const auto& p : patches) {
    out += bytes.substr(at, p.start - at);
    out += p.replacement;
    at = p.end;
  }
  return out + bytes.substr(at);
}

// A patch replacing the first occurrence of `from` in bytes.
inline LinePatch patch_of(const std::string& bytes, const std::string& from, const std::string& to) {
  const auto at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return LinePatch{to, at, at + from.size()};
}

// Skips a test that steers the apply or the restore through fault points in a build without them.
#ifdef ZEPTU_FAULT_POINTS
#define REQUIRE_FAULT_POINTS() (void)0
inline constexpr bool kFaultPoints = true;
#else
#define REQUIRE_FAULT_POINTS() GTEST_SKIP() << "built without fault points"
inline constexpr bool kFaultPoints = false;
#endif

class ChangeTest : public testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(home);
    platform::install_paths(platform::Paths::for_home(dir.path() / "user", std::nullopt));
    clear();
  }
  void TearDown() override {
    clear();
    storage::install_change_hooks({});
    for (const char* v : {"ZEPTU_FAULT_AT", "ZEPTU_FAULT_FAIL", "ZEPTU_FAULT_PAUSE", "ZEPTU_FAULT_REACHED",
                          "ZEPTU_FAULT_RELEASE"})
      ::unsetenv(v);
  }
  static void clear() {
    if (auto plans = storage::plan_registry().lock()) (*plans)->clear();
    if (auto results = storage::applied_results().lock()) (*results)->clear();
  }
  static bool registered(const std::string& id) {
    auto plans = storage::plan_registry().lock();
    return plans && (*plans)->contains(id);
  }

  fs::path write(const std::string& relative, const std::string& bytes) const {
    return dir.write("home/" + relative, bytes);
  }
  std::string read(const fs::path& path) const { return testing_support::read_file(path); }
  // The content hash of a file (large files are compared by it, so that a failure prints little).
  std::string digest(const fs::path& path) const { return storage::sha(read(path)); }

  // A thread database in WAL mode, as the client keeps it, with rows of both tables.
  fs::path make_db(const std::string& name) const {
    const fs::path file = home / name;
    exec_sql(file,
             "PRAGMA journal_mode=WAL;"
             "CREATE TABLE threads(id TEXT PRIMARY KEY, model_provider TEXT, title TEXT);"
             "CREATE TABLE local_thread_catalog(id TEXT PRIMARY KEY, model_provider TEXT);"
             "INSERT INTO threads VALUES('s1','zeptu','one'),('s2','openai','two'),('s3','other','three');"
             "INSERT INTO local_thread_catalog VALUES('s1','zeptu'),('s3','  ');");
    return file;
  }

  static FileEdit whole_edit(const fs::path& path, const std::optional<std::string>& old, const std::string& next) {
    FileEdit e;
    e.path = path;
    e.content = storage::WholeBytes(next);
    e.hash_before = old ? std::optional<std::string>(storage::sha(*old)) : std::nullopt;
    e.hash_after = storage::sha(next);
    e.before = "before";
    e.after = "after";
    return e;
  }
  static FileEdit patch_edit(const fs::path& path, const std::string& old, std::vector<LinePatch> patches) {
    FileEdit e;
    e.path = path;
    e.hash_before = storage::sha(old);
    e.hash_after = storage::sha(patched(old, patches));
    e.content = std::move(patches);
    e.before = "1 non-OpenAI session_meta records";
    e.after = "openai";
    return e;
  }
  static DbEdit db_edit(const fs::path& path, std::vector<std::string> tables, std::uint64_t rows) {
    auto hash = storage::db_hash(path);
    EXPECT_TRUE(hash) << hash.error();
    return DbEdit{path, hash ? *hash : "", std::move(tables), {"s1", "s3", "missing"}, rows};
  }

  Plan plan(const std::string& kind = "history", std::optional<std::string> agent = "codex-desktop") const {
    Plan p = storage::new_plan(kind, home);
    p.agent_id = std::move(agent);
    p.stats = local::empty_stats();
    return p;
  }
  std::string add(Plan p) {
    std::string id = p.id;
    auto preview = storage::register_plan(std::move(p));
    EXPECT_TRUE(preview) << preview.error();
    return id;
  }
  common::Result<Json> apply(const std::string& id) const { return storage::apply_plan(id, data); }
  common::Result<Json> restore(const std::string& backup_id) const { return storage::restore_backup(backup_id, data); }

  storage::BackupFolder backup(const std::string& id) const {
    auto folder = storage::read_manifest(id, data);
    EXPECT_TRUE(folder) << folder.error();
    return folder ? *folder : storage::BackupFolder{};
  }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "native-backups", ec)) found.push_back(e.path());
    return found;
  }
  // The backup id at the end of an error text "…; backupId=<id>".
  static std::string backup_id_in(const std::string& error) {
    const auto at = error.rfind("backupId=");
    return at == std::string::npos ? "" : error.substr(at + 9);
  }

  // Runs an apply or a restore on its own thread, stopped at a fault point until resume() is called, so
  // that a test can change files in the middle of it.
  class Paused {
   public:
    Paused(ChangeTest& test, std::function<common::Result<Json>()> call, const std::string& point)
        : reached_(test.dir.path() / "reached"), release_(test.dir.path() / "release") {
      fs::remove(reached_);
      fs::remove(release_);
      ::setenv("ZEPTU_FAULT_PAUSE", point.c_str(), 1);
      ::setenv("ZEPTU_FAULT_REACHED", reached_.c_str(), 1);
      ::setenv("ZEPTU_FAULT_RELEASE", release_.c_str(), 1);
      thread_ = std::thread([call = std::move(call), this] { result_ = call(); });
      for (int i = 0; i < 2000 && !fs::exists(reached_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool paused() const { return fs::exists(reached_); }
    common::Result<Json> resume() {
      std::ofstream(release_.string()).put('x');
      thread_.join();
      ::unsetenv("ZEPTU_FAULT_PAUSE");
      return result_;
    }
    ~Paused() {
      if (thread_.joinable()) resume();
    }

   private:
    fs::path reached_, release_;
    std::thread thread_;
    common::Result<Json> result_ = common::fail("not run");
  };

  Paused paused_apply(const std::string& id, const std::string& point) {
    return Paused(*this, [this, id] { return apply(id); }, point);
  }

  testing_support::TempDir dir{"zeptu-change"};
  fs::path home = dir.path() / "home";
  fs::path data = dir.path() / "data";
};

}  // namespace change_fixture
