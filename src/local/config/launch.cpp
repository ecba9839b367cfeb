#include "local/config/launch.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "local/config/detect.hpp"
#include "local/config/discovery.hpp"
#include "local/error.hpp"
#include "local/versions/versions.hpp"
#include "platform/launcher.hpp"
#include "platform/paths.hpp"
#include "platform/terminal.hpp"

namespace config {

namespace {

bool is_true(const Json& record, const char* key) {
  const Json* value = common::member(record, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string path_text(const fs::path& path) { return versions::utf8_lossy(path.native()); }

}  // namespace

Json LaunchResult::to_json() const {
  return Json{{"agentId", agent_id}, {"installPath", install_path}, {"launched", launched}};
}

Json DiagnoseCheck::to_json() const {
  Json out{{"id", id}, {"ok", ok}, {"message", message}};
  if (path) out["path"] = *path;
  if (variable) out["variable"] = *variable;
  return out;
}

Json DiagnoseReport::to_json() const {
  Json list = Json::array();
  for (const auto& check : checks) list.push_back(check.to_json());
  return Json{{"agentId", agent_id}, {"home", home}, {"checks", std::move(list)}, {"ok", ok}, {"detection", detection}};
}

Json DownloadResult::to_json() const { return Json{{"agentId", agent_id}, {"url", url}, {"opened", opened}}; }

std::optional<std::string> download_url(const std::string& agent_id) {
  if (agent_id == "codex-cli") return "https://developers.openai.com/codex/cli/";
  if (agent_id == "kimi-code") return "https://www.kimi.com/code/docs/en/kimi-code-cli/guides/getting-started";
  if (agent_id == "claude-cli") return "https://code.claude.com/docs/en/setup";
  if (agent_id == "codex-desktop") return "https://chatgpt.com/codex";
  if (agent_id == "claude-desktop") return "https://claude.ai/download";
  return std::nullopt;
}

Result<void> launch_desktop(const fs::path& bundle) {
  auto opened = platform::open_with_launcher(platform::paths()->launcher, bundle.native());
  if (!opened) return common::fail(local::error("launch_failed", opened.error()));
  return {};
}

Result<Json> launch(const Json& payload) {
  ZEPTU_ASSIGN_OR_RETURN(const std::string id, local::required(payload, "agentId"));
  if (id == "codex-desktop" || id == "claude-desktop") {
    auto app = installed_desktop(id);
    if (!app) return common::fail(fmt::format("agent_not_found: Install {} first", id));
    ZEPTU_TRY(launch_desktop(*app));
    return LaunchResult{id, path_text(*app)}.to_json();
  }
  const char* tool_name = id == "codex-cli" ? "codex" : id == "claude-cli" ? "claude" : id == "kimi-code" ? "kimi" : nullptr;
  if (tool_name == nullptr) return common::fail("unsupported_agent: Unknown terminal client");
  auto tool = path_command(tool_name);
  if (!tool) return common::fail(fmt::format("agent_not_found: Install {} first", tool_name));
  auto opened = platform::open_terminal(*platform::paths());
  if (!opened) return common::fail(local::error("launch_failed", opened.error()));
  if (!*opened) return common::fail("launch_failed: Terminal could not be opened");
  return LaunchResult{id, path_text(*tool)}.to_json();
}

DiagnoseCheck agent_check(const Json& detection) {
  DiagnoseCheck check{.id = "agent"};
  if (is_true(detection, "available")) {
    check.ok = true;
    check.message = "Agent executable detected";
  } else if (is_true(detection, "cliInstalled")) {
    check.message = "cli_unavailable: CLI failed to start or returned an error";
  } else {
    check.message = "Agent executable was not detected";
  }
  return check;
}

Result<Json> diagnose(const Json& payload) {
  ZEPTU_ASSIGN_OR_RETURN(Json detection, detect(payload));
  ZEPTU_ASSIGN_OR_RETURN(const std::string agent, local::required(payload, "agentId"));

  DiagnoseReport report;
  report.agent_id = agent;
  report.home = common::string_member(detection, "home").value_or("");
  const Json* config_path = common::member(detection, "configPath");
  report.checks.push_back(agent_check(detection));
  const bool exists = is_true(detection, "configExists");
  report.checks.push_back(DiagnoseCheck{.id = "config",
                                        .ok = exists,
                                        .message = exists ? "Configuration file exists" : "Configuration file is missing",
                                        .path = config_path != nullptr ? *config_path : Json(nullptr)});
  const bool connected = is_true(detection, "connected");
  report.checks.push_back(DiagnoseCheck{
      .id = "zeptu",
      .ok = connected,
      .message = connected ? "Zeptu configuration is active" : "Zeptu configuration is not active"});
  for (const char* name :
       {"OPENAI_BASE_URL", "OPENAI_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) {
    if (std::getenv(name) == nullptr) continue;
    report.checks.push_back(DiagnoseCheck{.id = "environment",
                                          .ok = false,
                                          .message = "A process environment variable may override the saved configuration",
                                          .variable = std::string(name)});
  }
  report.ok = std::all_of(report.checks.begin(), report.checks.end(), [](const DiagnoseCheck& c) { return c.ok; });
  report.detection = std::move(detection);
  return report.to_json();
}

Result<Json> download(const Json& payload) {
  ZEPTU_ASSIGN_OR_RETURN(const std::string agent, local::required(payload, "agentId"));
  auto url = download_url(agent);
  if (!url) return common::fail("unsupported_agent: No official download URL is configured");
  return open_download(agent, *url, payload);
}

Result<Json> open_download(const std::string& agent_id, const std::string& url, const Json& payload) {
  const Json* open = common::member(payload, "open");
  if (open != nullptr && open->is_boolean() && !open->get<bool>()) return DownloadResult{agent_id, url, false}.to_json();
  if (auto opened = platform::open_url(url); !opened) return common::fail(local::error("download_failed", opened.error()));
  return DownloadResult{agent_id, url, true}.to_json();
}

}  // namespace config
