// Harness profile patches come through a 4 MiB bounded read: these are the costs of the connection's
// edit and of the restore merge at that size.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "local/dsh_config/restore.hpp"
#include "local/dsh_config/route.hpp"

namespace {

// Patch items with notes of a few hundred bytes each, up to 4 MiB, the route item in the middle.
std::string big_patch() {
  const std::string note(300, 'n');
  std::string text;
  for (int i = 0; text.size() < 4u * 1024 * 1024 - 1000; ++i) {
    if (i == 4000) text += "- id: llm-pi-ai\n  config:\n    timeout: 5\n";
    text += fmt::format("- id: item-{}\n  note: {}\n  config:\n    providers:\n      p: {{api: x, models: [a, b]}}\n", i, note);
  }
  return text;
}

std::string connected(const std::string& text) {
  auto profile = dsh_config::Profile::parse(text);
  auto route = dsh_config::update_provider(std::nullopt, {{"model", "deepseek-chat"}});
  if (!profile || !route) return {};
  return dsh_config::set_provider(*profile, *route).value_or("");
}

void SetRoute(benchmark::State& state) {
  const std::string text = big_patch();
  if (connected(text).empty()) state.SkipWithError("the edit failed");
  for (auto _ : state) {
    auto edited = connected(text);
    benchmark::DoNotOptimize(edited);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SetRoute)->Unit(benchmark::kMillisecond);

void RestoreMerge(benchmark::State& state) {
  const std::string before = big_patch();
  const std::string after = connected(before);
  const std::string hash = common::sha256_hex(after);
  const std::string current = after + "- id: added\n";
  auto merged = dsh_config::restore_profile(before, current, hash, false);
  if (!merged || !*merged) state.SkipWithError("the merge failed");
  for (auto _ : state) {
    auto result = dsh_config::restore_profile(before, current, hash, false);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * before.size()));
}
BENCHMARK(RestoreMerge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
