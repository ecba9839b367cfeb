// Counting the thread rows of a state database that the migration would change.
#include "local/history/database.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using history_fixture::make_db;
using testing_support::TempDir;

const char* kRows =
    "('a','custom'),('b','OpenAI'),('c',' openai'),('d','openai'),('e',''),('f','  '),('g',NULL),"
    "('h','custom'),('z','custom')";

TEST(HistoryDatabase, CountsRowsOfCandidateIdsWithAnotherProvider) {
  TempDir tmp;
  auto path = tmp.path() / "state_5.sqlite";
  // threads: looked up by its primary key; local_thread_catalog: no index on id, counted in one scan.
  make_db(path, std::string("CREATE TABLE threads(id TEXT PRIMARY KEY, model_provider TEXT, title TEXT);"
                            "CREATE TABLE local_thread_catalog(model_provider TEXT, id TEXT);"
                            "INSERT INTO threads(id, model_provider) VALUES ") +
                    kRows + ";INSERT INTO local_thread_catalog(id, model_provider) VALUES " + kRows + ";");
  std::vector<std::string> ids{"a", "b", "c", "d", "e", "f", "g", "h", "missing"};
  auto counted = history::count_provider_rows(path, ids);
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(counted->tables, (std::vector<std::string>{"threads", "local_thread_catalog"}));
  EXPECT_EQ(counted->rows, 8u);  // a, b, c, h in each table

  // A single id is counted by the per-id statement in both tables.
  auto one = history::count_provider_rows(path, {"a"});
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->rows, 2u);

  // An id holding a NUL byte names no row, not the row of the text before the NUL.
  auto nul = history::count_provider_rows(path, {"a", std::string("b\0", 2)});
  ASSERT_TRUE(nul.has_value()) << nul.error();
  EXPECT_EQ(nul->rows, 2u);

  auto edit = history::database_plan(path, ids);
  ASSERT_TRUE(edit.has_value()) << edit.error();
  ASSERT_TRUE(edit->has_value());
  EXPECT_EQ((*edit)->expected_rows, 8u);
  EXPECT_EQ((*edit)->ids, ids);
  EXPECT_EQ((*edit)->tables.size(), 2u);
  EXPECT_EQ((*edit)->hash_before.size(), 64u);
}

TEST(HistoryDatabase, TablesWithoutMatchingRowsAreLeftOut) {
  TempDir tmp;
  auto path = tmp.path() / "state_1.sqlite";
  make_db(path,
          "CREATE TABLE threads(id TEXT PRIMARY KEY, model_provider TEXT);"
          "INSERT INTO threads VALUES ('a','openai'),('b','custom');"
          "CREATE TABLE local_thread_catalog(id TEXT, model_provider TEXT);"
          "INSERT INTO local_thread_catalog VALUES ('a','custom');");
  auto only_catalog = history::count_provider_rows(path, {"a"});
  ASSERT_TRUE(only_catalog.has_value()) << only_catalog.error();
  EXPECT_EQ(only_catalog->tables, (std::vector<std::string>{"local_thread_catalog"}));

  // No candidate id, or none that matches: no edit, but the schema is still checked.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{}, std::vector<std::string>{"x", "y"}}) {
    auto edit = history::database_plan(path, ids);
    ASSERT_TRUE(edit.has_value()) << edit.error();
    EXPECT_FALSE(edit->has_value());
  }
}

TEST(HistoryDatabase, UnsupportedSchemasFail) {
  struct Case {
    const char* name;
    std::string sql;  // empty: the file is not a database
    std::string error;
  } cases[] = {
      {"no thread table", "CREATE TABLE other(id TEXT, model_provider TEXT);",
       "unsupported_schema: Codex state database has no supported thread table"},
      {"threads without a provider", "CREATE TABLE threads(id TEXT, provider TEXT);",
       "unsupported_schema: threads has no supported id/model_provider columns"},
      {"catalog without an id",
       "CREATE TABLE threads(id TEXT, model_provider TEXT); CREATE TABLE local_thread_catalog(model_provider TEXT);",
       "unsupported_schema: local_thread_catalog has no supported id/model_provider columns"},
      {"a view named threads", "CREATE TABLE t(id, model_provider); CREATE VIEW threads AS SELECT * FROM t;",
       "unsupported_schema: Codex state database has no supported thread table"},
      {"not a database", "", "unsupported_schema: file is not a database"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto path = tmp.path() / "state_5.sqlite";
    if (c.sql.empty()) tmp.write("state_5.sqlite", std::string(4096, 'x'));
    else make_db(path, c.sql);
    // The schema is refused even when no session is a candidate.
    for (const std::vector<std::string>& ids : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
      auto counted = history::database_plan(path, ids);
      ASSERT_FALSE(counted.has_value()) << c.name;
      EXPECT_EQ(counted.error(), c.error) << c.name;
    }
  }
}

TEST(HistoryDatabase, OpenFailuresAndWalDatabases) {
  TempDir tmp;
  auto dir = tmp.path() / "state_dir.sqlite";
  std::filesystem::create_directory(dir);
  auto counted = history::count_provider_rows(dir, {"a"});
  ASSERT_FALSE(counted.has_value());
  EXPECT_TRUE(counted.error().starts_with("unsupported_schema: ") || counted.error().starts_with("invalid_database: "))
      << counted.error();
  auto absent = history::count_provider_rows(tmp.path() / "state_none.sqlite", {"a"});
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().starts_with("invalid_database: ")) << absent.error();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "state_none.sqlite"));

  // A read-only look at a WAL database leaves an empty log behind; that is not a change.
  auto wal = tmp.path() / "state_wal.sqlite";
  make_db(wal,
          "PRAGMA journal_mode=WAL; CREATE TABLE threads(id TEXT PRIMARY KEY, model_provider TEXT);"
          "INSERT INTO threads VALUES ('a','custom');");
  auto edit = history::database_plan(wal, {"a"});
  ASSERT_TRUE(edit.has_value()) << edit.error();
  ASSERT_TRUE(edit->has_value());
  EXPECT_EQ((*edit)->expected_rows, 1u);
}

}  // namespace
