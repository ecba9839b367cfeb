#pragma once
// Small helpers of the history suites: SQLite state databases built from SQL text.
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace history_fixture {

// Creates (or opens) the database and runs the SQL script in it.
inline void make_db(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot create " + path.string());
  }
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + text);
}

}  // namespace history_fixture
