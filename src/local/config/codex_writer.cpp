#include "local/config/codex_writer.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "common/parallel.hpp"
#include "common/unicode.hpp"
#include "local/config/catalogue.hpp"
#include "local/config/codex_route.hpp"
#include "local/config/discovery.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "toml/document.hpp"

namespace config {

namespace {

using ztoml::Document;
using ztoml::Value;

// The keys an active profile may carry that are kept in step with the root, in this order.
constexpr std::array<std::string_view, 5> kSyncedKeys = {"model", "model_reasoning_effort", "model_catalog_json",
                                                        "model_provider", "openai_base_url"};
// Largest catalogue written: the bounded reader's limit, so that a later preview can read it back.
constexpr std::uintmax_t kMaxCatalogBytes = storage::kMaxConfigBytes;

Result<Document> read_config(const std::optional<std::string>& bytes) {
  if (!bytes) return Document();
  if (!common::is_valid_utf8(*bytes)) return common::fail("invalid_config: stream did not contain valid UTF-8");
  // Judged by the TOML reader once, with the edits, in verify.
  auto parsed = Document::parse_to_edit(*bytes);
  if (!parsed) return common::fail(local::error("invalid_config", parsed.error()));
  return std::move(*parsed);
}

// The effort to write: the requested one (which the default model must support), else the current one
// when the default model supports it, else the default model's own default.
Result<std::optional<std::string>> resolve_effort(const Json& payload, const Json& default_entry,
                                                  const std::optional<std::string>& current) {
  const Json& levels = default_entry.at("supported_reasoning_levels");
  auto supported = [&](const std::string& effort) {
    for (const Json& level : levels) {
      const Json* name = common::member(level, "effort");
      if (name != nullptr && name->is_string() && name->get_ref<const std::string&>() == effort) return true;
    }
    return false;
  };
  if (const Json* requested = common::member(payload, "reasoningEffort"); requested != nullptr) {
    if (!requested->is_string() || !supported(requested->get_ref<const std::string&>())) {
      return common::fail("invalid_model: Unsupported reasoning effort");
    }
    return requested->get<std::string>();
  }
  if (current && supported(*current)) return current;
  if (const Json& def = default_entry.at("default_reasoning_level"); def.is_string()) return def.get<std::string>();
  return std::nullopt;
}

// Each synced key that the active profile already holds gets the root's value, or goes when the root has
// none. Keys the profile lacks are not added; a profile that is not a table is left alone.
Result<void> sync_profile(Document& doc) {
  auto profile = doc.get({"profile"});
  if (!profile || profile->as_string() == nullptr) return {};
  const ztoml::Path table{"profiles", *profile->as_string()};
  auto entry = doc.get(table);
  if (!entry || !entry->is_table_like()) return {};
  for (std::string_view key : kSyncedKeys) {
    const std::string name(key);
    if (!doc.get(table)->get(name)) continue;
    auto root_item = doc.get({name});
    std::optional<Value> value = root_item ? root_item->value() : std::nullopt;
    if (value) {
      ZEPTU_TRY(codex_route::put_value(doc, table, name, *value));
    } else {
      ztoml::Path path = table;
      path.push_back(name);
      if (auto removed = doc.remove(path); !removed) return common::fail(local::error("invalid_config", removed.error()));
    }
  }
  return {};
}

}  // namespace

Result<void> codex_edits(const PreviewInput& input, PreviewWork& work) {
  const Json& payload = input.payload;
  const fs::path config_path = input.home / "config.toml";
  const fs::path auth_path = input.home / "auth.json";
  const fs::path catalog_path = input.home / std::string(kCodexCatalogFile);
  PreviewWork out;

  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> config_bytes, storage::read_small(config_path));
  ZEPTU_ASSIGN_OR_RETURN(Document doc, read_config(config_bytes));

