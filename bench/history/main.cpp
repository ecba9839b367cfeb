// The history migration at scale, each figure measured against its peer in the same run:
//   - the preview of a generated Codex home (session logs of realistic lines, some of them with another
//     provider, and a state database of thread rows) against
//     `find <home>/sessions -name '*.jsonl' -print0 | xargs -0 -P<cores> sha256sum` over the same logs,
//     with the preview's peak resident size and the share of its wall time spent in the running-process
//     guard;
//   - the apply of that plan, and the restore of its backup, each against a durable copy of the same
//     changed files (each copied, then fdatasync'ed) made right before it.
// Three homes are generated one after the other (each deleted after use): 10,000 logs with 1,000 changed,
// 10,000 logs with 2,000 changed, 100,000 logs with 10,000 changed, all of --size-mib in total.
//
//   history_bench [--size-mib N] [--rows N] [--pairs N] [--only 10k|2k|100k] [--tmp DIR] [--keep]
//
// Each measured pair runs --pairs times (5 by default), peer and subject back to back; each ratio printed
// is the median of the ratios of the pairs, each from one run, beside the median times and every pair.
// The preview runs in a new process (this program with --preview-child) so that its peak resident size
// is its own.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "local/history/collect.hpp"
#include "local/history/history.hpp"
#include "local/storage/apply.hpp"
#include "local/storage/guard.hpp"
#include "local/storage/restore.hpp"
#include "platform/paths.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::child_report;
using bench_support::Clock;
using bench_support::median;
using bench_support::peak_kib;
using bench_support::seconds_since;


struct Options {
  std::uint64_t size_mib = 1024;
  std::uint64_t rows = 100000;
  std::uint64_t pairs = 5;
  std::string only;
  fs::path tmp;
  bool keep = false;  // leave the generated homes in place (for profiling) and print their paths
};

bool parse_options(int argc, char** argv, Options& o) {
  using bench_support::parse_number;
  const bool read = bench_support::read_options(argc, argv, o.keep, [&](std::string_view key, const char* value) {
    if (key == "--size-mib") return parse_number(value, o.size_mib);
    if (key == "--rows") return parse_number(value, o.rows);
    if (key == "--pairs") return parse_number(value, o.pairs);
    if (key == "--only") o.only = value;
    else if (key == "--tmp") o.tmp = value;
    else return false;
    return true;
  });
  return read && o.size_mib > 0 && o.pairs > 0;
}

using bench_support::Scratch;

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

// The home's shape: how many logs of how many bytes in total, how many of them with another provider.
struct Shape {
  std::uint64_t logs;
  std::uint64_t changed;
  std::uint64_t size_mib;
  std::uint64_t rows;
};

// Exactly shape.changed of the indices below shape.logs, spread evenly; indices at or past the logs (rows
// of sessions whose logs are gone) follow the same spacing.
bool is_candidate(const Shape& shape, std::uint64_t i) {
  return (i + 1) * shape.changed / shape.logs != i * shape.changed / shape.logs;
}

