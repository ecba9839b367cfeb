#include "local/dsh_config/launch.hpp"

#include <signal.h>

#include <exception>
#include <thread>

#include "common/process.hpp"
#include "local/config/discovery.hpp"
#include "local/config/launch.hpp"
#include "local/dsh_config/detect.hpp"
#include "local/dsh_config/preview.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "local/versions/versions.hpp"

namespace dsh_config {
namespace {

using common::fail;
using common::Json;

std::string record_text(const fs::path& path) { return versions::utf8_lossy(path.native()); }

Json copy_of(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

bool is_true(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Starts "dsh web" on the home, with every standard stream on the null device and in this process's own
// group, and leaves a thread that reaps it.
Result<void> start_web(const fs::path& command, const fs::path& home) {
  common::ProcessRequest request = config::cli_command(command);
  request.args = {"web"};
  request.set_env["DSH_HOME"] = home.native();
  request.detached_own_group = false;
  auto pid = common::spawn_detached(request);
  if (!pid) return fail(local::error("launch_failed", pid.error()));
  const int child = *pid;
  try {
    std::thread([child] { common::wait_process(child); }).detach();
  } catch (const std::exception& e) {
    // Without a thread to reap it the child would stay behind as a zombie: stop it and report.
    ::kill(child, SIGKILL);
    common::wait_process(child);
    return fail(local::error("launch_failed", e.what()));
  }
  return {};
}

}  // namespace

Result<Json> launch(const Json& payload) {
  if (const auto application = config::installed_desktop(kAgentId)) {
    ZEPTU_TRY(config::launch_desktop(*application));
    return config::LaunchResult{kAgentId, record_text(*application)}.to_json();
  }
  const auto command = config::path_command(kCommand);
  if (!command) return fail("agent_not_found: Install DeepSeek Harness first");
  ZEPTU_ASSIGN_OR_RETURN(const fs::path home, storage::home_path(payload));
  ZEPTU_TRY(start_web(*command, home));
  return config::LaunchResult{kAgentId, record_text(*command)}.to_json();
}

Result<Json> diagnose(const Json& payload) {
  ZEPTU_ASSIGN_OR_RETURN(Json record, detect(payload));
  std::string zeptu_message = "Zeptu provider is active";
  if (auto warnings = record.find("warnings");
      warnings != record.end() && warnings->is_array() && !warnings->empty() && warnings->front().is_string()) {
    zeptu_message = warnings->front().get<std::string>();
  }
  Json checks = Json::array({
      config::agent_check(record).to_json(),
      Json{{"id", "config"}, {"message", "DeepSeek Harness profile exists"}, {"ok", copy_of(record, "configExists")},
           {"path", copy_of(record, "configPath")}},
      Json{{"id", "zeptu"}, {"message", std::move(zeptu_message)}, {"ok", copy_of(record, "connected")}},
  });
  const bool ok = is_true(record, "available") && is_true(record, "connected");
  Json home = copy_of(record, "home");
  return Json{{"agentId", kAgentId}, {"checks", std::move(checks)}, {"detection", std::move(record)},
              {"home", std::move(home)}, {"ok", ok}};
}

}  // namespace dsh_config
