#include "local/config/preview.hpp"

#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/parallel.hpp"
#include "common/unicode.hpp"
#include "local/config/claude_desktop.hpp"
#include "local/config/codex_writer.hpp"
#include "local/config/discovery.hpp"
#include "local/error.hpp"
#include "local/storage/guard.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/redact.hpp"
#include "local/storage/registry.hpp"
#include "local/versions/versions.hpp"
#include "toml/document.hpp"
#include "zeptu/build_settings.hpp"

namespace config {

namespace {

constexpr const char* kUnsupported =
    "unsupported_agent: Claude Desktop and Kimi require separately verified version-specific adapters";
constexpr const char* kHiddenBefore = "(credential contents hidden)";
constexpr const char* kHiddenAfter = "(API-key credentials updated; contents hidden)";
constexpr const char* kBearerMarker = "experimental_bearer_token";

// A model identifier: at most 200 bytes, not blank, no control character.
bool valid_model_id(const std::string& id) {
  return id.size() <= kMaxModelBytes && !common::is_blank(id) && !common::has_control(id);
}

// The Kimi key of a model: "zeptu_" and the identifier with every character that is not an ASCII letter
// or digit written as one "_" (a multi-byte character too).
std::string kimi_candidate(std::string_view id) {
  std::string key = "zeptu_";
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      key += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {  // continuation bytes belong to the character already written
      key += '_';
    }
  }
  return key;
}

Result<void> require_table_like(const ztoml::Document& doc, const ztoml::Path& path, std::string_view what) {
  auto item = doc.get(path);
  if (item && !item->is_table_like()) return common::fail(fmt::format("invalid_config: Kimi {} must be a table", what));
  return {};
}

Result<void> toml_step(Result<void> step) {
  if (!step) return common::fail(local::error("invalid_config", step.error()));
  return {};
}

}  // namespace

std::string api_origin() { return zeptu::build::api_origin; }
std::string gateway_base_url() { return api_origin() + "/v1"; }

Result<std::vector<std::string>> selected_models(const Json& payload, const std::string& default_model) {
  if (!valid_model_id(default_model)) return common::fail("invalid_model: Invalid model identifier");
  const Json* models = payload.is_object() ? common::member(payload, "models") : nullptr;
  if (models == nullptr) return std::vector<std::string>{default_model};
  if (!models->is_array()) return common::fail("invalid_model: models must be an array of model IDs");
  if (models->empty() || models->size() > kMaxModels) {
    return common::fail(fmt::format("invalid_model: Select between 1 and {} models", kMaxModels));
  }
  std::vector<std::string> list;
  std::set<std::string, std::less<>> seen;
  for (const auto& item : *models) {
    if (!item.is_string() || !valid_model_id(item.get_ref<const std::string&>())) {
      return common::fail("invalid_model: Invalid model identifier in models");
    }
    const auto& id = item.get_ref<const std::string&>();
    if (seen.insert(id).second) list.push_back(id);
  }
  auto it = std::find(list.begin(), list.end(), default_model);
  if (it == list.end()) return common::fail("invalid_model: The default model must be included in models");
  list.erase(it);
  list.insert(list.begin(), default_model);
  return list;
}

Result<void> push_edit(std::vector<storage::FileEdit>& edits, const fs::path& path,
                       const std::optional<std::string>& before, std::string after) {
  if (before && *before == after) return {};
  storage::FileEdit edit;
  edit.path = path;
  const std::string name = path.filename().string();
  // The marker is ASCII, which the lossy UTF-8 reading keeps byte for byte, so the bytes themselves tell.
  const auto has_marker = [](std::string_view bytes) { return bytes.find(kBearerMarker) != std::string_view::npos; };
  const bool hidden = name == "auth.json" || (name == "config.toml" && ((before && has_marker(*before)) || has_marker(after)));
  // Texts are read as lossy UTF-8; a copy is made only for bytes that are not UTF-8.
  const auto redacted = [](std::string_view bytes) {
    return common::is_valid_utf8(bytes) ? storage::redact(bytes) : storage::redact(versions::utf8_lossy(bytes));
  };
  // The two hashes and the two preview texts of a large file are made side by side.
  constexpr std::size_t kSideBySideBytes = 256 * 1024;
  const std::size_t bytes = after.size() + (before ? before->size() : 0);
  const auto done = common::run_ordered<void>(4, bytes >= kSideBySideBytes ? 4 : 1, [&](std::size_t part) -> Result<void> {
    switch (part) {
      case 0:
        if (before) edit.hash_before = storage::sha(*before);
        break;
      case 1:
        edit.hash_after = storage::sha(after);
        break;
      case 2:
        edit.before = hidden ? std::string(kHiddenBefore) : before ? redacted(*before) : std::string("(new file)");
        break;
      default:
        edit.after = hidden ? std::string(kHiddenAfter) : redacted(after);
        break;
    }
    return {};
  });
  for (const auto& part : done) {
    if (!part) return common::fail("internal_error: the file edit is incomplete");
    ZEPTU_TRY(*part);
  }
  edit.content = storage::WholeBytes(std::move(after));
  edits.push_back(std::move(edit));
  return {};
}

