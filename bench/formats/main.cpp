// Client configuration files come through a 4 MiB bounded read: these are the costs at that size.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "toml/document.hpp"
#include "yaml/value.hpp"

namespace {

// Profiles with instructions of a few hundred bytes each, up to 4 MiB.
std::string big_toml() {
  const std::string instructions(400, 'x');
  std::string text = "model = \"o3\" # default\n";
  // Stopping 1000 bytes short leaves room for the last block, a little over 500 bytes, so the text
  // stays below 4 MiB.
  for (int i = 0; text.size() < 4u * 1024 * 1024 - 1000; ++i) {
    // Doubled braces come out as single ones, giving an inline table such as { a = 7, b = [1, 2,
    // 3] }.
    text += fmt::format("\n# profile {}\n[profiles.p{}]\nmodel = \"m{}\"   # note\nlimits = {{ a = {}, b = [1, 2, 3] }}\n"
                        "instructions = \"\"\"\n{}\n\"\"\"\n",
                        i, i, i, i, instructions);
  }
  return text;
}

// Patch items with notes of a few hundred bytes each, up to 4 MiB.
std::string big_yaml() {
  const std::string note(300, 'n');
  std::string text = "# patch\n";
  // The same margin as in big_toml; a block here is about 400 bytes.
  for (int i = 0; text.size() < 4u * 1024 * 1024 - 1000; ++i) {
    text += fmt::format("- id: item-{}\n  note: {}\n  config:\n    providers:\n      p: {{api: x, models: [a, b]}}\n", i, note);
  }
  return text;
}

void TomlParse(benchmark::State& state) {
  const std::string text = big_toml();
  // A trial parse outside the timed loop reports a failure once, and SkipWithError then keeps the
  // loop from running.
  if (auto doc = ztoml::Document::parse(text); !doc) state.SkipWithError(doc.error().c_str());
  for (auto _ : state) {
    auto doc = ztoml::Document::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  // Set after the loop, when the iteration count is final, to give throughput beside the time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void TomlEditRootKey(benchmark::State& state) {
  const auto doc = ztoml::Document::parse(big_toml());
  for (auto _ : state) {
    // Each iteration edits a fresh copy, so no run sees an earlier edit; the measured time
    // therefore includes copying the document.
    ztoml::Document copy = *doc;
    // The empty path addresses the root table, where "model" is the first line and carries a
    // trailing comment.
    auto done = copy.set({}, "model", ztoml::Value("gpt-5"));
    benchmark::DoNotOptimize(done);
  }
}

void YamlRead(benchmark::State& state) {
  const std::string text = big_yaml();
  if (auto value = zyaml::read(text); !value) state.SkipWithError(value.error().text().c_str());
  for (auto _ : state) {
    auto value = zyaml::read(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void YamlWrite(benchmark::State& state) {
  // Read once before the loop, so only the writing is timed.
  const auto value = zyaml::read(big_yaml());
  for (auto _ : state) {
    auto text = zyaml::write(*value);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(TomlParse)->Unit(benchmark::kMillisecond);
BENCHMARK(TomlEditRootKey)->Unit(benchmark::kMillisecond);
BENCHMARK(YamlRead)->Unit(benchmark::kMillisecond);
BENCHMARK(YamlWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
