#pragma once
// Small checks shared by the suites: the error text of a result, and SQL run on a database file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace testing_support {

// The error text of a result, or "ok" when it holds a value: one text to compare in a table of cases.
template <class T>
std::string error_of(const common::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// Opens (or creates) the database file and runs the SQL script in it; a failure fails the test.
inline void exec_sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

}  // namespace testing_support
