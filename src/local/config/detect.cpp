#include "local/config/detect.hpp"

#include <system_error>

#include "common/unicode.hpp"
#include "local/config/claude_desktop.hpp"
#include "local/config/codex_route.hpp"
#include "local/config/discovery.hpp"
#include "local/config/preview.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "local/versions/versions.hpp"
#include "toml/document.hpp"

namespace config {

namespace {

constexpr const char* kUnsupported =
    "unsupported_agent: Claude Desktop and Kimi require separately verified version-specific adapters";

const std::string* string_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool non_blank_at(const Json& object, std::string_view key) {
  const std::string* text = string_at(object, key);
  return text != nullptr && !common::is_blank(*text);
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A TOML configuration read leniently: none when it is missing, not UTF-8 or not valid TOML.
Result<std::optional<ztoml::Document>> read_toml(const fs::path& path) {
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> bytes, storage::read_small(path));
  if (!bytes || !common::is_valid_utf8(*bytes)) return std::optional<ztoml::Document>{};
  auto doc = ztoml::Document::parse(*bytes);
  if (!doc) return std::optional<ztoml::Document>{};
  return std::optional<ztoml::Document>(std::move(*doc));
}

const std::string* toml_string(const ztoml::Document& doc, const ztoml::Path& path) {
  auto item = doc.get(path);
  return item ? item->as_string() : nullptr;
}

Result<GatewayDetection> claude_cli(const fs::path& path) {
  GatewayDetection found;
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<Json> settings, read_json_config(path));
  if (!settings || !settings->is_object()) return found;
  auto env_it = settings->find("env");
  if (env_it == settings->end()) return found;
  const Json& env = *env_it;
  if (const std::string* model = string_at(env, "ANTHROPIC_MODEL")) found.model = *model;
  const std::string* base = string_at(env, "ANTHROPIC_BASE_URL");
  const bool credential = non_blank_at(env, "ANTHROPIC_AUTH_TOKEN") || non_blank_at(env, "ANTHROPIC_API_KEY");
  found.gateway = base != nullptr && *base == api_origin() && credential;
  return found;
}

// The name of an inferenceModels item: the item itself when it is a string, else its "name" string.
std::optional<std::string> model_name(const Json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (const std::string* name = string_at(item, "name")) return *name;
  return std::nullopt;
}

Result<GatewayDetection> claude_desktop(const fs::path& home, const fs::path& path) {
  GatewayDetection found;
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<Json> settings, read_json_config(path));
  if (!settings) return found;
  const std::string* mode = string_at(*settings, "deploymentMode");
  if (mode == nullptr || *mode != "3p") return found;
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<Json> active, active_claude_profile(home));
  if (!active) return found;
  const Json& profile = *active;

  const std::string* provider = string_at(profile, "inferenceProvider");
  const std::string* base = string_at(profile, "inferenceGatewayBaseUrl");
  const bool gateway_part = provider != nullptr && *provider == "gateway" && base != nullptr && *base == api_origin() &&
                            non_blank_at(profile, "inferenceGatewayApiKey");

  const Json* models = profile.is_object() ? common::member(profile, "inferenceModels") : nullptr;
  const bool models_array = models != nullptr && models->is_array();
  if (models_array && !models->empty()) {
    const Json& first = models->front();
    found.model = model_name(first);
    if (found.model) {
      const Json* label = first.is_object() ? common::member(first, "labelOverride") : nullptr;
      found.model_label = claude_model_label(*found.model, label);
    }
  }
  bool every_named = models_array && !models->empty();
  if (models_array) {
    for (const auto& item : *models) {
      auto name = model_name(item);
      if (!name) {
        every_named = false;
        continue;
      }
      if (gateway_part && !found.incompatible_model && !claude_desktop_accepts(*name)) found.incompatible_model = *name;
    }
  }
  bool models_ok = false;
  if (models != nullptr) {
    models_ok = every_named;
  } else {
    const Json* discovery = common::member(profile, "modelDiscoveryEnabled");
    models_ok = discovery == nullptr || !(discovery->is_boolean() && !discovery->get<bool>());
  }
  found.gateway = gateway_part && models_ok && !found.incompatible_model;
  return found;
}

Result<GatewayDetection> kimi(const fs::path& path) {
  GatewayDetection found;
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<ztoml::Document> doc, read_toml(path));
  if (!doc) return found;
  const ztoml::Document& d = *doc;
  const std::string* model = toml_string(d, {"default_model"});
  if (model != nullptr) found.model = *model;
  auto zeptu = d.get({"providers", "zeptu"});
  if (!zeptu || !zeptu->is_table_like() || model == nullptr) return found;
  const std::string* base = toml_string(d, {"providers", "zeptu", "base_url"});
  const std::string* key = toml_string(d, {"providers", "zeptu", "api_key"});
  const std::string* provider = toml_string(d, {"models", *model, "provider"});
  found.gateway = base != nullptr && *base == gateway_base_url() && key != nullptr && !common::is_blank(*key) &&
                  provider != nullptr && *provider == "zeptu";
  return found;
}

