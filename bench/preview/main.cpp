// The connection preview at the 4 MiB read bound, each run measured against its floor in the same pair:
//   - Codex: a config.toml just under 4 MiB (profiles, providers, servers with secrets among their lines),
//     an old model catalogue of the same size and 128 selected models;
//   - harness: two profile patches (web and desktop) just under 4 MiB each;
// each against `diff -u` of the same before and after texts (one diff per changed file, run one after the
// other). The preview is the operation as the application runs it, the dispatcher and then the answer
// written as JSON text (without the installed-client guard before it, which looks for the client
// programs on this machine). It runs in a new process (this program with --child) so that its peak resident
// size (VmHWM) is its own.
//
//   preview_bench [--pairs N] [--only codex|harness] [--tmp DIR] [--keep]
//
// Each pair runs the diff, then the preview; the medians of the times and of the ratios are printed, with
// every pair's own ratio.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "local/dispatch.hpp"
#include "local/storage/registry.hpp"
#include "local/wiring/wiring.hpp"
#include "platform/paths.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::child_report;
using bench_support::Clock;
using bench_support::median;
using bench_support::peak_kib;
using bench_support::seconds_since;
using common::Json;

// Files are generated up to this size, so that each one's new text still fits the 4 MiB bound.
constexpr std::size_t kFileBytes = 4u * 1024 * 1024 - 64 * 1024;

struct Options {
  std::uint64_t pairs = 5;
  std::string only;
  fs::path tmp;
  bool keep = false;
};

bool parse_options(int argc, char** argv, Options& o) {
  const bool read = bench_support::read_options(argc, argv, o.keep, [&](std::string_view key, const char* value) {
    if (key == "--pairs") return bench_support::parse_number(value, o.pairs);
    if (key == "--only") o.only = value;
    else if (key == "--tmp") o.tmp = value;
    else return false;
    return true;
  });
  return read && o.pairs > 0 && (o.only.empty() || o.only == "codex" || o.only == "harness");
}

using bench_support::Scratch;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A Codex config.toml of the shapes users keep: providers, profiles with multi-line instructions, MCP
// servers whose environment holds tokens and keys (lines the redaction masks), comments with accented and
// CJK letters.
std::string codex_config() {
  const std::string instructions(300, 'x');
  std::string text =
      "# Codex settings \u2014 r\u00e9sum\u00e9 \u4fee\u590d\nmodel = \"gpt-5\"\nmodel_provider = \"openai\"\n"
      "approval_policy = \"on-request\"\nmodel_reasoning_effort = \"medium\"\n";
  for (int i = 0; text.size() < kFileBytes - 2000; ++i) {
    text += fmt::format(
        "\n# provider {0}: caf\u00e9 \u4ee3\u7406\n[model_providers.p{0}]\nname = \"Provider {0}\"\n"
        "base_url = \"https://p{0}.example.test/v1\"\nenv_key = \"P{0}_API_KEY\"\nwire_api = \"responses\"\n"
        "\n[profiles.p{0}]\nmodel = \"m{0}\"   # note\nmodel_provider = \"p{0}\"\nmodel_max_output_tokens = {1}\n"
        "instructions = \"\"\"\n{2}\n\"\"\"\n"
        "\n[mcp_servers.s{0}]\ncommand = \"npx\"\nargs = [\"-y\", \"server-{0}\", \"--port\", \"{3}\"]\n"
        "env = {{ \"Authorization\" = \"Bearer tok-{0}\", \"REGION\" = \"eu\" }}\n"
        "startup_timeout_sec = 20\n",
        i, 1000 + i, instructions, 3000 + i % 1000);
  }
  return text;
}

// An old model catalogue of earlier connections, pretty JSON with long instruction texts.
std::string old_catalogue() {
  std::string instructions;
  while (instructions.size() < 20000)
    instructions += "You are a coding agent. Keep \"quotes\", back\\slashes and\ttabs.\nR\u00e9ponds en fran\u00e7ais. ";
  Json models = Json::array();
  for (int i = 0;; ++i) {
    models.push_back(Json{{"slug", fmt::format("old-{}", i)},
                          {"display_name", fmt::format("Old model {}", i)},
                          {"base_instructions", instructions},
                          {"supported_reasoning_levels", Json::array({Json{{"effort", "low"}}, Json{{"effort", "high"}}})},
                          {"default_reasoning_level", "low"}});
    auto text = common::to_pretty(Json{{"models", models}});
    if (!text) throw std::runtime_error("catalogue: " + text.error());
    if (text->size() > kFileBytes) {
      models.erase(models.size() - 1);
      return *common::to_pretty(Json{{"models", models}});
    }
  }
}

