// "models.json" comes through a 4 MiB bounded read: these are the costs of the WorkBuddy operations at
// that size, with an allow-list as long as the model list and the largest connection (128 models).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "local/workbuddy/document.hpp"
#include "local/workbuddy/restore/merge.hpp"
#include "local/storage/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

using common::Json;

// Entries of about 200 bytes each, every identifier also in the allow-list, up to about 4 MiB.
Json big_document() {
  Json models = Json::array();
  Json allow = Json::array();
  for (int i = 0; i < 16000; ++i) {
    const std::string id = fmt::format("model-{}", i);
    models.push_back(Json{{"id", id}, {"name", fmt::format("Model {}", i)}, {"url", "https://elsewhere/v1/chat/completions"},
                          {"apiKey", "sk-local-0123456789"}, {"contextWindow", 128000}, {"supportsToolCall", true}});
    allow.push_back(id);
  }
  return Json{{"availableModels", std::move(allow)}, {"models", std::move(models)}};
}

// The stride of 97 spreads the 128 identifiers over the document: the last is 127 * 97 = 12319,
// below the 16000 entries of big_document, so each names an existing entry and none repeats.
std::vector<std::string> selection() {
  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) ids.push_back(fmt::format("model-{}", i * 97));
  return ids;
}

// The document is serialised once before the loop, so only parsing is timed; the byte total lets
// the library report throughput as well.
void Parse(benchmark::State& state) {
  const std::string bytes = workbuddy::output_bytes(big_document()).value();
  for (auto _ : state) benchmark::DoNotOptimize(workbuddy::parse_document(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void Edit(benchmark::State& state) {
  const Json document = big_document();
  const auto models = selection();
  for (auto _ : state) {
    // edit changes the document it is given, so each round needs an unedited copy, and the time
    // reported includes making it.
    Json copy = document;
    benchmark::DoNotOptimize(workbuddy::edit(copy, models, "sk-zeptu"));
  }
}

void ConfiguredEntry(benchmark::State& state) {
  Json document = big_document();
  (void)workbuddy::edit(document, selection(), "sk-zeptu");
  const Json list = document["models"];
  // The model list is taken out beforehand, but allow_list runs inside the loop and its cost
  // counts.
  for (auto _ : state) benchmark::DoNotOptimize(workbuddy::configured_entry(list, workbuddy::allow_list(document)));
}

// Gives merge three differing states: the backup from before the edit, the applied snapshot in the
// folder, and a current document with one entry added after it. The hash is taken over the same
// bytes that go into the file.
void RestoreMerge(benchmark::State& state) {
  const Json before = big_document();
  Json applied = before;
  (void)workbuddy::edit(applied, selection(), "sk-zeptu");
  const std::string snapshot = workbuddy::output_bytes(applied).value();
  testing_support::TempDir folder("zeptu-bench");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before merge runs.
  std::ofstream(folder.path() / workbuddy::restore::kAppliedFile) << snapshot;
  Json current = applied;
  current["models"].push_back(Json{{"id", "added-later"}});
  const std::string backup = workbuddy::output_bytes(before).value();
  const std::string now = workbuddy::output_bytes(current).value();
  const std::string hash = storage::sha(snapshot);
  for (auto _ : state) benchmark::DoNotOptimize(workbuddy::restore::merge(folder.path(), backup, now, hash));
}

BENCHMARK(Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(Edit)->Unit(benchmark::kMillisecond);
BENCHMARK(ConfiguredEntry)->Unit(benchmark::kMillisecond);
BENCHMARK(RestoreMerge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