Result<GatewayDetection> codex(const fs::path& home, const fs::path& path) {
  GatewayDetection found;
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<ztoml::Document> doc, read_toml(path));
  if (!doc) return found;
  const ztoml::Document& d = *doc;
  found.model = codex_route::effective(d, "model");
  found.effort = codex_route::effective(d, "model_reasoning_effort");
  const bool route_ok = codex_route::check_effective_route(d).has_value();

  if (codex_route::effective(d, "model_provider") == std::optional<std::string>(codex_route::kManagedProvider)) {
    found.gateway = route_ok && codex_route::managed_provider(d) && !codex_route::effective(d, "openai_base_url");
    found.preserve = found.gateway;
    return found;
  }
  if (!route_ok) return found;
  const std::string* base = toml_string(d, {"openai_base_url"});
  if (base == nullptr || *base != gateway_base_url()) return found;
  if (const std::string* provider = toml_string(d, {"model_provider"}); provider != nullptr && *provider != "openai") {
    return found;
  }
  if (const std::string* forced = toml_string(d, {"forced_login_method"}); forced != nullptr && *forced == "chatgpt") {
    return found;
  }
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<Json> auth, read_json_config(home / "auth.json"));
  if (!auth) return found;
  const Json& a = *auth;
  if (a.is_object()) {
    if (auto mode = a.find("auth_mode"); mode != a.end() && !(mode->is_string() && mode->get<std::string>() == "apikey")) {
      return found;
    }
  }
  found.gateway = non_blank_at(a, "OPENAI_API_KEY");
  return found;
}

std::string path_text(const fs::path& path) { return versions::utf8_lossy(path.native()); }

}  // namespace

fs::path config_file(std::string_view agent_id, const fs::path& home) {
  if (agent_id == "claude-cli") return home / "settings.json";
  if (agent_id == "claude-desktop") return home / "claude_desktop_config.json";
  if (agent_id == "codex-cli" || agent_id == "codex-desktop" || agent_id == "kimi-code") return home / "config.toml";
  return {};
}

Result<GatewayDetection> configured_gateway(std::string_view agent_id, const fs::path& home, const fs::path& config_path) {
  if (agent_id == "claude-cli") return claude_cli(config_path);
  if (agent_id == "claude-desktop") return claude_desktop(home, config_path);
  if (agent_id == "kimi-code") return kimi(config_path);
  if (agent_id == "codex-cli" || agent_id == "codex-desktop") return codex(home, config_path);
  return common::fail(kUnsupported);
}

Result<Json> detect(const Json& payload) {
  ZEPTU_ASSIGN_OR_RETURN(const std::string id, local::required(payload, "agentId"));
  if (!supported(id)) return common::fail(kUnsupported);
  ZEPTU_ASSIGN_OR_RETURN(const fs::path home, config_home(id, payload));
  ZEPTU_ASSIGN_OR_RETURN(const std::string home_text, storage::path_to_text(home));
  const fs::path config_path = config_file(id, home);
  ZEPTU_ASSIGN_OR_RETURN(const GatewayDetection gateway, configured_gateway(id, home, config_path));

  const bool desktop_client = id.ends_with("-desktop");
  std::optional<fs::path> tool;
  if (!desktop_client) {
    const char* name = id == "codex-cli" ? "codex" : id == "claude-cli" ? "claude" : "kimi";
    tool = path_command(name);
  }
  const std::optional<fs::path> app = installed_desktop(id);
  const versions::VersionInfo version = desktop_client ? versions::desktop(id, app) : versions::cli(tool);
  Json install_path = nullptr;
  bool available = false;
  if (app) {
    install_path = path_text(*app);
    available = true;
  } else {
    if (tool) install_path = path_text(*tool);
    available = tool.has_value() && version.status != "spawn_failed" && version.status != "command_failed";
  }

  std::error_code ec;
  const bool exists = fs::exists(config_path, ec);
  Json record{
      {"agentId", id},
      {"home", home_text},
      {"supported", true},
      {"configPath", path_text(config_path)},
      {"configExists", exists},
      {"configuredModel", text_or_null(gateway.model)},
      {"configuredEffort", text_or_null(gateway.effort)},
      {"configuredModelLabel", text_or_null(gateway.model_label)},
      {"incompatibleModel", text_or_null(gateway.incompatible_model)},
      {"connected", gateway.gateway && exists},
      {"cliInstalled", tool.has_value()},
      {"desktopInstalled", app.has_value()},
      {"installPath", install_path},
      {"available", available},
  };
  version.attach(record);
  if (id.starts_with("codex-")) {
    record["preserveCodexLogin"] = gateway.preserve;
    ZEPTU_ASSIGN_OR_RETURN(const std::optional<Json> auth, read_json_config(home / "auth.json"));
    record["codexLoginAvailable"] = auth ? has_chatgpt_login(*auth) : false;
  }
  return record;
}

}  // namespace config
