#include "local/dispatch.hpp"

#include <fmt/format.h>

#include "common/path.hpp"
#include "common/unicode.hpp"

namespace local {
namespace {

using FamilySlot = PayloadOperation Family::*;

Result<Json> call_family(const Services& table, FamilySlot slot, std::string_view operation, const Json& payload) {
  const auto& op = family_for(table, payload).*slot;
  if (!op) return common::fail(unavailable(operation));
  return op(payload);
}

// The family's detect, completed with the client's newest restorable connection backup.
Result<Json> detect_with_backup(const Services& table, const Json& payload, const fs::path& data_dir) {
  auto record = call_family(table, &Family::detect, "detect", payload);
  if (!record) return record;
  auto home = required(*record, "home");
  if (!home) return common::fail(home.error());
  auto agent_id = required(*record, "agentId");
  if (!agent_id) return common::fail(agent_id.error());
  if (!table.connection_backups) return common::fail(unavailable("restorable backup lookup"));
  auto home_path = common::text_path(*home);
  if (!home_path) return common::fail("unsafe_path: Path contains a NUL byte");
  auto backups = table.connection_backups(*agent_id, *home_path, data_dir);
  if (!backups) return common::fail(backups.error());
  (*record)["restoreBackupId"] = backups->empty() ? Json(nullptr) : Json(backups->front());
  return record;
}

Result<Json> check_cli(const Services& table, const std::string& tool) {
  if (!table.path_command || !table.require_cli) return common::fail(unavailable("installed-client lookup"));
  auto ok = table.require_cli(table.path_command(tool));
  if (!ok) return common::fail(ok.error());
  return Json(nullptr);
}

}  // namespace

Result<Json> dispatch(std::string_view operation, const Json& payload, const fs::path& data_dir) {
  auto held = services();
  const Services& table = *held;

  struct FamilyRoute {
    std::string_view name;
    FamilySlot slot;
  };
  static constexpr FamilyRoute kFamilyRoutes[] = {
      {"agent_launch", &Family::launch},
      {"agent_download", &Family::download},
      {"agent_diagnose", &Family::diagnose},
      {"connection_preview", &Family::preview},
  };
  if (operation == "detect") return detect_with_backup(table, payload, data_dir);
  for (const auto& route : kFamilyRoutes) {
    if (operation == route.name) return call_family(table, route.slot, operation, payload);
  }

  if (operation == "connection_apply" || operation == "history_apply") {
    auto plan_id = required(payload, "planId");
    if (!plan_id) return common::fail(plan_id.error());
    if (!table.apply_plan) return common::fail(unavailable(operation));
    return table.apply_plan(*plan_id, data_dir);
  }
  if (operation == "connection_cancel") {
    auto plan_id = required(payload, "planId");
    if (!plan_id) return common::fail(plan_id.error());
    if (!table.cancel_plan) return common::fail(unavailable(operation));
    return table.cancel_plan(*plan_id);
  }
  if (operation == "connection_restore" || operation == "history_restore") {
    auto backup_id = required(payload, "backupId");
    if (!backup_id) return common::fail(backup_id.error());
    if (!table.restore_backup) return common::fail(unavailable(operation));
    return table.restore_backup(*backup_id, data_dir);
  }
  if (operation == "agent_disconnect") {
    if (!table.disconnect) return common::fail(unavailable(operation));
    return table.disconnect(payload, data_dir);
  }
  if (operation == "backups_list") {
    if (!table.list_backups) return common::fail(unavailable(operation));
    return table.list_backups(data_dir);
  }
  if (operation == "history_preview") {
    if (!table.history_preview) return common::fail(unavailable(operation));
    return table.history_preview(payload);
  }
  if (operation == "codex_capabilities") {
    if (!table.capabilities) return common::fail(unavailable(operation));
    return table.capabilities(payload);
  }
  return common::fail("unknown_operation: Unsupported local operation");
}

Result<void> require_installed(const Json& payload) {
  auto agent_id = required(payload, "agentId");
  if (!agent_id) return common::fail(agent_id.error());
  auto held = services();
  const Services& table = *held;
  const std::string& id = *agent_id;

  struct CliRule {
    std::string_view agent_id;
    const char* tool;
  };
  static constexpr CliRule kCli[] = {{"codex-cli", "codex"}, {"claude-cli", "claude"}, {"kimi-code", "kimi"}};
  for (const auto& rule : kCli) {
    if (id == rule.agent_id) {
      auto ok = check_cli(table, rule.tool);
      if (!ok) return common::fail(ok.error());
      return {};
    }
  }
  if (id == "codex-desktop" || id == "claude-desktop" || id == "workbuddy" || id == "deepseek-harness") {
    if (!table.installed_desktop) return common::fail(unavailable("installed-client lookup"));
    if (table.installed_desktop(id)) return {};
    if (id != "deepseek-harness") return common::fail(fmt::format("agent_not_found: Install {} before connecting", id));
    auto ok = check_cli(table, "dsh");
    if (!ok) return common::fail(ok.error());
    return {};
  }
  return common::fail("unsupported_agent: Unknown client");
}

}  // namespace local
