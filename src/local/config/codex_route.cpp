#include "local/config/codex_route.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "local/config/preview.hpp"
#include "local/error.hpp"

namespace codex_route {

namespace {

using ztoml::Document;
using ztoml::Item;
using ztoml::Path;
using ztoml::Value;

const std::string* string_of(const std::optional<Item>& item) { return item ? item->as_string() : nullptr; }

// A profile name written as a quoted string: double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted_name(std::string_view text) {
  std::string out = "\"";
  auto code_points = common::decode_utf8(text);
  if (!code_points) {
    for (char c : text) out += c;  // the document is UTF-8, so this does not happen
    return out + "\"";
  }
  for (char32_t c : *code_points) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (common::is_control(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out += common::encode_utf8(c);
        }
    }
  }
  return out + "\"";
}

// Wraps an edit error of the document as a configuration error.
common::Result<void> edit_step(common::Result<void> step) {
  if (!step) return common::fail(local::error("invalid_config", step.error()));
  return {};
}

}  // namespace

std::optional<std::string> non_empty_str(const std::optional<Item>& item) {
  const std::string* text = string_of(item);
  if (text == nullptr || common::is_blank(*text)) return std::nullopt;
  return std::string(common::trim_white_space(*text));
}

std::optional<std::string> effective(const Document& document, std::string_view key) {
  if (const std::string* profile = string_of(document.get({"profile"}))) {
    if (auto item = document.get({"profiles", *profile, std::string(key)})) {
      if (const std::string* text = item->as_string()) return *text;
      return std::nullopt;
    }
  }
  if (const std::string* text = string_of(document.get({std::string(key)}))) return *text;
  return std::nullopt;
}

bool managed_provider(const Document& document) {
  auto provider = document.get({"model_providers", std::string(kManagedProvider)});
  if (!provider || !provider->is_table_like() || provider->size() != 5) return false;
  auto equals = [&](std::string_view key, std::string_view expected) {
    const std::string* text = string_of(provider->get(key));
    return text != nullptr && *text == expected;
  };
  auto auth = provider->get("requires_openai_auth");
  return equals("name", kManagedName) && equals("base_url", config::gateway_base_url()) &&
         equals("wire_api", "responses") && auth && auth->kind() == ztoml::Kind::boolean &&
         auth->as_bool() == true && non_empty_str(provider->get("experimental_bearer_token")).has_value();
}

common::Result<void> check_effective_route(const Document& document) {
  auto name = non_empty_str(document.get({"profile"}));
  if (!name) return {};
  auto profiles = document.get({"profiles"});
  if (!profiles || !profiles->is_table_like()) return {};
  auto profile = profiles->get(*name);
  if (!profile || !profile->is_table_like()) return {};

  std::string_view offending;
  if (auto provider = non_empty_str(profile->get("model_provider"))) {
    if (!(*provider == "openai" || (*provider == kManagedProvider && managed_provider(document)))) {
      offending = "model_provider";
    }
  }
  if (offending.empty()) {
    if (auto url = non_empty_str(profile->get("openai_base_url")); url && *url != config::gateway_base_url()) {
      offending = "openai_base_url";
    }
  }
  if (offending.empty() && non_empty_str(profile->get("experimental_bearer_token"))) {
    offending = "experimental_bearer_token";
  }
  if (offending.empty()) return {};
  return common::fail(fmt::format(
      "invalid_config: Active Codex profile {} overrides {}. Update the profile to use the Zeptu route before "
      "connecting.",
      quoted_name(*name), offending));
}

common::Result<void> put_value(Document& document, const Path& table, std::string_view key, const Value& value) {
  return edit_step(document.set(table, key, value, ztoml::Decoration::keep));
}

common::Result<void> configure_provider(Document& document, std::string_view api_key, bool preserve_login) {
  const std::string managed_key(kManagedProvider);
  const std::string base_url = config::gateway_base_url();
  auto providers = document.get({"model_providers"});
  const bool member_exists = providers && providers->is_table_like() && providers->get(managed_key).has_value();

  if (!preserve_login) {
    if (managed_provider(document)) {
      auto removed = document.remove({"model_providers", managed_key});
      if (!removed) return common::fail(local::error("invalid_config", removed.error()));
    }
    ZEPTU_TRY(put_value(document, {}, "model_provider", Value("openai")));
    return put_value(document, {}, "openai_base_url", Value(base_url));
  }

  if (member_exists && !managed_provider(document)) {
    return common::fail("codex_provider_conflict: Existing zeptu_connect provider is not managed by Zeptu");
  }
  if (providers && providers->kind() != ztoml::Kind::table) {
    return common::fail("codex_provider_conflict: Expected a model_providers table");
  }
  if (auto removed = document.remove({"openai_base_url"}); !removed) {
    return common::fail(local::error("invalid_config", removed.error()));
  }
  const Value::Table entries{
      {"name", Value(kManagedName)},
      {"base_url", Value(base_url)},
      {"wire_api", Value("responses")},
      {"experimental_bearer_token", Value(api_key)},
      {"requires_openai_auth", Value(true)},
  };
  if (!providers) {
    ZEPTU_TRY(edit_step(document.ensure_table({"model_providers"})));
  }
  ZEPTU_TRY(edit_step(document.set_table({"model_providers"}, managed_key, entries)));
  return put_value(document, {}, "model_provider", Value(std::string(kManagedProvider)));
}

}  // namespace codex_route