Generated generate_logs(const fs::path& home, const Shape& o) {
  Generated g;
  TextSource src(42);
  const std::uint64_t total = o.size_mib * 1024 * 1024;
  // Every hundredth log carries one long line on top of its share.
  const std::uint64_t long_lines = (o.logs + 92) / 100 * (256 * 1024);
  const std::uint64_t per_log = (total > long_lines ? total - long_lines : total) / o.logs;
  std::string buffer;
  for (std::uint64_t i = 0; i < o.logs; ++i) {
    bool candidate = is_candidate(o, i);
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
      // The last line no longer than what the log still lacks, so that the home keeps its total size.
      const std::size_t lacking = static_cast<std::size_t>(target - buffer.size());
      buffer += item_line(src, std::clamp<std::size_t>(lacking, 50, src.between(200, 8000)));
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

void generate_database(const fs::path& home, const Shape& o) {
  sqlite3* db = nullptr;
  if (sqlite3_open((home / "state_5.sqlite").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db,
       "CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, created_at INTEGER NOT NULL, "
       "model_provider TEXT, title TEXT)");
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO threads VALUES (?1, ?2, ?3, ?4, ?5)", -1, &insert, nullptr);
  for (std::uint64_t i = 0; i < o.rows; ++i) {
    // The first rows belong to the generated logs; the rest to sessions whose logs are gone.
    bool candidate = is_candidate(o, i);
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

// The peer of the preview: the parallel sha256sum of the issue, over the same logs.
double sha256sum_seconds(const fs::path& home) {
  const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  common::ProcessRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", fmt::format("find '{}' -name '*.jsonl' -print0 | xargs -0 -P{} sha256sum > /dev/null",
                                    (home / "sessions").string(), cores)};
  request.deadline = std::chrono::minutes(30);
  auto start = Clock::now();
  auto outcome = common::run_process(request);
  double seconds = seconds_since(start);
  if (!outcome || !outcome->exited || outcome->exit_code != 0)
    throw std::runtime_error("sha256sum failed: " + (outcome ? outcome->err : outcome.error()));
  return seconds;
}

struct PreviewRun {
  double seconds = 0;
  double guard_seconds = 0;
  double peak_mib = 0;
  std::string summary;
};

// The preview of `home` as the whole work of this process (run by preview_in_child): prints its wall time,
// its peak resident size and its statistics as JSON; then, apart from that peak, the time of one guard
// run over the same targets as the preview's. The exit status is 0 when both succeeded.
int preview_child(const fs::path& home, const fs::path& user) {
  platform::install_paths(platform::Paths::for_home(user, std::nullopt));
  auto start = Clock::now();
  auto answer = history::preview(common::Json{{"home", home.string()}});
  double seconds = seconds_since(start);
  common::Json report = {{"seconds", seconds}, {"peakKib", peak_kib()}};
  if (answer) {
    report["stats"] = (*answer)["stats"];
    report["changes"] = (*answer)["changes"].size();
    report["warnings"] = (*answer)["warnings"];
    auto logs = history::collect_session_logs(home, true);
    auto databases = history::collect_state_databases(home);
    if (logs && databases) {
      std::vector<std::string> targets;
      for (const fs::path& database : *databases) targets.push_back(database.native());
      targets.insert(targets.end(), logs->logs.begin(), logs->logs.end());
      auto guard_start = Clock::now();
      auto guarded = storage::guard_process_native(home, targets, storage::guard_tools());
      report["guardSeconds"] = seconds_since(guard_start);
      if (!guarded) report["error"] = guarded.error();
    }
  } else {
    report["error"] = answer.error();
  }
  std::string text = common::to_compact_lossy(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return answer && !report.contains("error") ? 0 : 1;
}

// The preview in a new process image (this program again), so that its peak resident size counts only
// what the preview itself touched, not the generator's memory a forked child would share.
PreviewRun preview_in_child(const fs::path& home, const fs::path& user) {
  const auto report = child_report({"history_bench", "--preview-child", home.string(), user.string()});
  PreviewRun run;
  run.seconds = report["seconds"].get<double>();
  run.guard_seconds = report["guardSeconds"].get<double>();
  run.peak_mib = report["peakKib"].get<double>() / 1024.0;
  run.summary = common::to_compact_lossy(report["stats"]) + ", " +
                std::to_string(report["changes"].get<std::size_t>()) + " changes";
  return run;
}

// The peer of the apply: each file copied to a new file in `into`, then fdatasync'ed, one after the other.
double durable_copy_seconds(const std::vector<fs::path>& files, const fs::path& into) {
  fs::create_directories(into);
  std::vector<char> buffer(128 * 1024);
  auto start = Clock::now();
  std::size_t n = 0;
  for (const fs::path& file : files) {
    common::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    fs::path copy = into / fmt::format("copy-{}", n++);
    common::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!in || !out) throw std::runtime_error("copy: cannot open " + file.string());
    for (;;) {
      ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
      if (got < 0) throw std::runtime_error("copy: read failed");
      if (got == 0) break;
      for (ssize_t done = 0; done < got;) {
        ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
        if (put < 0) throw std::runtime_error("copy: write failed");
        done += put;
      }
    }
    if (::fdatasync(out.get()) != 0) throw std::runtime_error("copy: fdatasync failed");
  }
  double seconds = seconds_since(start);
  fs::remove_all(into);
  return seconds;
}

struct ApplyRun {
  double seconds = 0;
  double peer_seconds = 0;
  double restore_seconds = 0;
  double restore_peer_seconds = 0;
  std::size_t files = 0;
};

// Preview (not timed), the durable copy of the plan's changed files, then the apply; then a durable copy
// of the same files again and the restore of the apply's backup, which brings the home back for the next
// pair. Each subject's peer runs right before it, so that each ratio is of one run.
ApplyRun apply_pair(const fs::path& home, const fs::path& data, const fs::path& scratch) {
  auto answer = history::preview(common::Json{{"home", home.string()}});
  if (!answer) throw std::runtime_error("preview failed: " + answer.error());
  std::vector<fs::path> files;
  for (const auto& change : (*answer)["changes"])
    if (change["kind"] == "update") files.push_back(change["path"].get<std::string>());
  ApplyRun run;
  run.files = files.size();
  run.peer_seconds = durable_copy_seconds(files, scratch / "copies");
  auto start = Clock::now();
  auto applied = storage::apply_plan((*answer)["planId"].get<std::string>(), data);
  run.seconds = seconds_since(start);
  if (!applied) throw std::runtime_error("apply failed: " + applied.error());
  run.restore_peer_seconds = durable_copy_seconds(files, scratch / "copies");
  start = Clock::now();
  auto restored = storage::restore_backup((*applied)["backupId"].get<std::string>(), data);
  run.restore_seconds = seconds_since(start);
  if (!restored) throw std::runtime_error("restore failed: " + restored.error());
  fs::remove_all(data / "native-backups");
  return run;
}

// The median of the ratios of the pairs, each of one run, and the pairs themselves.
void print_ratio(const char* label, const char* what, std::size_t files, const std::vector<double>& subject,
                 const std::vector<double>& peer) {
  std::vector<double> ratios;
  for (std::size_t k = 0; k < subject.size(); ++k) ratios.push_back(subject[k] / peer[k]);
  std::printf("[%s] %s of %zu changed files %.3f s vs durable copy %.3f s: %.2f x median ratio (pairs: ", label,
              what, files, median(subject), median(peer), median(ratios));
  for (std::size_t k = 0; k < subject.size(); ++k) std::printf("%s%.3f/%.3f", k ? ", " : "", subject[k], peer[k]);
  std::printf(")\n");
}

void run_home(const Options& o, const Shape& shape, bool preview_row, const char* label, const fs::path& user) {
  Scratch scratch(!o.tmp.empty() ? o.tmp : fs::temp_directory_path(), "zeptu-history-bench", o.keep);
  const fs::path home = scratch.path / "codex";
  auto gen_start = Clock::now();
  Generated g = generate_logs(home, shape);
  generate_database(home, shape);
  std::printf("[%s] generated %llu logs, %.1f MiB, %llu with another provider, %llu thread rows in %.1f s\n", label,
              static_cast<unsigned long long>(g.logs.size()), static_cast<double>(g.bytes) / (1 << 20),
              static_cast<unsigned long long>(g.candidates), static_cast<unsigned long long>(shape.rows),
              seconds_since(gen_start));
  std::fflush(stdout);

  if (preview_row) {
    std::vector<double> sha, preview, guard, peak;
    std::string summary;
    for (std::uint64_t k = 0; k < o.pairs; ++k) {
      sha.push_back(sha256sum_seconds(home));
      PreviewRun run = preview_in_child(home, user);
      preview.push_back(run.seconds);
      guard.push_back(run.guard_seconds);
      peak.push_back(run.peak_mib);
      summary = run.summary;
    }
    const double p = median(preview), s = median(sha), gd = median(guard);
    std::vector<double> ratios;
    for (std::size_t k = 0; k < sha.size(); ++k) ratios.push_back(preview[k] / sha[k]);
    std::printf("[%s] preview %.3f s vs parallel sha256sum %.3f s: %.2f x median ratio (pairs: ", label, p, s,
                median(ratios));
    for (std::size_t k = 0; k < sha.size(); ++k) std::printf("%s%.3f/%.3f", k ? ", " : "", preview[k], sha[k]);
    std::printf(")\n");
    std::printf("[%s] preview peak RSS %.1f MiB (max of %zu runs)\n", label, *std::max_element(peak.begin(), peak.end()),
                peak.size());
    std::printf("[%s] guard %.3f s alone: %.1f %% of the preview's wall time\n", label, gd, 100.0 * gd / p);
    std::printf("[%s] plan: %s\n", label, summary.c_str());
    std::fflush(stdout);
  }

  const fs::path data = scratch.path / "data";
  std::vector<double> apply, copy, restore, restore_copy;
  std::size_t files = 0;
  for (std::uint64_t k = 0; k < o.pairs; ++k) {
    ApplyRun run = apply_pair(home, data, scratch.path);
    apply.push_back(run.seconds);
    copy.push_back(run.peer_seconds);
    restore.push_back(run.restore_seconds);
    restore_copy.push_back(run.restore_peer_seconds);
    files = run.files;
  }
  print_ratio(label, "apply", files, apply, copy);
  print_ratio(label, "restore", files, restore, restore_copy);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--preview-child") return preview_child(argv[2], argv[3]);
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr, "usage: history_bench [--size-mib N] [--rows N] [--pairs N] [--only 10k|2k|100k] [--tmp DIR] [--keep]\n");
    return 2;
  }
  try {
    // A user home of its own, so that the generated home is never the default Codex home.
    Scratch user(!o.tmp.empty() ? o.tmp : fs::temp_directory_path(), "zeptu-history-bench", false);
    platform::install_paths(platform::Paths::for_home(user.path, std::nullopt));
    if (o.only.empty() || o.only == "10k") run_home(o, {10000, 1000, o.size_mib, o.rows}, true, "10k logs", user.path);
    if (o.only.empty() || o.only == "2k") run_home(o, {10000, 2000, o.size_mib, o.rows}, false, "2k changed", user.path);
    if (o.only.empty() || o.only == "100k") run_home(o, {100000, 10000, o.size_mib, o.rows}, true, "100k logs", user.path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "history_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
