#pragma once
// A small Codex home for the end-to-end suites: session logs (LF and CR LF lines, a last line without a
// line feed, a log larger than any copy buffer, an archived log, a log with nothing to change) and a
// state database (in WAL mode unless asked otherwise) with both thread tables; and readers that tell its state (file hashes,
// session records, database rows).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/json.hpp"
#include "local/storage/atomic.hpp"
#include "local/storage/paths.hpp"
#include "support/check.hpp"
#include "support/temp_dir.hpp"

namespace crash_support {

namespace fs = std::filesystem;
using common::Json;

inline std::string meta(const std::string& id, const std::string& provider) {
  return Json{{"type", "session_meta"}, {"payload", {{"id", id}, {"model_provider", provider}, {"cwd", "/w"}}}}.dump();
}

// Schema and every row of the database, in a fixed order; "integrity: …" first when it is not ok.
inline std::string dump(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  std::string out;
  auto query = [&](const char* text) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, text, -1, &st, nullptr) != SQLITE_OK) {
      out += std::string("error: ") + sqlite3_errmsg(db) + "\n";
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* v = sqlite3_column_text(st, i);
        out += (v ? reinterpret_cast<const char*>(v) : "NULL");
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(st);
  };
  query("PRAGMA integrity_check");
  query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  query("SELECT 'threads', id, model_provider, title FROM threads ORDER BY id");
  query("SELECT 'catalog', id, model_provider FROM local_thread_catalog ORDER BY id");
  sqlite3_close(db);
  return out;
}

class CodexHome {
 public:
  // journal_mode: "WAL", or "DELETE" for a database with a rollback journal.
  explicit CodexHome(const fs::path& root, const std::string& journal_mode = "WAL")
      : root_(root), home_(root / "codex") {
    write("sessions/2026/01/rollout-a.jsonl", meta("s-a", "custom") + "\n" +
                                                  "{\"type\":\"response_item\",\"payload\":{\"text\":\"hi \\u00e9\"}}\n" +
                                                  meta("s-a2", " openai") + "\r\n\n   \n{\"type\":\"event\"}");
    std::string big;
    for (int i = 0; i < 4000; ++i) big += "{\"type\":\"response_item\",\"payload\":{\"n\":" + std::to_string(i) + "}}\n";
    write("sessions/2026/02/rollout-b.jsonl", big + meta("s-b", "zeptu") + "\n" + big + meta("s-b", "zeptu") + "\n");
    write("sessions/2026/03/plain.jsonl", meta("s-o", "openai") + "\n");
    write("archived_sessions/old.jsonl", meta("s-old", "custom") + "\n");
    testing_support::exec_sql(database(),
        "PRAGMA journal_mode=" + journal_mode + ";"
        "CREATE TABLE threads(id TEXT PRIMARY KEY, model_provider TEXT, title TEXT);"
        "INSERT INTO threads VALUES ('s-a','custom','a'),('s-b','zeptu','b'),('s-old','custom','old'),"
        "('s-x','custom','not in a log'),('s-o','openai','o');"
        "CREATE TABLE local_thread_catalog(id TEXT, model_provider TEXT);"
        "INSERT INTO local_thread_catalog VALUES ('s-a','x'),('s-b','openai');");
    user_ = root / "user";
    fs::create_directories(user_);
    platform_ = root / "platform.json";
    std::ofstream(platform_) << Json{{"home", user_.string()}}.dump();
    data_ = root / "data";
  }

  const fs::path& home() const { return home_; }
  const fs::path& data() const { return data_; }
  const fs::path& platform() const { return platform_; }
  fs::path database() const { return home_ / "state_5.sqlite"; }
  std::vector<fs::path> logs() const {
    return {home_ / "archived_sessions/old.jsonl", home_ / "sessions/2026/01/rollout-a.jsonl",
            home_ / "sessions/2026/02/rollout-b.jsonl", home_ / "sessions/2026/03/plain.jsonl"};
  }

  // Content hashes of every regular file of the home but the database's own files and temporary files.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (name.starts_with("state_5.sqlite") || storage::is_temporary_name(name)) continue;
      out[fs::relative(e.path(), home_).string()] = storage::sha(testing_support::read_file(e.path()));
    }
    return out;
  }
  std::string rows() const { return dump(database()); }

  // Backup identifiers found in the data directory.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ / "native-backups", ec)) out.push_back(e.path().filename());
    return out;
  }
  Json manifest(const std::string& backup_id) const {
    return Json::parse(testing_support::read_file(data_ / "native-backups" / backup_id / "manifest.json"));
  }

 private:
  void write(const std::string& relative, const std::string& bytes) {
    fs::create_directories((home_ / relative).parent_path());
    std::ofstream(home_ / relative, std::ios::binary) << bytes;
  }
  fs::path root_, home_, user_, platform_, data_;
};

}  // namespace crash_support
