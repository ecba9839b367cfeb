#include "local/config/discovery.hpp"

#include <sys/stat.h>

#include <array>

#include "common/unicode.hpp"
#include "local/storage/paths.hpp"
#include "local/versions/versions.hpp"
#include "platform/paths.hpp"
#include "platform/plist.hpp"

namespace config {
namespace {

struct DesktopRow {
  std::string_view agent_id;
  std::string_view bundle_id;
  std::vector<std::string> names;
};

const std::vector<DesktopRow>& desktop_table() {
  static const std::vector<DesktopRow> table = {
      {"codex-desktop", "com.openai.codex", {"Codex.app", "ChatGPT.app"}},
      {"claude-desktop", "com.anthropic.claudefordesktop", {"Claude.app"}},
      {"workbuddy", "com.tencent.workbuddy.mac", {"WorkBuddy.app"}},
      {"deepseek-harness", "com.deepseek.dsh", {"DeepSeek Harness.app"}},
  };
  return table;
}

}  // namespace

bool supported(std::string_view agent_id) {
  static constexpr std::array<std::string_view, 5> ids = {"codex-cli", "codex-desktop", "claude-cli",
                                                          "claude-desktop", "kimi-code"};
  for (auto id : ids) {
    if (id == agent_id) return true;
  }
  return false;
}

Result<fs::path> config_home(std::string_view agent_id, const Json& payload) {
  auto home = storage::home_path(payload);
  if (!home) return home;
  if (agent_id == "claude-desktop" && home->filename() == "Claude") {
    ZEPTU_ASSIGN_OR_RETURN(const std::string sibling,
                           storage::path_to_text(home->parent_path() / "Claude-3p"));
    return storage::home_path(Json{{"home", sibling}});
  }
  return home;
}

std::vector<fs::path> cli_search_dirs() { return platform::paths()->cli_dirs; }

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<fs::path> find_cli(const std::vector<fs::path>& dirs, std::string_view tool) {
  for (const auto& dir : dirs) {
    if (!dir.is_absolute()) continue;
    fs::path candidate = dir / fs::path(std::string(tool));
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> path_command(std::string_view tool) { return find_cli(cli_search_dirs(), tool); }

common::ProcessRequest cli_command(const fs::path& tool) {
  common::ProcessRequest request;
  request.program = tool;
  std::string search = tool.parent_path().native();
  bool joinable = search.find(':') == std::string::npos;
  for (const auto& dir : cli_search_dirs()) {
    if (dir.native().find(':') != std::string::npos) joinable = false;
    search += ':';
    search += dir.native();
  }
  if (joinable) request.set_env["PATH"] = std::move(search);
  return request;
}

Result<void> require_cli(const std::optional<fs::path>& tool) {
  if (!tool) return common::fail("agent_not_found: Install the CLI before connecting");
  auto probe = versions::cli(tool);
  if (probe.target == "cli" && (probe.status == "spawn_failed" || probe.status == "command_failed")) {
    return common::fail("cli_unavailable: CLI failed to start or returned an error");
  }
  return {};
}

std::optional<std::string> bundle_value(const fs::path& bundle, std::string_view key) {
  const fs::path plist = bundle / "Contents" / "Info.plist";
  std::error_code ec;
  if (!fs::is_regular_file(plist, ec)) return std::nullopt;
  std::string raw;
  const auto paths = platform::paths();
  if (!paths->bundle_reader.empty()) {
    // The system's property tool, where there is one.
    common::ProcessRequest request;
    request.program = paths->bundle_reader;
    request.args = {"-extract", std::string(key), "raw", "-o", "-", plist.native()};
    auto out = versions::run_probe(std::move(request), versions::kProbeDeadline, versions::kProbeDrain,
                                   versions::kProbeOutputLimit);
    if (!out) return std::nullopt;
    raw = std::move(out->out);
  } else {
    auto value = platform::plist_value(plist, key);
    if (!value) return std::nullopt;
    raw = std::move(*value);
  }
  auto text = common::trim_white_space_and_bom(raw);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<fs::path> find_desktop(const std::vector<fs::path>& dirs, std::string_view bundle_id,
                                     const std::vector<std::string>& names) {
  for (const auto& dir : dirs) {
    for (const auto& name : names) {
      fs::path candidate = dir / name;
      auto id = bundle_value(candidate, "CFBundleIdentifier");
      if (!id || *id != bundle_id) continue;
      auto executable = bundle_value(candidate, "CFBundleExecutable");
      if (!executable) continue;
      // A single path component: no slash, neither "." nor "..".
      fs::path exe(*executable);
      if (exe.filename() != exe || *executable == "." || *executable == "..") continue;
      if (!is_executable_file(candidate / "Contents" / "MacOS" / exe)) continue;
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> installed_desktop(std::string_view agent_id) {
  for (const auto& row : desktop_table()) {
    if (row.agent_id == agent_id) return find_desktop(platform::paths()->application_dirs, row.bundle_id, row.names);
  }
  return std::nullopt;
}

Result<std::optional<Json>> read_json_config(const fs::path& path) {
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> bytes, storage::read_small(path));
  if (!bytes) return std::optional<Json>{};
  auto json = common::parse_json(*bytes);
  if (!json) return std::optional<Json>{};
  return std::optional<Json>(std::move(*json));
}

bool has_chatgpt_login(const Json& auth) {
  if (!auth.is_object()) return false;
  auto mode = auth.find("auth_mode");
  if (mode != auth.end() && !(mode->is_string() && mode->get_ref<const std::string&>() == "chatgpt")) return false;
  auto tokens = auth.find("tokens");
  if (tokens == auth.end() || !tokens->is_object()) return false;
  auto token = tokens->find("access_token");
  return token != tokens->end() && token->is_string() && !common::is_blank(token->get_ref<const std::string&>());
}

}  // namespace config
