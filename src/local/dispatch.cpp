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
  ZEPTU_ASSIGN_OR_RETURN(const std::string home, required(*record, "home"));
  ZEPTU_ASSIGN_OR_RETURN(const std::string agent_id, required(*record, "agentId"));
  if (!table.connection_backups) return common::fail(unavailable("restorable backup lookup"));
  auto home_path = common::text_path(home);
  if (!home_path) return common::fail("unsafe_path: Path contains a NUL byte");
  ZEPTU_ASSIGN_OR_RETURN(const std::vector<std::string> backups,
                         table.connection_backups(agent_id, *home_path, data_dir));
  (*record)["restoreBackupId"] = backups.empty() ? Json(nullptr) : Json(backups.front());
  return record;
}

Result<Json> check_cli(const Services& table, const std::string& tool) {
  if (!table.path_command || !table.require_cli) return common::fail(unavailable("installed-client lookup"));
  ZEPTU_TRY(table.require_cli(table.path_command(tool)));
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
    ZEPTU_ASSIGN_OR_RETURN(const std::string plan_id, required(payload, "planId"));
    if (!table.apply_plan) return common::fail(unavailable(operation));
    return table.apply_plan(plan_id, data_dir);
  }
  if (operation == "connection_cancel") {
    ZEPTU_ASSIGN_OR_RETURN(const std::string plan_id, required(payload, "planId"));
    if (!table.cancel_plan) return common::fail(unavailable(operation));
    return table.cancel_plan(plan_id);
  }
  if (operation == "connection_restore" || operation == "history_restore") {
    ZEPTU_ASSIGN_OR_RETURN(const std::string backup_id, required(payload, "backupId"));
    if (!table.restore_backup) return common::fail(unavailable(operation));
    return table.restore_backup(backup_id, data_dir);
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
  ZEPTU_ASSIGN_OR_RETURN(const std::string id, required(payload, "agentId"));
  auto held = services();
  const Services& table = *held;

  struct CliRule {
    std::string_view agent_id;
    const char* tool;
  };
  static constexpr CliRule kCli[] = {{"codex-cli", "codex"}, {"claude-cli", "claude"}, {"kimi-code", "kimi"}};
  for (const auto& rule : kCli) {
    if (id == rule.agent_id) {
      ZEPTU_TRY(check_cli(table, rule.tool));
      return {};
    }
  }
  if (id == "codex-desktop" || id == "claude-desktop" || id == "workbuddy" || id == "deepseek-harness") {
    if (!table.installed_desktop) return common::fail(unavailable("installed-client lookup"));
    if (table.installed_desktop(id)) return {};
    if (id != "deepseek-harness") return common::fail(fmt::format("agent_not_found: Install {} before connecting", id));
    ZEPTU_TRY(check_cli(table, "dsh"));
    return {};
  }
  return common::fail("unsupported_agent: Unknown client");
}

}  // namespace local
