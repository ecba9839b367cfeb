// Client configuration files come through a 4 MiB bounded read: these are the costs at that size.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "toml/document.hpp"
#include "yaml/value.hpp"

namespace {

std::string big_toml() {
  std::string text = "model = \"o3\" # default\n";
  for (int i = 0; text.size() < 4u * 1024 * 1024 - 200; ++i) {
    text += fmt::format("\n[profiles.p{}]\nmodel = \"m{}\"   # note\nlimits = {{ a = {}, b = [1, 2, 3] }}\n", i, i, i);
  }
  return text;
}

std::string big_yaml() {
  std::string text = "# patch\n";
  for (int i = 0; text.size() < 4u * 1024 * 1024 - 200; ++i) {
    text += fmt::format("- id: item-{}\n  config:\n    providers:\n      p: {{api: x, models: [a, b]}}\n", i);
  }
  return text;
}

void TomlParse(benchmark::State& state) {
  const std::string text = big_toml();
  for (auto _ : state) {
    auto doc = ztoml::Document::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void TomlEditRootKey(benchmark::State& state) {
  const auto doc = ztoml::Document::parse(big_toml());
  for (auto _ : state) {
    ztoml::Document copy = *doc;
    auto done = copy.set({}, "model", ztoml::Value("gpt-5"));
    benchmark::DoNotOptimize(done);
  }
}

void YamlRead(benchmark::State& state) {
  const std::string text = big_yaml();
  for (auto _ : state) {
    auto value = zyaml::read(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void YamlWrite(benchmark::State& state) {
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