Result<std::string> pretty_config(const Json& value) {
  auto text = common::to_pretty(value);
  if (!text) return common::fail(local::error("invalid_config", text.error()));
  return std::move(*text);
}

Result<Json> read_config_json(const std::optional<std::string>& bytes, common::ExactNumbers* numbers) {
  if (!bytes) return Json::object();
  auto parsed = numbers != nullptr ? numbers->parse(*bytes) : common::parse_json(*bytes);
  if (!parsed) return common::fail(local::error("invalid_config", common::json_error_without_input(parsed.error())));
  return std::move(*parsed);
}

Result<std::string> pretty_config(const Json& value, const common::ExactNumbers& numbers) {
  auto text = numbers.to_pretty(value);
  if (!text) return common::fail(local::error("invalid_config", text.error()));
  return std::move(*text);
}

std::vector<std::string> set_environment(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* name : names) {
    if (std::getenv(name) != nullptr) out.emplace_back(name);
  }
  return out;
}

Result<void> claude_cli_edits(const PreviewInput& input, PreviewWork& work) {
  const fs::path path = input.home / "settings.json";
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> bytes, storage::read_small(path));
  // Members the connection does not own keep their numbers' digits (an integer beyond 64 bits included).
  common::ExactNumbers numbers;
  ZEPTU_ASSIGN_OR_RETURN(Json settings, read_config_json(bytes, &numbers));
  if (!settings.is_object()) return common::fail("invalid_config: Claude settings must be an object");
  if (!settings.contains("env")) settings["env"] = Json::object();
  Json& env = settings["env"];
  if (!env.is_object()) return common::fail("invalid_config: Claude env must be an object");
  env["ANTHROPIC_BASE_URL"] = api_origin();
  env["ANTHROPIC_AUTH_TOKEN"] = input.api_key;
  env["ANTHROPIC_MODEL"] = input.models.front();
  if (env.erase("ANTHROPIC_API_KEY") > 0) {
    work.warnings.emplace_back("Conflicting ANTHROPIC_API_KEY is removed from this settings file; original is in the backup");
  }
  for (const auto& name : set_environment({"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"})) {
    work.warnings.push_back(fmt::format("Process environment {} may override this configuration; inspect the launching shell", name));
  }
  Json options = Json::array();
  for (const auto& id : input.models) options.push_back(Json{{"model", id}, {"label", id}});
  settings["modelPicker"] = Json{{"options", std::move(options)}, {"replaceBuiltInOptions", true}};
  work.warnings.emplace_back(
      "The imported model picker requires Claude Code 2.1.242 or later; existing managed model policies still apply");
  ZEPTU_ASSIGN_OR_RETURN(std::string text, pretty_config(settings, numbers));
  ZEPTU_TRY(push_edit(work.edits, path, bytes, std::move(text)));
  return {};
}