  const bool preserve = common::bool_member(payload, "preserveCodexLogin").value_or(false);

  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> auth_bytes, storage::read_small(auth_path));
  // auth.json is rewritten on the API-key route: its other members keep the text of their numbers. On the
  // login-preserving route it is only looked at, as the client reads it.
  common::ExactNumbers auth_numbers;
  ZEPTU_ASSIGN_OR_RETURN(Json auth, read_config_json(auth_bytes, preserve ? nullptr : &auth_numbers));

  if (preserve && (!has_chatgpt_login(auth) || codex_route::effective(doc, "forced_login_method") == "api")) {
    return common::fail("codex_login_required: ChatGPT login is missing or disabled");
  }

  const std::string target_provider = preserve ? std::string(codex_route::kManagedProvider) : "openai";
  if (codex_route::effective(doc, "model_provider").value_or("openai") != target_provider) {
    out.warnings.emplace_back("Changing the Codex provider may separate existing history");
  }
  const std::optional<std::string> current_effort = codex_route::effective(doc, "model_reasoning_effort");

  ZEPTU_TRY(codex_route::check_effective_route(doc));
  ZEPTU_TRY(codex_route::put_value(doc, {}, "model", Value(input.models.front())));
  ZEPTU_TRY(codex_route::configure_provider(doc, input.api_key, preserve));

  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> catalog_bytes, storage::read_small(catalog_path));
  Json catalog = codex_catalog(input.models, payload, codex_instructions_for(input.agent_id));
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> effort,
                         resolve_effort(payload, catalog.at("models").at(0), current_effort));
  if (effort) {
    ZEPTU_TRY(codex_route::put_value(doc, {}, "model_reasoning_effort", Value(*effort)));
  } else if (payload.contains("reasoning")) {
    if (auto removed = doc.remove({"model_reasoning_effort"}); !removed) {
      return common::fail(local::error("invalid_config", removed.error()));
    }
  }

  ZEPTU_ASSIGN_OR_RETURN(std::string catalog_text, pretty_config(catalog));
  catalog = Json();  // only its text is needed from here on
  if (catalog_text.size() > kMaxCatalogBytes) {
    return common::fail("invalid_model: Model catalog exceeds the configuration size limit");
  }
  ZEPTU_ASSIGN_OR_RETURN(const std::string catalog_path_text, storage::path_to_text(catalog_path));
  ZEPTU_TRY(codex_route::put_value(doc, {}, "model_catalog_json", Value(catalog_path_text)));
  ZEPTU_TRY(sync_profile(doc));

  if (!preserve && doc.get({"forced_login_method"})) {
    if (auto removed = doc.remove({"forced_login_method"}); !removed) {
      return common::fail(local::error("invalid_config", removed.error()));
    }
    out.warnings.emplace_back("forced_login_method was removed for API-key mode; original remains backed up");
  }
  // The edited text must read back as exactly the edits made before any of it is shown or written. Only
  // the text is needed from here on: the index of the document goes before the reader reads the text,
  // and the two file edits that need only the final texts are made beside that reading.
  const ztoml::EditedText edited = std::move(doc).finish();
  const std::string_view original = config_bytes ? std::string_view(*config_bytes) : std::string_view();
  auto steps = common::run_ordered<void>(2, 2, [&](std::size_t step) -> Result<void> {
    if (step == 0) return edited.check(original);
    ZEPTU_TRY(push_edit(out.edits, catalog_path, catalog_bytes, std::move(catalog_text)));
    return push_edit(out.edits, config_path, config_bytes, edited.text());
  });
  if (steps[0] && !*steps[0]) return common::fail(local::error("invalid_config", steps[0]->error()));
  for (const auto& step : steps) {
    if (!step) return common::fail("internal_error: the Codex configuration edit is incomplete");
    ZEPTU_TRY(*step);
  }

  if (preserve) {
    out.related.push_back(storage::RelatedFile{
        auth_path, auth_bytes ? std::optional<std::string>(storage::sha(*auth_bytes)) : std::nullopt});
  } else {
    if (!auth.is_object()) return common::fail("invalid_config: auth.json must be an object");
    auth.erase("tokens");
    auth.erase("last_refresh");
    auth["auth_mode"] = "apikey";
    auth["OPENAI_API_KEY"] = input.api_key;
    ZEPTU_ASSIGN_OR_RETURN(std::string auth_text, pretty_config(auth, auth_numbers));
    ZEPTU_TRY(push_edit(out.edits, auth_path, auth_bytes, std::move(auth_text)));
  }

  for (const auto& name : set_environment({"OPENAI_BASE_URL", "OPENAI_API_KEY", "CODEX_API_KEY"})) {
    out.warnings.push_back(fmt::format("Process environment {} may override the saved configuration", name));
  }

  for (auto& edit : out.edits) work.edits.push_back(std::move(edit));
  for (auto& warning : out.warnings) work.warnings.push_back(std::move(warning));
  for (auto& related : out.related) work.related.push_back(std::move(related));
  return {};
}

}  // namespace config
