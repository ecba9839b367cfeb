/*
 * Implements the WorkBuddy operations behind the service table, each taking a JSON payload and
 * returning a JSON record or an error text. detect reads the models file and reports installation
 * and configured model; diagnose runs detect and condenses its record into checks. preview applies
 * the connection edit to a copy in memory and registers a plan that carries the new bytes, without
 * writing the models file itself. launch and download hand over to the shared config helpers.
 */
#include "local/workbuddy/workbuddy.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "common/unicode.hpp"
#include "local/config/discovery.hpp"
#include "local/config/launch.hpp"
#include "local/config/preview.hpp"
#include "local/error.hpp"
#include "local/storage/guard.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/plan.hpp"
#include "local/storage/registry.hpp"
#include "local/versions/versions.hpp"
#include "local/workbuddy/document.hpp"

namespace workbuddy {
namespace {

namespace fs = std::filesystem;
using common::fail;

// A path for a record: its text, with invalid UTF-8 replaced rather than refused (bundle paths come
// from the system's application folders).
std::string record_text(const fs::path& path) { return versions::utf8_lossy(path.native()); }

// One reading of the models file. The bytes are kept unparsed because preview hashes exactly what
// was read, and their absence is how both callers know that the file does not exist.
struct ConfigFile {
  fs::path home;
  fs::path path;
  std::optional<std::string> bytes;
};

// The checked configuration path of a resolved home and its bytes (none when absent).
Result<ConfigFile> read_config(const fs::path& home) {
  fs::path path = home / kConfigFile;
  // The path is checked against its home before the read, so a refused path is never opened here.
  ZEPTU_TRY(storage::validate_restore_path(path, home));
  ZEPTU_ASSIGN_OR_RETURN(std::optional<std::string> bytes, storage::read_small(path));
  return ConfigFile{home, std::move(path), std::move(bytes)};
}

// A missing key or a value of another type counts as false, so get<bool> is reached only for a
// real boolean.
bool is_true(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

Json copy_of(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

}  // namespace

Result<Json> detect(const Json& payload) {
  ZEPTU_ASSIGN_OR_RETURN(const fs::path home, storage::home_path(payload));
  ZEPTU_ASSIGN_OR_RETURN(const ConfigFile file, read_config(home));
  ZEPTU_ASSIGN_OR_RETURN(const std::string home_text, storage::path_to_text(file.home));
  ZEPTU_ASSIGN_OR_RETURN(const std::string config_text, storage::path_to_text(file.path));

  Json warnings = Json::array();
  Json configured = nullptr;
  // Content that cannot be parsed or has the wrong shape becomes a warning, and the record still
  // reports the installation and paths. Errors in the home, the path or the read itself have
  // already ended the call above.
  if (auto document = parse_document(file.bytes); !document) {
    warnings.push_back(document.error());
  } else if (auto models = model_list(*document); !models) {
    warnings.push_back(models.error());
  } else if (auto entry = configured_entry(*models, allow_list(*document))) {
    // configured_entry accepts only entries with a non-empty identifier, so model_id has a value
    // here.
    configured = *model_id(*entry);
  }

  const auto bundle = config::installed_desktop(kAgentId);
  const auto version = versions::desktop(kAgentId, bundle);
  Json record{
      {"agentId", kAgentId},
      {"available", bundle.has_value()},
      {"cliInstalled", false},
      {"configExists", file.bytes.has_value()},
      {"configPath", config_text},
      {"configuredModel", configured},
      {"connected", !configured.is_null()},
      {"desktopInstalled", bundle.has_value()},
      {"home", home_text},
      {"installPath", bundle ? Json(record_text(*bundle)) : Json(nullptr)},
      {"warnings", std::move(warnings)},
  };
  version.attach(record);
  return record;
}

Result<Json> preview(const Json& payload) {
  ZEPTU_ASSIGN_OR_RETURN(const fs::path home, storage::home_path(payload));
  ZEPTU_ASSIGN_OR_RETURN(const std::string model, local::required(payload, "model"));
  ZEPTU_ASSIGN_OR_RETURN(const std::string api_key, local::required(payload, "apiKey"));
  // The limit counts bytes, not characters. The key is refused before the file is read, and the
  // error text does not repeat it.
  if (api_key.size() > config::kMaxApiKeyBytes || common::has_control(api_key))
    return fail("invalid_key: Invalid API key");
  ZEPTU_ASSIGN_OR_RETURN(const std::vector<std::string> models, config::selected_models(payload, model));

  ZEPTU_ASSIGN_OR_RETURN(const ConfigFile file, read_config(home));
  // The entries and members the connection does not own keep the text of their numbers.
  common::ExactNumbers numbers;
  ZEPTU_ASSIGN_OR_RETURN(const Json document, parse_document(file.bytes, &numbers));
  // The parsed document stays unchanged beside the edited copy, because the comparison below
  // decides whether there is anything to write.
  Json edited = document;
  ZEPTU_TRY(edit(edited, models, api_key));

  storage::Plan plan = storage::new_plan("connection", file.home);
  plan.agent_id = std::string(kAgentId);
  // Values are compared, not bytes, so a file that differs from the output form only in white
  // space or key order is no reason for an edit. The plan is then registered without file edits.
  if (edited != document) {
    auto bytes = output_bytes(edited, &numbers);
    if (!bytes) return fail("invalid_config: Could not serialize WorkBuddy models.json");
    // The limit applies to the generated text, which can be longer than the file that was read.
    if (bytes->size() > kMaxDocumentBytes) return fail("invalid_config: WorkBuddy models.json exceeds 4 MiB");
    ZEPTU_TRY(storage::guard_process(file.home, {file.path}));

    std::string joined;
    for (const auto& id : models) joined += (joined.empty() ? "" : ", ") + id;
    storage::FileEdit change;
    change.path = file.path;
    // An absent file has no hash at all, which keeps it distinct from an existing empty file.
    change.hash_before = file.bytes ? std::optional(storage::sha(*file.bytes)) : std::nullopt;
    change.hash_after = storage::sha(*bytes);
    // before and after carry descriptions instead of file text, because the document holds API
    // keys. The real bytes travel in content.
    change.before = file.bytes ? "(WorkBuddy configuration hidden)" : "(new file)";
    change.after = "Zeptu Chat Completions models: " + joined;
    change.content = std::move(*bytes);
    plan.file_edits.push_back(std::move(change));
  }
  plan.stats = local::empty_stats();
  // This is 0 when the edit changed nothing and 1 otherwise, as at most one file edit is added
  // above.
  plan.stats["changedFiles"] = plan.file_edits.size();
  return storage::register_plan(std::move(plan));
}

Result<Json> launch(const Json&) {
  const auto bundle = config::installed_desktop(kAgentId);
  if (!bundle) return fail("agent_not_found: WorkBuddy is not installed");
  ZEPTU_TRY(config::launch_desktop(*bundle));
  return config::LaunchResult{std::string(kAgentId), record_text(*bundle)}.to_json();
}

Result<Json> diagnose(const Json& payload) {
  ZEPTU_ASSIGN_OR_RETURN(Json record, detect(payload));
  const bool agent = is_true(record, "available");
  const bool has_config = is_true(record, "configExists");
  const bool zeptu = is_true(record, "connected");
  config::DiagnoseReport report;
  report.agent_id = kAgentId;
  report.home = record.value("home", std::string());
  report.checks = {
      {.id = "agent", .ok = agent, .message = "WorkBuddy installation"},
      {.id = "config", .ok = has_config, .message = "WorkBuddy model configuration", .path = copy_of(record, "configPath")},
      {.id = "zeptu", .ok = zeptu, .message = "Zeptu model configuration"},
  };
  // All three checks must hold: an installed client with a models file but no accepted gateway
  // entry still reports false.
  report.ok = agent && has_config && zeptu;
  // The record is moved out last, since the checks above still read and copy from it.
  report.detection = std::move(record);
  return report.to_json();
}

Result<Json> download(const Json& payload) {
  return config::open_download(std::string(kAgentId), std::string(kDownloadUrl), payload);
}

}  // namespace workbuddy
