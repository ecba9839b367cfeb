/*
 * Builds the model catalogue as JSON and finds the instruction text that goes into it. The text
 * comes from the connected client's own model listing: the client is located, its listing obtained
 * and the default model's text checked, and a failure at any of these steps leads to the embedded
 * text. The catalogue builder takes the chosen text as an argument and combines it with per-model
 * reasoning levels, so it runs no client itself.
 */
#include "local/config/catalogue.hpp"

#include <cstddef>
#include <limits>

#include "common/unicode.hpp"
#include "local/config/discovery.hpp"
#include "local/reasoning/reasoning.hpp"

namespace config {

namespace {

using common::Json;

// The base instruction text, embedded at build time from the file that the build settings name.
constexpr unsigned char kInstructionBytes[] = {
#include "zeptu/codex_base_instructions.inc"
};

// The capabilities of one model: the payload's own declaration under its full identifier when it
// normalises, else the built-in table for the identifier without "openai/" (null when unknown).
Json capabilities_of(const std::string& model, const Json& payload) {
  if (payload.is_object()) {
    if (const Json* reasoning = common::member(payload, "reasoning"); reasoning != nullptr && reasoning->is_object()) {
      if (const Json* declared = common::member(*reasoning, model); declared != nullptr) {
        // A declaration that does not normalise is not an error: control falls through to the
        // built-in table.
        if (auto caps = reasoning::normalize(*declared)) return *caps;
      }
    }
  }
  std::string_view id = model;
  // The prefix is seven characters long, so "openai/abc" is looked up as "abc". The payload lookup
  // above used the full identifier.
  if (id.size() > 6 && id.starts_with("openai/")) id.remove_prefix(7);
  return reasoning::fallback(id);
}

// Null capabilities give an empty level list and a null default level; the entry is still written.
Json entry_of(const std::string& model, std::size_t position, const Json& caps, std::string_view instructions) {
  Json levels = Json::array();
  Json default_level = nullptr;
  if (caps.is_object()) {
    if (const Json* list = common::member(caps, "levels"); list != nullptr && list->is_array()) {
      // A level serves as its own description: "high" becomes {"effort": "high", "description":
      // "high"}.
      for (const Json& level : *list) levels.push_back(Json{{"effort", level}, {"description", level}});
    }
    if (const Json* def = common::member(caps, "default"); def != nullptr) default_level = *def;
  }
  Json entry = Json::object();
  entry["slug"] = model;
  entry["display_name"] = model;
  entry["description"] = nullptr;
  entry["default_reasoning_level"] = std::move(default_level);
  entry["supported_reasoning_levels"] = std::move(levels);
  entry["shell_type"] = "shell_command";
  entry["visibility"] = "list";
  entry["supported_in_api"] = true;
  entry["priority"] = static_cast<std::uint64_t>(position);
  entry["availability_nux"] = nullptr;
  entry["upgrade"] = nullptr;
  entry["base_instructions"] = std::string(instructions);
  entry["include_skills_usage_instructions"] = false;
  entry["include_apps_usage_instructions"] = false;
  entry["include_plugin_usage_instructions"] = false;
  entry["supports_reasoning_summary_parameter"] = false;
  entry["supports_reasoning_summaries"] = false;
  entry["supports_parallel_tool_calls"] = false;
  entry["support_verbosity"] = false;
  entry["default_verbosity"] = nullptr;
  entry["apply_patch_tool_type"] = nullptr;
  entry["truncation_policy"] = Json{{"mode", "bytes"}, {"limit", 10000}};
  entry["context_window"] = nullptr;
  entry["experimental_supported_tools"] = Json::array();
  entry["input_modalities"] = Json::array({"text"});
  return entry;
}

// The rank of a listing item by its "priority": a number, or after every number when it has none.
double priority_of(const Json& item) {
  const Json* priority = common::member(item, "priority");
  if (priority != nullptr && priority->is_number()) return priority->get<double>();
  // Infinity sorts after every finite priority. Two items without a number compare as equal, so
  // the earlier one stays.
  return std::numeric_limits<double>::infinity();
}

}  // namespace

std::optional<fs::path> codex_client(std::string_view agent_id) {
  if (agent_id == "codex-cli") return path_command("codex");
  if (agent_id == "codex-desktop") {
    auto app = installed_desktop(agent_id);
    if (!app) return std::nullopt;
    // The tool is looked up inside the application bundle, so an installed application without an
    // executable there gives no client.
    fs::path tool = *app / "Contents" / "Resources" / "codex";
    if (!is_executable_file(tool)) return std::nullopt;
    return tool;
  }
  return std::nullopt;
}

std::optional<std::string> listed_base_instructions(const versions::BundledListing& listing) {
  const Json* models = common::member(listing.value, "models");
  if (models == nullptr || !models->is_array()) return std::nullopt;
  const Json* first = nullptr;
  for (const Json& item : *models) {
    if (!item.is_object()) continue;
    // The strict comparison keeps the first item on a tie: with priorities 5, none, 2, 2 the third
    // item wins.
    if (first == nullptr || priority_of(item) < priority_of(*first)) first = &item;
  }
  if (first == nullptr) return std::nullopt;
  // Only the chosen item is consulted. If its text is missing or unusable, no other item is tried.
  const Json* text = common::member(*first, "base_instructions");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  const std::string& value = text->get_ref<const std::string&>();
  if (value.size() > kMaxListedInstructionBytes || common::is_blank(value)) return std::nullopt;
  // Output that was not UTF-8 reached the parser with U+FFFD in place of each bad sequence: a text that
  // holds one may be damaged, so it is not taken.
  if (!listing.was_utf8 && value.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
  return value;
}

std::string codex_instructions_for(std::string_view agent_id) {
  if (auto tool = codex_client(agent_id)) {
    if (auto listing = versions::bundled_listing(*tool)) {
      if (auto text = listed_base_instructions(*listing)) return std::move(*text);
    }
  }
  return std::string(codex_base_instructions());
}

// The view covers a static array, so it stays valid for the whole run. Its length comes from the
// array size, so do not count on a terminating NUL.
std::string_view codex_base_instructions() {
  return std::string_view(reinterpret_cast<const char*>(kInstructionBytes), sizeof kInstructionBytes);
}

// Each entry holds its own copy of the instructions: ten models with a 64 KiB text make about 640
// KiB. The index becomes the priority, so reordering the models changes which one is the default.
Json codex_catalog(const std::vector<std::string>& models, const Json& payload, std::string_view base_instructions) {
  Json entries = Json::array();
  for (std::size_t i = 0; i < models.size(); ++i) {
    entries.push_back(entry_of(models[i], i, capabilities_of(models[i], payload), base_instructions));
  }
  return Json{{"models", std::move(entries)}};
}

}  // namespace config