// A harness profile patch: items with notes of a few hundred bytes, the route item in the middle.
std::string harness_patch() {
  const std::string note(300, 'n');
  std::string text = "# profile patch\n";
  for (int i = 0; text.size() < kFileBytes - 2000; ++i) {
    if (i == 4000) text += "- id: llm-pi-ai\n  config:\n    timeout: 5\n";
    text += fmt::format("- id: item-{}\n  note: {}\n  config:\n    providers:\n      p: {{api: x, models: [a, b]}}\n", i, note);
  }
  return text;
}

Json codex_payload(const fs::path& home) {
  Json models = Json::array();
  for (int i = 0; i < 128; ++i) models.push_back(fmt::format("zeptu-model-{}", i));
  return Json{{"agentId", "codex-cli"}, {"home", home.string()}, {"model", "zeptu-model-0"},
              {"apiKey", "sk-bench-0123456789"}, {"models", std::move(models)}};
}

Json harness_payload(const fs::path& home) {
  return Json{{"agentId", "deepseek-harness"}, {"home", home.string()}, {"model", "deepseek-chat"},
              {"apiKey", "sk-bench-0123456789"}, {"models", Json::array({"deepseek-chat", "deepseek-reasoner"})}};
}

// The preview as the whole work of this process: the dispatcher's answer and its JSON text, timed
// together and apart; then (not timed) the new bytes of every file edit written under `after_dir`, named
// by the path inside the home, for the diff of the parent.
int child(const fs::path& payload_file, const fs::path& data_dir, const fs::path& user, const fs::path& after_dir) {
  platform::install_paths(platform::Paths::for_home(user, std::string()));
  local::wire_services();
  std::ifstream in(payload_file);
  const Json payload = Json::parse(in);
  const fs::path home = payload.at("home").get<std::string>();

  const auto start = Clock::now();
  auto answer = local::dispatch("connection_preview", payload, data_dir);
  const double dispatch_seconds = seconds_since(start);
  std::string text = answer ? common::to_compact_lossy(*answer) : std::string();
  const double seconds = seconds_since(start);
  const long peak = peak_kib();

  Json report = {{"seconds", seconds}, {"dispatchSeconds", dispatch_seconds}, {"peakKib", peak},
                 {"answerBytes", text.size()}};
  if (!answer) {
    report["error"] = answer.error();
  } else {
    const std::string id = (*answer)["planId"].get<std::string>();
    auto plans = storage::plan_registry().lock();
    if (!plans) throw std::runtime_error(plans.error());
    const auto& plan = (*plans)->at(id);
    std::vector<std::string> files;
    for (const auto& edit : plan.file_edits) {
      const auto* whole = std::get_if<storage::WholeBytes>(&edit.content);
      if (whole == nullptr) throw std::runtime_error("an edit without whole bytes");
      const fs::path relative = edit.path.lexically_relative(home);
      write_file(after_dir / relative, *whole);
      files.push_back(relative.string());
    }
    report["files"] = files;
  }
  std::string line = common::to_compact_lossy(report);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return answer ? 0 : 1;
}

struct ChildRun {
  double seconds = 0;
  double dispatch_seconds = 0;
  double peak_mib = 0;
  std::size_t answer_bytes = 0;
  std::vector<std::string> files;
};

ChildRun run_child(const fs::path& payload_file, const fs::path& data_dir, const fs::path& user, const fs::path& after_dir) {
  const auto report = child_report(
      {"preview_bench", "--child", payload_file.string(), data_dir.string(), user.string(), after_dir.string()});
  ChildRun run;
  run.seconds = report["seconds"].get<double>();
  run.dispatch_seconds = report["dispatchSeconds"].get<double>();
  run.peak_mib = report["peakKib"].get<double>() / 1024.0;
  run.answer_bytes = report["answerBytes"].get<std::size_t>();
  run.files = report["files"].get<std::vector<std::string>>();
  return run;
}

