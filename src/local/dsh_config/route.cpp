#include "local/dsh_config/route.hpp"

#include "common/unicode.hpp"
#include "local/config/preview.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"

namespace dsh_config {
namespace {

using common::Json;
using zyaml::Value;

constexpr std::size_t kMaxLabelBytes = 200;

const std::string* string_of(const Value* value) { return value ? value->untagged().as_string() : nullptr; }

// A display label that may be stored: not blank, at most 200 bytes, no control character.
bool usable_label(const std::string& label) {
  return !common::is_blank(label) && label.size() <= kMaxLabelBytes && common::is_valid_utf8(label) &&
         !common::has_control(label);
}

}  // namespace

std::optional<std::string> base_url(std::string_view protocol) {
  if (protocol == "openai-completions" || protocol == "openai-responses") return config::gateway_base_url();
  if (protocol == "anthropic-messages") return config::api_origin();
  return std::nullopt;
}

Result<Value> update_provider(const std::optional<Value>& earlier, const Json& payload) {
  std::string protocol = "openai-completions";
  if (const Json* given = common::member(payload, "protocol")) {
    if (!given->is_string()) return common::fail("invalid_protocol: Expected a DeepSeek Harness protocol name");
    protocol = given->get<std::string>();
  }
  auto url = base_url(protocol);
  if (!url) return common::fail("invalid_protocol: Unsupported DeepSeek Harness protocol");

  ZEPTU_ASSIGN_OR_RETURN(const std::string model, local::required(payload, "model"));
  ZEPTU_ASSIGN_OR_RETURN(const std::vector<std::string> selected, config::selected_models(payload, model));

  Value route = earlier ? *earlier : Value::mapping();
  const zyaml::Sequence* earlier_models = nullptr;
  if (const Value* models = route.get("models")) earlier_models = models->untagged().as_sequence();
  const Json* labels = common::member(payload, "modelLabels");
  if (labels != nullptr && !labels->is_object()) labels = nullptr;

  zyaml::Sequence entries;
  for (const std::string& id : selected) {
    Value entry = Value::mapping();
    if (earlier_models != nullptr) {
      for (const Value& old : *earlier_models) {
        const std::string* old_id = string_of(old.get("id"));
        if (old_id != nullptr && *old_id == id) {
          entry = old;
          break;
        }
      }
    }
    entry.set("id", Value(id));
    if (labels != nullptr) {
      const Json* label = common::member(*labels, id);
      if (label != nullptr && label->is_string() && usable_label(label->get_ref<const std::string&>())) {
        entry.set("name", Value(label->get<std::string>()));
      }
    }
    entries.push_back(std::move(entry));
  }

  route.set("displayName", Value("Zeptu"));
  route.set("apiKeyEnv", Value(kKeyReference));
  const std::string* api = string_of(route.get("api"));
  if (api == nullptr || *api != protocol) route.remove("compat");
  route.set("api", Value(protocol));
  route.set("baseURL", Value(*url));
  route.set("models", Value::sequence(std::move(entries)));
  return route;
}

bool owned(const Value& route) {
  if (route.untagged().as_mapping() == nullptr) return false;
  const std::string* api = string_of(route.get("api"));
  const std::string* url = string_of(route.get("baseURL"));
  if (api == nullptr || url == nullptr) return false;
  auto expected = base_url(*api);
  if (!expected || *expected != *url) return false;
  const std::string* key = string_of(route.get("apiKeyEnv"));
  return key != nullptr && *key == kKeyReference;
}

Result<std::string> set_provider(const Profile& profile, const Value& route) {
  ZEPTU_ASSIGN_OR_RETURN(const Value item, provider_item(profile, route));
  return Profile::change_patch(profile, kRouteItem, item);
}

Result<Value> provider_item(const Profile& profile, const Value& route) {
  ZEPTU_ASSIGN_OR_RETURN(const Value* found, Profile::item(profile.items, kRouteItem));
  Value item = found ? *found : Value::mapping();
  ZEPTU_TRY(providers(item));

  item.set("id", Value(kRouteItem));
  Value* config = item.get("config");
  if (config == nullptr || config->untagged().is_null()) {
    item.set("config", Value::mapping());
    config = item.get("config");
  }
  Value* mapping = config->get("providers");
  if (mapping == nullptr || mapping->untagged().is_null()) {
    config->set("providers", Value::mapping());
    mapping = config->get("providers");
  }
  mapping->set(kRouteKey, route);
  return item;
}

Result<Value> credential_document(std::string_view text) {
  std::string_view rest = text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  if (common::is_blank(rest)) {
    return Value::mapping({{Value("version"), Value(1)}, {Value("refs"), Value::mapping()}, {Value("records"), Value::mapping()}});
  }
  ZEPTU_ASSIGN_OR_RETURN(Value document, parse(text, kCredentialLabel));
  auto nullable_mapping = [&](std::string_view key) {
    const Value* value = document.get(key);
    return value == nullptr || value->untagged().is_null() || value->untagged().as_mapping() != nullptr;
  };
  const Value* version = document.get("version");
  const zyaml::Number* number = version ? version->untagged().as_number() : nullptr;
  const bool version_one = number != nullptr && number->as_u64() == std::optional<std::uint64_t>(1);
  if (document.untagged().as_mapping() == nullptr || !version_one || !nullable_mapping("refs") ||
      !nullable_mapping("records")) {
    return common::fail("invalid_config: Open DeepSeek Harness to migrate the credential file before connecting");
  }
  return document;
}

Result<std::string> put_credential(std::string_view text, Value document, const std::string& api_key) {
  Value* refs = document.get("refs");
  if (refs != nullptr) {
    const std::string* current = string_of(refs->get(kKeyReference));
    if (current != nullptr && *current == api_key) return std::string(text);
  }
  if (has_yaml_references(text)) {
    return common::fail("invalid_config: The DeepSeek Harness credential file uses YAML references or tags");
  }
  if (refs == nullptr || refs->untagged().is_null()) {
    document.set("refs", Value::mapping());
    refs = document.get("refs");
  }
  if (refs == nullptr || !refs->set(kKeyReference, Value(api_key))) {
    return common::fail("invalid_config: Could not render the DeepSeek Harness credential file");
  }
  auto written = zyaml::write(document);
  if (!written) return common::fail("invalid_config: Could not render the DeepSeek Harness credential file");
  return std::move(*written);
}

Result<bool> credential_disabled(const zyaml::Sequence& items) {
  ZEPTU_ASSIGN_OR_RETURN(const Value* found, Profile::item(items, kCredentialsItem));
  if (found == nullptr) return false;
  const Value* disabled = found->get("disabled");
  if (disabled == nullptr) return false;
  return disabled->untagged().as_bool().value_or(false);
}

Result<Value> headless_credentials_patch() {
  try {
    return Value::mapping({{Value("disabled"), Value(false)}, {Value("id"), Value(kCredentialsItem)}});
  } catch (const std::exception&) {
    return common::fail("internal_error: Could not construct the Harness credentials patch");
  }
}

Result<std::optional<std::string>> read(const fs::path& home, const fs::path& path) {
  ZEPTU_TRY(storage::validate_restore_path(path, home));
  return storage::read_small(path);
}

}  // namespace dsh_config
