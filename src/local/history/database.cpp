#include "local/history/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/path.hpp"
#include "local/error.hpp"
#include "local/history/history.hpp"
#include "local/storage/paths.hpp"

namespace history {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// The provider condition shared with the apply's UPDATE.
constexpr const char* kProviderCondition =
    "model_provider IS NOT NULL AND TRIM(model_provider) != '' AND model_provider != ?1";

std::string schema_error(sqlite3* db) { return local::error("unsupported_schema", sqlite3_errmsg(db)); }

common::Result<Stmt> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return common::fail(schema_error(db));
  }
  return Stmt(raw);
}

common::Result<void> bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
  if (sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return common::fail(schema_error(db));
  return {};
}

// Runs a prepared COUNT(*) statement and reads its single value, then resets it for the next binding.
common::Result<std::int64_t> step_count(sqlite3* db, sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) {
    std::string text = rc == SQLITE_DONE ? "Query returned no rows" : sqlite3_errmsg(db);
    sqlite3_reset(stmt);
    return common::fail(local::error("unsupported_schema", text));
  }
  std::int64_t value = sqlite3_column_int64(stmt, 0);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return value;
}

common::Result<bool> table_present(sqlite3* db, sqlite3_stmt* lookup, const char* table) {
  ZEPTU_TRY(bind_text(db, lookup, 1, table));
  ZEPTU_ASSIGN_OR_RETURN(const std::int64_t count, step_count(db, lookup));
  return count != 0;
}

common::Result<void> check_columns(sqlite3* db, const char* table) {
  ZEPTU_ASSIGN_OR_RETURN(const Stmt info, prepare(db, fmt::format("PRAGMA table_info(\"{}\")", table)));
  bool has_id = false, has_provider = false;
  for (;;) {
    int rc = sqlite3_step(info.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return common::fail(schema_error(db));
    const unsigned char* name = sqlite3_column_text(info.get(), 1);
    if (name == nullptr) continue;
    std::string_view text(reinterpret_cast<const char*>(name),
                          static_cast<std::size_t>(sqlite3_column_bytes(info.get(), 1)));
    has_id = has_id || text == "id";
    has_provider = has_provider || text == "model_provider";
  }
  if (!has_id || !has_provider)
    return common::fail(fmt::format("unsupported_schema: {} has no supported id/model_provider columns", table));
  return {};
}

common::Result<std::int64_t> checked(common::Result<std::int64_t> count) {
  if (count && *count < 0) return common::fail("unsupported_schema: SQLite returned a negative count");
  return count;
}

// Sum over ids of the rows of one table that the apply's UPDATE would change.
common::Result<std::uint64_t> count_table(sqlite3* db, const char* table, const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  const bool texts_without_nul =
      std::none_of(ids.begin(), ids.end(), [](const std::string& id) { return id.find('\0') != std::string::npos; });
  if (ids.size() > 1 && texts_without_nul) {
    // All ids in one statement: SQLite looks each up through an index on id where there is one, and
    // scans the table once where there is none; a statement per id costs its own round each (ten
    // thousand candidates took most of a large preview's database time). The candidate ids are distinct,
    // so this is the same sum. Ids are counted one by one, bound as they are, when one holds a NUL byte.
    auto all = prepare(db, fmt::format("SELECT COUNT(*) FROM \"{}\" WHERE id IN (SELECT value FROM json_each(?2)) AND {}",
                                       table, kProviderCondition));
    if (all) {
      common::Json list = ids;
      ZEPTU_TRY(bind_text(db, all->get(), 1, kProvider));
      ZEPTU_TRY(bind_text(db, all->get(), 2, common::to_compact_lossy(list)));
      ZEPTU_ASSIGN_OR_RETURN(const std::int64_t count, checked(step_count(db, all->get())));
      return static_cast<std::uint64_t>(count);
    }
    // No JSON functions in this SQLite: fall back to one count per id.
  }

  ZEPTU_ASSIGN_OR_RETURN(
      const Stmt stmt,
      prepare(db, fmt::format("SELECT COUNT(*) FROM \"{}\" WHERE id = ?2 AND {}", table, kProviderCondition)));
  std::uint64_t sum = 0;
  for (const std::string& id : ids) {
    ZEPTU_TRY(bind_text(db, stmt.get(), 1, kProvider));
    ZEPTU_TRY(bind_text(db, stmt.get(), 2, id));
    ZEPTU_ASSIGN_OR_RETURN(const std::int64_t count, checked(step_count(db, stmt.get())));
    sum += static_cast<std::uint64_t>(count);
  }
  return sum;
}

}  // namespace

common::Result<RowCount> count_provider_rows(const fs::path& database, const std::vector<std::string>& ids) {
  auto text = common::path_text(database);
  if (!text) return common::fail("invalid_database: Database path is not valid UTF-8 text");
  ZEPTU_TRY(storage::check_database_companions(database));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(text->c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return common::fail(local::error("invalid_database", message));
  }
  if (sqlite3_busy_timeout(db.get(), 1000) != SQLITE_OK)
    return common::fail(local::error("db_busy", sqlite3_errmsg(db.get())));

  ZEPTU_ASSIGN_OR_RETURN(
      const Stmt lookup,
      prepare(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1"));
  RowCount out;
  bool found = false;
  for (const char* table : kThreadTables) {
    ZEPTU_ASSIGN_OR_RETURN(const bool present, table_present(db.get(), lookup.get(), table));
    if (!present) continue;
    found = true;
    ZEPTU_TRY(check_columns(db.get(), table));
    ZEPTU_ASSIGN_OR_RETURN(const std::uint64_t sum, count_table(db.get(), table, ids));
    if (sum > 0) {
      out.tables.emplace_back(table);
      out.rows += sum;
    }
  }
  if (!found) return common::fail("unsupported_schema: Codex state database has no supported thread table");
  return out;
}

common::Result<std::optional<storage::DbEdit>> database_plan(const fs::path& database,
                                                             const std::vector<std::string>& ids) {
  ZEPTU_ASSIGN_OR_RETURN(std::string before, storage::db_hash(database));
  ZEPTU_ASSIGN_OR_RETURN(RowCount counted, count_provider_rows(database, ids));
  ZEPTU_ASSIGN_OR_RETURN(const std::string after, storage::db_hash(database));
  if (after != before) return common::fail("plan_stale: Database changed during scan");
  if (counted.rows == 0) return std::optional<storage::DbEdit>();
  storage::DbEdit edit;
  edit.path = database;
  edit.hash_before = std::move(before);
  edit.tables = std::move(counted.tables);
  edit.ids = ids;
  edit.expected_rows = counted.rows;
  return std::optional<storage::DbEdit>(std::move(edit));
}

}  // namespace history
