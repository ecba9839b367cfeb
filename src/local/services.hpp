#pragma once
// The services that the dispatcher reaches in modules built above it: the three client families, the
// reasoning capabilities, the history plan, the installed-client lookups, and the plan and backup
// operations of the store. One table of function references, installed once by the wiring code at start
// and read by every dispatch; an empty slot answers "internal_error: <operation> is not available in this
// build".
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace local {

namespace fs = std::filesystem;
using common::Json;
using common::Result;

// An operation on the whole payload.
using PayloadOperation = std::function<Result<Json>(const Json& payload)>;

// The five operations that every client family answers.
struct Family {
  PayloadOperation detect;
  PayloadOperation preview;
  PayloadOperation launch;
  PayloadOperation diagnose;
  PayloadOperation download;
};

struct Services {
  // Client families: "deepseek-harness", "workbuddy", and every other client.
  Family config;
  Family harness;
  Family workbuddy;

  // codex_capabilities and history_preview.
  PayloadOperation capabilities;
  PayloadOperation history_preview;

  // Plans and backups of the store.
  std::function<Result<Json>(const std::string& plan_id, const fs::path& data_dir)> apply_plan;
  std::function<Result<Json>(const std::string& plan_id)> cancel_plan;
  std::function<Result<Json>(const std::string& backup_id, const fs::path& data_dir)> restore_backup;
  std::function<Result<Json>(const fs::path& data_dir)> list_backups;
  std::function<Result<Json>(const Json& payload, const fs::path& data_dir)> disconnect;
  // The restorable connection backups of a client in a home, newest first.
  std::function<Result<std::vector<std::string>>(const std::string& agent_id, const fs::path& home,
                                                 const fs::path& data_dir)>
      connection_backups;

  // Installed-client lookups: a command-line tool on the search folders; the installed-tool check of a
  // found (or missing) tool; the installed desktop application of a client.
  std::function<std::optional<fs::path>(const std::string& tool)> path_command;
  std::function<Result<void>(const std::optional<fs::path>& tool)> require_cli;
  std::function<std::optional<fs::path>(const std::string& agent_id)> installed_desktop;
};

// Replaces the process-wide table. Thread-safe; a dispatch already running keeps the table it started with.
void install_services(Services services);
// The current table (empty slots until one is installed).
std::shared_ptr<const Services> services();

// "internal_error: <what> is not available in this build".
std::string unavailable(std::string_view what);

// The family of a payload: "deepseek-harness" and "workbuddy" (JSON strings, compared exactly) select
// their own; anything else, or no agentId, the configuration family.
const Family& family_for(const Services& table, const Json& payload);

// The family's detect on the payload, answered unchanged (without restoreBackupId).
Result<Json> detect(const Json& payload);

}  // namespace local