// `diff -u` of each changed file's before and after text, one after the other (a missing before text
// counts as empty).
double diff_seconds(const fs::path& home, const fs::path& after_dir, const std::vector<std::string>& files) {
  std::string script;
  for (const auto& file : files) {
    const fs::path before = home / file;
    script += fmt::format("diff -u '{}' '{}' > /dev/null; ", fs::exists(before) ? before.string() : "/dev/null",
                          (after_dir / file).string());
  }
  script += "true";
  common::ProcessRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", script};
  request.deadline = std::chrono::minutes(5);
  const auto start = Clock::now();
  auto outcome = common::run_process(request);
  const double seconds = seconds_since(start);
  if (!outcome || !outcome->exited || outcome->exit_code != 0)
    throw std::runtime_error("diff failed: " + (outcome ? outcome->err : outcome.error()));
  return seconds;
}

void run_case(const Options& o, const char* label, const fs::path& scratch, const fs::path& home, const Json& payload,
              const fs::path& user) {
  const fs::path payload_file = scratch / fmt::format("{}-payload.json", label);
  write_file(payload_file, common::to_compact_lossy(payload));
  const fs::path data_dir = scratch / "data";
  const fs::path after_dir = scratch / fmt::format("{}-after", label);
  fs::create_directories(data_dir);

  // A first run, not counted, writes the new texts for the diff and warms the page cache.
  const ChildRun first = run_child(payload_file, data_dir, user, after_dir);
  std::uintmax_t before_bytes = 0, after_bytes = 0;
  for (const auto& file : first.files) {
    if (fs::exists(home / file)) before_bytes += fs::file_size(home / file);
    after_bytes += fs::file_size(after_dir / file);
  }
  std::printf("[%s] %zu changed files, %.2f MiB before, %.2f MiB after, answer %.2f MiB\n", label, first.files.size(),
              static_cast<double>(before_bytes) / (1 << 20), static_cast<double>(after_bytes) / (1 << 20),
              static_cast<double>(first.answer_bytes) / (1 << 20));

  std::vector<double> diff, preview, dispatch, ratio, peak;
  for (std::uint64_t k = 0; k < o.pairs; ++k) {
    const double d = diff_seconds(home, after_dir, first.files);
    const ChildRun run = run_child(payload_file, data_dir, user, scratch / fmt::format("{}-after-{}", label, k));
    diff.push_back(d);
    preview.push_back(run.seconds);
    dispatch.push_back(run.dispatch_seconds);
    ratio.push_back(run.seconds / d);
    peak.push_back(run.peak_mib);
    fs::remove_all(scratch / fmt::format("{}-after-{}", label, k));
  }
  const double p = median(preview), d = median(diff), dp = median(dispatch);
  std::printf("[%s] preview %.3f s (dispatcher %.3f s, answer text %.3f s) vs diff -u %.3f s: %.2f x median ratio (pairs: ",
              label, p, dp, p - dp, d, median(ratio));
  for (std::size_t k = 0; k < ratio.size(); ++k)
    std::printf("%s%.3f/%.3f=%.1f", k ? ", " : "", preview[k], diff[k], ratio[k]);
  std::printf(")\n[%s] preview peak RSS %.1f MiB (max of %zu runs; median %.1f MiB)\n", label,
              *std::max_element(peak.begin(), peak.end()), peak.size(), median(peak));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--child") {
    try {
      return child(argv[2], argv[3], argv[4], argv[5]);
    } catch (const std::exception& e) {
      std::printf("{\"error\":\"%s\"}", e.what());
      return 1;
    }
  }
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr, "usage: preview_bench [--pairs N] [--only codex|harness] [--tmp DIR] [--keep]\n");
    return 2;
  }
  try {
    Scratch scratch(!o.tmp.empty() ? o.tmp : fs::temp_directory_path(), "zeptu-preview-bench", o.keep);
    // A user home of its own, so that neither generated home is a client's default home.
    const fs::path user = scratch.path / "user";
    fs::create_directories(user);
    if (o.only.empty() || o.only == "codex") {
      const fs::path home = scratch.path / "codex";
      write_file(home / "config.toml", codex_config());
      write_file(home / "zeptu-models.json", old_catalogue());
      write_file(home / "auth.json", R"({"OPENAI_API_KEY": "sk-old", "auth_mode": "apikey"})");
      run_case(o, "codex", scratch.path, home, codex_payload(home), user);
    }
    if (o.only.empty() || o.only == "harness") {
      const fs::path home = scratch.path / "harness";
      const std::string patch = harness_patch();
      write_file(home / "profiles" / "web" / "cordis.patch.yml", patch);
      write_file(home / "profiles" / "desktop" / "cordis.patch.yml", patch);
      run_case(o, "harness", scratch.path, home, harness_payload(home), user);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "preview_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
