// Generates a synthetic Codex home (session logs of realistic lines, a tenth of them with another
// provider, and a state database of thread rows), then measures in the same run the history preview's wall
// time and peak memory and the wall time of one sha256sum pass over the same log files.
//
//   history_bench [--size-mib N] [--logs N] [--candidates-percent N] [--rows N] [--tmp DIR] [--keep]
//
// The home is generated below a fresh temporary folder (TMPDIR, else /tmp, or --tmp) and deleted
// afterwards. The preview runs in a child process so that its peak resident size is its own.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "local/history/history.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint64_t size_mib = 1024;
  std::uint64_t logs = 10000;
  std::uint64_t candidates_percent = 10;
  std::uint64_t rows = 100000;
  fs::path tmp;
  bool keep = false;  // leave the generated home in place (for profiling) and print its path
};

bool parse_number(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return false;
  out = v;
  return true;
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--keep") {
      o.keep = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    bool ok = true;
    if (key == "--size-mib") ok = parse_number(value, o.size_mib);
    else if (key == "--logs") ok = parse_number(value, o.logs);
    else if (key == "--candidates-percent") ok = parse_number(value, o.candidates_percent);
    else if (key == "--rows") ok = parse_number(value, o.rows);
    else if (key == "--tmp") o.tmp = value;
    else return false;
    if (!ok) return false;
  }
  return o.logs > 0 && o.size_mib > 0 && o.candidates_percent <= 100;
}

// A temporary folder removed with everything in it.
struct Scratch {
  fs::path path;
  bool keep = false;
  explicit Scratch(const fs::path& parent) {
    std::string pattern = (parent / "zeptu-history-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Scratch() {
    if (keep) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Text pieces of the kinds a session log carries: prose, code with escaped quotes and new lines, accented
// and CJK letters, terminal escapes.
const char* kPieces[] = {
    "The function reads the configuration and returns early when the file is missing. ",
    "for (int i = 0; i < n; ++i) {\\n  total += values[i];\\n}\\n",
    "Ran `cargo test` \\u2014 all 214 tests passed in 3.2s.\\n",
    "R\u00e9sum\u00e9 of the change: \u4fee\u590d\u4e86\u8def\u5f84\u89e3\u6790\u7684\u95ee\u9898\u3002 ",
    "\\u001b[32mok\\u001b[0m src/lib.rs \\\"quoted\\\" path\\t",
    "diff --git a/src/main.rs b/src/main.rs\\n@@ -1,4 +1,6 @@\\n-use std::io;\\n+use std::io::{self, Read};\\n",
};

class TextSource {
 public:
  explicit TextSource(std::uint64_t seed) : rng_(seed) {}
  std::string text(std::size_t target) {
    std::string out;
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
    while (out.size() < target) out += kPieces[pick(rng_)];
    return out;
  }
  std::size_t between(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }

 private:
  std::mt19937_64 rng_;
};

std::string session_id(std::uint64_t i) { return fmt::format("0196a0c2-{:04x}-7000-8000-{:012x}", i % 0x10000, i); }

std::string meta_line(std::uint64_t i, bool candidate, TextSource& src) {
  return fmt::format(
      R"({{"timestamp":"2025-05-01T10:00:00.000Z","type":"session_meta","payload":{{"id":"{}","timestamp":"2025-05-01T10:00:00.000Z","cwd":"/home/user/project-{}","originator":"codex_cli_rs","cli_version":"0.20.0","instructions":"{}","model_provider":"{}"}}}})",
      session_id(i), i % 97, src.text(2000), candidate ? "zeptu" : "openai");
}

std::string item_line(TextSource& src, std::size_t size) {
  switch (src.between(0, 2)) {
    case 0:
      return fmt::format(
          R"({{"timestamp":"2025-05-01T10:00:01.000Z","type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}}}})",
          src.text(size));
    case 1:
      return fmt::format(
          R"({{"timestamp":"2025-05-01T10:00:02.000Z","type":"response_item","payload":{{"type":"function_call_output","call_id":"call_{}","output":"{}"}}}})",
          src.between(1000, 9999), src.text(size));
    default:
      return fmt::format(
          R"({{"timestamp":"2025-05-01T10:00:03.000Z","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"output_tokens":{}}}}},"text":"{}"}}}})",
          src.between(1, 100000), src.between(1, 9000), src.text(size / 4));
  }
}

struct Generated {
  std::vector<fs::path> logs;
  std::uint64_t bytes = 0;
  std::uint64_t candidates = 0;
};