Result<void> kimi_edits(const PreviewInput& input, PreviewWork& work) {
  const fs::path path = input.home / "config.toml";
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> bytes, storage::read_small(path));
  ztoml::Document doc;
  if (bytes) {
    if (!common::is_valid_utf8(*bytes)) return common::fail("invalid_config: stream did not contain valid UTF-8");
    // Judged by the TOML reader once, with the edits, in verify.
    auto parsed = ztoml::Document::parse_to_edit(*bytes);
    if (!parsed) return common::fail(local::error("invalid_config", parsed.error()));
    doc = std::move(*parsed);
  }
  for (const auto& [where, what] : {std::pair<ztoml::Path, const char*>{{"providers"}, "providers"},
                                    {{"providers", "zeptu"}, "providers.zeptu"},
                                    {{"models"}, "models"}}) {
    ZEPTU_TRY(require_table_like(doc, where, what));
  }
  using ztoml::Decoration;
  for (const auto& [key, value] : {std::pair<const char*, std::string>{"type", "openai_responses"},
                                   {"base_url", gateway_base_url()},
                                   {"api_key", input.api_key}}) {
    ZEPTU_TRY(toml_step(doc.set_path({"providers", "zeptu", key}, ztoml::Value(value), Decoration::drop)));
  }

  // The managed entries (provider "zeptu") naming a model are remembered by it, the later one winning.
  // The remembered entry of a selected model stays where it is, with its comments and capability fields;
  // every other managed entry leaves the table.
  std::map<std::string, std::string, std::less<>> remembered;  // model → key
  std::vector<std::string> managed_keys;
  if (auto models = doc.get({"models"})) {
    for (const auto& key : models->keys()) {
      auto entry = models->get(key);
      if (!entry || !entry->is_table_like()) continue;
      auto provider = entry->get("provider");
      if (!provider || provider->as_string() == nullptr || *provider->as_string() != "zeptu") continue;
      managed_keys.push_back(key);
      auto model = entry->get("model");
      if (model && model->as_string() != nullptr) remembered[*model->as_string()] = key;
    }
  }
  std::set<std::string, std::less<>> kept;
  for (const auto& id : input.models) {
    if (auto found = remembered.find(id); found != remembered.end()) kept.insert(found->second);
  }
  for (const auto& key : managed_keys) {
    if (kept.contains(key)) continue;
    auto removed = doc.remove({"models", key});
    if (!removed) return common::fail(local::error("invalid_config", removed.error()));
  }

  std::set<std::string, std::less<>> assigned;
  for (std::size_t i = 0; i < input.models.size(); ++i) {
    const std::string& id = input.models[i];
    const std::string candidate = kimi_candidate(id);
    auto found = remembered.find(id);
    std::string key;
    if (found != remembered.end()) {
      key = found->second;  // in place, already naming the provider and the model
    } else {
      key = candidate;
      auto present = [&](const std::string& k) { return assigned.contains(k) || doc.get({"models", k}).has_value(); };
      for (std::size_t n = 1; present(key); ++n) key = fmt::format("{}_{}", candidate, n);
    }
    assigned.insert(key);
    if (i == 0) {
      ZEPTU_TRY(toml_step(doc.set_path({"default_model"}, ztoml::Value(key), Decoration::drop)));
    }
    if (found == remembered.end()) {
      ZEPTU_TRY(toml_step(doc.set_path({"models", key, "provider"}, ztoml::Value("zeptu"), Decoration::drop)));
      ZEPTU_TRY(toml_step(doc.set_path({"models", key, "model"}, ztoml::Value(id), Decoration::drop)));
    }
    if (!doc.get({"models", key, "max_context_size"})) {
      ZEPTU_TRY(toml_step(
          doc.set_path({"models", key, "max_context_size"}, ztoml::Value(200000), Decoration::drop)));
    }
  }
  work.warnings.emplace_back(
      "Kimi config uses the official kimi-cli 1.52 schema; model capability fields are preserved and not guessed");
  // The edited text must read back as exactly the edits made, before any of it is shown or written.
  // Only the text is needed from here on: the index of the document goes before the check reads it.
  auto checked = std::move(doc).verified_text(bytes ? std::string_view(*bytes) : std::string_view());
  if (!checked) return common::fail(local::error("invalid_config", checked.error()));
  ZEPTU_TRY(push_edit(work.edits, path, bytes, std::move(*checked)));
  return {};
}

Result<Json> preview(const Json& payload) {
  ZEPTU_ASSIGN_OR_RETURN(const std::string agent, local::required(payload, "agentId"));
  if (!supported(agent)) return common::fail(kUnsupported);
  ZEPTU_ASSIGN_OR_RETURN(const fs::path home, config_home(agent, payload));
  ZEPTU_ASSIGN_OR_RETURN(const std::string model, local::required(payload, "model"));
  ZEPTU_ASSIGN_OR_RETURN(const std::string key, local::required(payload, "apiKey"));
  ZEPTU_ASSIGN_OR_RETURN(std::vector<std::string> models, selected_models(payload, model));
  if (key.size() > kMaxApiKeyBytes || common::has_control(key)) return common::fail("invalid_key: Invalid API key");

  const PreviewInput input{payload, agent, home, key, std::move(models)};
  PreviewWork work;
  Result<void> branch;
  if (agent == "kimi-code") branch = kimi_edits(input, work);
  else if (agent == "claude-desktop") branch = claude_desktop_edits(input, work);
  else if (agent == "claude-cli") branch = claude_cli_edits(input, work);
  else branch = codex_edits(input, work);
  // A client file that is not valid JSON is reported without the bytes the parser quotes from it.
  if (!branch) return common::fail(common::json_error_without_input(branch.error()));

  std::vector<fs::path> targets;
  targets.reserve(work.edits.size());
  for (const auto& edit : work.edits) targets.push_back(edit.path);
  ZEPTU_TRY(storage::guard_process(home, targets));

  storage::Plan plan = storage::new_plan("connection", home);
  plan.agent_id = agent;
  plan.stats["changedFiles"] = static_cast<std::uint64_t>(work.edits.size());
  plan.file_edits = std::move(work.edits);
  plan.related_files = std::move(work.related);
  plan.warnings = std::move(work.warnings);
  return storage::register_plan(std::move(plan));
}

}  // namespace config
