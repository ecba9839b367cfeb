// Writes one large session log with a line to rewrite every so often, registers a plan that patches those
// lines, then measures in the same run the apply (backup copy, verification, streamed patch write), the
// restore, and one content-hash pass over the log, with the process's peak resident size. A streamed
// apply keeps the peak far below the log's size.
//
//   apply_bench [--size-mib N] [--patches N] [--tmp DIR] [--keep]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "local/error.hpp"
#include "local/storage/apply.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/registry.hpp"
#include "local/storage/restore.hpp"
#include "platform/paths.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// On Linux, ru_maxrss is in KiB and is a high-water mark that never falls, so a later reading also
// covers everything the process did earlier.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "apply_bench: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 512, patches = 200;
  fs::path tmp = fs::temp_directory_path();
  bool keep = false;
  // An option that takes a value matches only when another argument follows it, so a trailing
  // "--tmp" ends in the usage text like an unknown option.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--keep") {
      keep = true;
    } else if (i + 1 < argc && arg == "--size-mib") {
      size_mib = std::stoull(argv[++i]);
    } else if (i + 1 < argc && arg == "--patches") {
      patches = std::stoull(argv[++i]);
    } else if (i + 1 < argc && arg == "--tmp") {
      tmp = argv[++i];
    } else {
      return fail("usage: apply_bench [--size-mib N] [--patches N] [--tmp DIR] [--keep]");
    }
  }
  std::string pattern = (tmp / "zeptu-apply-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so pattern holds the real folder name from
  // here on and must stay writable.
  if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot create a temporary folder");
  const fs::path root = fs::canonical(pattern), home = root / "home", data = root / "data";
  fs::create_directories(home / "sessions");
  // The user home is placed inside the scratch folder, and the paths are installed before the
  // first storage call.
  platform::install_paths(platform::Paths::for_home(root / "user", std::nullopt));

  // The log: filler lines, with a provider line to rewrite at even intervals.
  const fs::path log = home / "sessions" / "rollout.jsonl";
  const std::string filler = "{\"type\":\"response_item\",\"payload\":{\"text\":\"" + std::string(180, 'x') + "\"}}\n";
  const std::string line = "{\"type\":\"session_meta\",\"payload\":{\"id\":\"s\",\"model_provider\":\"zeptu\"}}\n";
  // One byte longer than the line it replaces (71 against 70), so the patched log grows and the
  // apply cannot simply overwrite in place.
  const std::string replacement = "{\"payload\":{\"id\":\"s\",\"model_provider\":\"openai\"},\"type\":\"session_meta\"}\n";
  const std::uint64_t total = size_mib << 20;
  // With the defaults this is 536870912 / 200 = 2684354 bytes between patched lines. The inner max
  // keeps --patches 0 from dividing by zero, and the outer one leaves room for at least one filler
  // line between two patches.
  const std::uint64_t every = std::max<std::uint64_t>(total / std::max<std::uint64_t>(patches, 1), line.size() + filler.size());
  storage::LinePatches list;
  common::Sha256 before, after;
  {
    // The stream lives in its own block so that it is flushed and closed before the size and hash
    // of the file are read.
    std::ofstream out(log, std::ios::binary);
    // Starting half an interval in centres the patches: the first falls near byte 1342177 and the
    // 200th near 535528623, still inside the default log.
    std::uint64_t written = 0, next = every / 2;
    std::string block;
    while (written < total) {
      const bool patch = written >= next && list.size() < patches;
      const std::string& bytes = patch ? line : filler;
      if (patch) {
        // Offsets count bytes of the unpatched log, with the end one past the line's newline, and
        // the list grows in ascending order.
        list.push_back({replacement, written, written + line.size()});
        next += every;
      }
      out << bytes;
      // Both hashes are fed line by line as the log is written, so neither version is ever held
      // whole in memory.
      before.update(bytes);
      after.update(patch ? replacement : bytes);
      written += bytes.size();
    }
  }
  const std::string before_hash = before.final_hex(), after_hash = after.final_hex();
  const std::uintmax_t bytes = fs::file_size(log);
  // Read after generation and before any storage work, as the baseline for the final figure.
  const long peak_before = peak_kib();

  auto hash_start = Clock::now();
  auto hashed = storage::file_hash(log);
  const double hash_time = seconds_since(hash_start);
  // Shows that the bytes on disk are the ones generated before the plan relies on their hash.
  if (!hashed || *hashed != before_hash) return fail("hash pass failed");

  storage::Plan plan = storage::new_plan("history", home);
  plan.agent_id = "codex-desktop";
  plan.stats = local::empty_stats();
  storage::FileEdit edit;
  edit.path = log;
  edit.hash_before = before_hash;
  edit.hash_after = after_hash;
  // Taken now because the list is moved into the edit on the next line.
  const std::size_t patch_count = list.size();
  edit.content = std::move(list);
  plan.file_edits.push_back(std::move(edit));
  // Copied out because the plan is moved into the registry, and the apply finds it by this id.
  const std::string id = plan.id;
  if (auto ok = storage::register_plan(std::move(plan)); !ok) return fail(ok.error());

  auto apply_start = Clock::now();
  auto applied = storage::apply_plan(id, data);
  const double apply_time = seconds_since(apply_start);
  if (!applied) return fail(applied.error());

  auto restore_start = Clock::now();
  auto restored = storage::restore_backup((*applied)["backupId"].get<std::string>(), data);
  const double restore_time = seconds_since(restore_start);
  if (!restored) return fail(restored.error());
  // This check runs after the restore's clock has stopped, so its hash pass is not in the printed
  // time.
  if (storage::file_hash(log).value() != before_hash) return fail("restore did not bring the log back");

  // All rates divide the unpatched log's size by the time, however many passes the step makes: 512
  // MiB in 2 s prints 256.0 MiB/s.
  const double mib = static_cast<double>(bytes) / (1 << 20);
  fmt::print("log {:.0f} MiB, {} patched lines\n", mib, patch_count);
  fmt::print("hash pass  {:7.3f} s  {:8.1f} MiB/s\n", hash_time, mib / hash_time);
  fmt::print("apply      {:7.3f} s  {:8.1f} MiB/s of log (backup copy, 4 hash passes, patched write)\n", apply_time,
             mib / apply_time);
  fmt::print("restore    {:7.3f} s  {:8.1f} MiB/s of log (3 hash passes, streamed copy)\n", restore_time,
             mib / restore_time);
  fmt::print("peak resident size {} KiB before the apply, {} KiB after the restore\n", peak_before, peak_kib());
  if (!keep) fs::remove_all(root);
  return 0;
}