Generated generate_logs(const fs::path& home, const Options& o) {
  Generated g;
  TextSource src(42);
  const std::uint64_t total = o.size_mib * 1024 * 1024;
  const std::uint64_t per_log = total / o.logs;
  const std::uint64_t every = o.candidates_percent == 0 ? 0 : 100 / o.candidates_percent;
  std::string buffer;
  for (std::uint64_t i = 0; i < o.logs; ++i) {
    bool candidate = every != 0 && i % every == 0;
    fs::path dir = home / "sessions" / "2025" / fmt::format("{:02d}", 1 + i % 12) / fmt::format("{:02d}", 1 + i % 28);
    fs::create_directories(dir);
    fs::path file = dir / fmt::format("rollout-2025-05-01T10-00-00-{}.jsonl", session_id(i));
    // Sizes spread from half to one and a half times the mean, every hundredth log with one long line.
    std::uint64_t target = per_log / 2 + src.between(0, per_log);
    buffer.clear();
    buffer += meta_line(i, candidate, src);
    buffer += '\n';
    if (i % 100 == 7) buffer += item_line(src, 256 * 1024) + "\n";
    while (buffer.size() < target) {
      buffer += item_line(src, src.between(200, 8000));
      buffer += '\n';
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
    g.logs.push_back(file);
    g.bytes += buffer.size();
    g.candidates += candidate ? 1 : 0;
  }
  return g;
}

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "";
    sqlite3_free(message);
    throw std::runtime_error("sqlite: " + text);
  }
}

void generate_database(const fs::path& home, const Options& o) {
  sqlite3* db = nullptr;
  if (sqlite3_open((home / "state_5.sqlite").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db,
       "CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, created_at INTEGER NOT NULL, "
       "model_provider TEXT, title TEXT)");
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO threads VALUES (?1, ?2, ?3, ?4, ?5)", -1, &insert, nullptr);
  const std::uint64_t every = o.candidates_percent == 0 ? 0 : 100 / o.candidates_percent;
  for (std::uint64_t i = 0; i < o.rows; ++i) {
    // The first rows belong to the generated logs; the rest to sessions whose logs are gone.
    bool candidate = every != 0 && i % every == 0;
    std::string id = session_id(i < o.logs ? i : 1'000'000 + i);
    std::string path = fmt::format("/home/user/.codex/sessions/rollout-{}.jsonl", id);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, 1746093600 + static_cast<std::int64_t>(i));
    sqlite3_bind_text(insert, 4, candidate ? "zeptu" : "openai", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, "Fix the path parser", -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

// One sha256sum pass over the files, in batches of arguments run one after the other.
double sha256sum_seconds(const std::vector<fs::path>& files) {
  auto start = Clock::now();
  const std::size_t batch = 500;
  for (std::size_t at = 0; at < files.size(); at += batch) {
    common::ProcessRequest request;
    request.program = "/usr/bin/sha256sum";
    for (std::size_t k = at; k < std::min(files.size(), at + batch); ++k) request.args.push_back(files[k].string());
    request.deadline = std::chrono::minutes(30);
    request.max_stdout = 4 * 1024 * 1024;
    auto outcome = common::run_process(request);
    if (!outcome || !outcome->exited || outcome->exit_code != 0)
      throw std::runtime_error("sha256sum failed: " + (outcome ? outcome->err : outcome.error()));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct PreviewRun {
  double seconds = 0;
  double peak_mib = 0;
  std::string summary;
};

// The preview in a child process: its wall time, its own peak resident size and its statistics.
PreviewRun preview_in_child(const fs::path& home) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    auto start = Clock::now();
    auto answer = history::preview(common::Json{{"home", home.string()}});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    common::Json report = {{"seconds", seconds}};
    if (answer) {
      report["stats"] = (*answer)["stats"];
      report["changes"] = (*answer)["changes"].size();
      report["warnings"] = (*answer)["warnings"];
    } else {
      report["error"] = answer.error();
    }
    std::string text = common::to_compact_lossy(report);
    ssize_t ignored = ::write(fds[1], text.data(), text.size());
    (void)ignored;
    ::_exit(answer ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  auto report = common::parse_json(text);
  if (!report || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("preview failed: " + text);
  PreviewRun run;
  run.seconds = (*report)["seconds"].get<double>();
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.summary = common::to_compact_lossy((*report)["stats"]) + ", " +
                std::to_string((*report)["changes"].get<std::size_t>()) + " changes, warnings " +
                common::to_compact_lossy((*report)["warnings"]);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: history_bench [--size-mib N] [--logs N] [--candidates-percent N] [--rows N] [--tmp DIR] [--keep]\n");
    return 2;
  }
  try {
    fs::path parent = !o.tmp.empty() ? o.tmp : fs::temp_directory_path();
    Scratch scratch(parent);
    scratch.keep = o.keep;
    if (o.keep) std::printf("home kept at %s\n", (scratch.path / "codex").c_str());
    fs::path home = scratch.path / "codex";
    auto gen_start = Clock::now();
    Generated g = generate_logs(home, o);
    generate_database(home, o);
    double gen_seconds = std::chrono::duration<double>(Clock::now() - gen_start).count();
    std::printf("generated %llu logs, %.1f MiB, %llu candidate logs, %llu thread rows in %.1f s\n",
                static_cast<unsigned long long>(g.logs.size()), static_cast<double>(g.bytes) / (1 << 20),
                static_cast<unsigned long long>(g.candidates), static_cast<unsigned long long>(o.rows), gen_seconds);

    double sha = sha256sum_seconds(g.logs);
    PreviewRun run = preview_in_child(home);
    std::printf("preview:   %.3f s wall, peak RSS %.1f MiB\n", run.seconds, run.peak_mib);
    std::printf("sha256sum: %.3f s wall (one pass, single-threaded)\n", sha);
    std::printf("ratio preview/sha256sum: %.3f\n", run.seconds / sha);
    std::printf("plan: %s\n", run.summary.c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "history_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
