#include "local/dsh_config/detect.hpp"

#include <system_error>

#include "common/unicode.hpp"
#include "local/config/discovery.hpp"
#include "local/config/launch.hpp"
#include "local/dsh_config/preview.hpp"
#include "local/dsh_config/profile.hpp"
#include "local/dsh_config/route.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "local/versions/versions.hpp"

namespace dsh_config {
namespace {

using common::fail;
using common::Json;

// A path for the record: its text, with invalid UTF-8 replaced rather than refused.
std::string record_text(const fs::path& path) { return versions::utf8_lossy(path.native()); }

// `disabled` of an item (seen through tags) is the boolean true.
bool disabled(const zyaml::Value* item) {
  if (item == nullptr) return false;
  const zyaml::Value* flag = item->get("disabled");
  return flag != nullptr && flag->untagged().as_bool() == std::optional<bool>(true);
}

const std::string* string_at(const zyaml::Value& value, std::string_view key) {
  const zyaml::Value* found = value.get(key);
  return found == nullptr ? nullptr : found->untagged().as_string();
}

// The route of the shown profile that counts for a connection, none when there is none; an error is the
// warning that ended the reading.
Result<std::optional<zyaml::Value>> connected_route(const fs::path& home, const fs::path& config_path) {
  ZEPTU_TRY(verify_home_patch(home));
  ZEPTU_ASSIGN_OR_RETURN(const auto bytes, read(home, config_path));
  ZEPTU_ASSIGN_OR_RETURN(const auto text, config_text(bytes));
  ZEPTU_ASSIGN_OR_RETURN(const Profile profile, Profile::parse(text));
  ZEPTU_ASSIGN_OR_RETURN(const zyaml::Value* credentials, Profile::item(profile.items, kCredentialsItem));
  if (disabled(credentials)) return std::optional<zyaml::Value>{};
  ZEPTU_ASSIGN_OR_RETURN(const zyaml::Value* route_item, Profile::item(profile.items, kRouteItem));
  if (disabled(route_item)) return std::optional<zyaml::Value>{};
  ZEPTU_ASSIGN_OR_RETURN(std::optional<zyaml::Value> route, Profile::provider(profile.items));
  if (!route || !owned(*route)) return std::optional<zyaml::Value>{};

  ZEPTU_ASSIGN_OR_RETURN(const auto stored, read(home, home / kCredentialFile));
  ZEPTU_ASSIGN_OR_RETURN(const auto stored_text, config_text(stored));
  ZEPTU_ASSIGN_OR_RETURN(const zyaml::Value document, credential_document(stored_text));
  const zyaml::Value* refs = document.get("refs");
  const std::string* key = refs == nullptr ? nullptr : string_at(*refs, kKeyReference);
  if (key == nullptr || common::is_blank(*key)) return std::optional<zyaml::Value>{};
  return route;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

Result<Json> detect(const Json& payload) {
  ZEPTU_ASSIGN_OR_RETURN(const fs::path home, storage::home_path(payload));
  const auto command = config::path_command(kCommand);
  const auto application = config::installed_desktop(kAgentId);

  const fs::path profiles = home / "profiles";
  const fs::path web = profiles / "web" / kPatchName;
  const fs::path config_path = is_regular(web) ? web : profiles / "desktop" / kPatchName;
  const bool config_exists = storage::validate_restore_path(config_path, home).has_value() && is_regular(config_path);

  Json warnings = Json::array();
  Json model = nullptr, label = nullptr, protocol = nullptr;
  bool connected = false;
  if (auto route = connected_route(home, config_path); !route) {
    warnings.push_back(route.error());
  } else if (*route) {
    const zyaml::Value& found = **route;
    const zyaml::Value* models = found.get("models");
    const zyaml::Sequence* list = models == nullptr ? nullptr : models->untagged().as_sequence();
    if (list != nullptr && !list->empty()) {
      const zyaml::Value& first = list->front();
      if (const std::string* id = string_at(first, "id")) {
        model = *id;
        connected = true;
      }
      if (const std::string* name = string_at(first, "name")) label = *name;
    }
    if (const std::string* api = string_at(found, "api")) protocol = *api;
  }

  // The application's version counts when it is known or when there is no command to ask instead.
  bool available = false;
  versions::VersionInfo version = versions::desktop(kAgentId, application);
  if (application && (!command || version.status == "ok")) {
    available = true;
  } else {
    version = versions::cli(command);
    if (application) available = true;
    else if (command) available = !(version.target == "cli" && (version.status == "command_failed" || version.status == "spawn_failed"));
  }

  Json install_path = nullptr;
  if (application) install_path = record_text(*application);
  else if (command) install_path = record_text(*command);

  Json record{
      {"agentId", kAgentId},
      {"available", available},
      {"cliInstalled", command.has_value()},
      {"configExists", config_exists},
      {"configPath", record_text(config_path)},
      {"configuredModel", std::move(model)},
      {"configuredModelLabel", std::move(label)},
      {"configuredProtocol", std::move(protocol)},
      {"connected", connected},
      {"desktopInstalled", application.has_value()},
      {"home", record_text(home)},
      {"installPath", std::move(install_path)},
      {"supported", true},
      {"warnings", std::move(warnings)},
  };
  version.attach(record);
  return record;
}

Result<Json> download(const Json& payload) {
  return config::open_download(std::string(kAgentId), std::string(kDownloadUrl), payload);
}

}  // namespace dsh_config
