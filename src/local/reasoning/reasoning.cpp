/*
 * Works out which effort levels each model of a payload accepts and which one to preselect. For
 * each entry, capabilities tries normalize on the entry itself, then on the catalogue model with
 * the same slug, and last the fixed table behind fallback. An answer is an object with levels and
 * default, or null when no source has one. Both low_to and normalize walk kLevels, so levels come
 * out in that order however the input lists them.
 */
#include "local/reasoning/reasoning.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "local/error.hpp"
#include "local/versions/versions.hpp"

namespace reasoning {
namespace {

// The default is not checked against the levels, so a table row must name one that lies between
// "low" and its last level.
Json caps(std::vector<std::string_view> levels, std::string_view default_level) {
  Json list = Json::array();
  for (auto l : levels) list.push_back(std::string(l));
  return Json{{"levels", std::move(list)}, {"default", std::string(default_level)}};
}

// The leading run of levels from "low" up to and including `last`.
std::vector<std::string_view> low_to(std::string_view last) {
  std::vector<std::string_view> out;
  bool on = false;
  for (auto l : kLevels) {
    if (l == "low") on = true;
    if (on) out.push_back(l);
    // `last` must be "low" or a later level; otherwise this never matches and the run goes on to
    // the end of kLevels. "max" gives low, medium, high, xhigh, max.
    if (on && l == last) break;
  }
  return out;
}

// Built on the first call, once even with several threads, and not changed afterwards, so
// references into it stay valid. std::less<> lets fallback search with a string_view without
// making a string.
const std::map<std::string, Json, std::less<>>& table() {
  static const std::map<std::string, Json, std::less<>> t = [] {
    struct Row {
      const char* id;
      const char* last;
      const char* def;
    };
    static constexpr Row rows[] = {
        {"gpt-5.2", "xhigh", "medium"},
        {"gpt-5.3-codex", "xhigh", "medium"},
        {"gpt-5.4", "xhigh", "xhigh"},
        {"gpt-5.4-mini", "xhigh", "medium"},
        {"gpt-5.5", "xhigh", "medium"},
        {"gpt-5.6-luna", "max", "medium"},
        {"gpt-5.6-sol", "ultra", "low"},
        {"gpt-5.6-terra", "ultra", "medium"},
        {"gpt-6-astra", "ultra", "low"},
        {"gpt-6-luna", "max", "medium"},
        {"gpt-6-sol", "ultra", "medium"},
        {"gpt-6.1-sol", "ultra", "low"},
        {"gpt-6.1-terra", "ultra", "medium"},
        {"gpt-6.2-astra", "ultra", "low"},
        {"gpt-6.2-sol", "ultra", "low"},
        {"gpt-6.3-astra", "persistent", "low"},
        {"codex-auto-review", "max", "medium"},
        {"gpt-daybreak-blue-latest", "ultra", "low"},
        {"gpt-daybreak-red-latest", "ultra", "medium"},
    };
    std::map<std::string, Json, std::less<>> m;
    for (const auto& r : rows) m.emplace(r.id, caps(low_to(r.last), r.def));
    return m;
  }();
  return t;
}

// Accepts any JSON value: one that is not an object gives null, just like a missing key. The
// result points into the object.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An item may be the level itself or an object naming it, so both "low" and {"effort": "low"}
// count.
bool holds_level(const Json& items, std::string_view level) {
  for (const auto& item : items) {
    if (item.is_string() && item.get_ref<const std::string&>() == level) return true;
    if (const Json* effort = member(item, "effort"); effort && effort->is_string() &&
                                                       effort->get_ref<const std::string&>() == level) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Json> normalize(const Json& value) {
  const Json* items = member(value, "levels");
  // Only a missing "levels" leads here. A "levels" that is present but null still hides the second
  // key, and the result is none.
  if (items == nullptr) items = member(value, "supported_reasoning_levels");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  std::vector<std::string_view> kept;
  // Looking up each known level, rather than copying the items, drops unknown names and duplicates
  // and fixes the order: ["high", "turbo", "low", "low"] becomes low, high.
  for (auto level : kLevels) {
    if (holds_level(*items, level)) kept.push_back(level);
  }
  std::optional<std::string> declared;
  // The first key holding a string wins, even if that level turns out not to be kept; a "default"
  // that is not a string lets the second key speak.
  for (const char* key : {"default", "default_reasoning_level"}) {
    if (const Json* d = member(value, key); d && d->is_string()) {
      declared = d->get<std::string>();
      break;
    }
  }
  Json levels = Json::array();
  for (auto l : kept) levels.push_back(std::string(l));
  auto has = [&](std::string_view l) { return std::find(kept.begin(), kept.end(), l) != kept.end(); };
  Json chosen = nullptr;
  // A declared default counts only if it was kept. With low and high kept and "max" declared,
  // there is no medium either, so the lowest, low, is chosen. With nothing kept the default stays
  // null.
  if (declared && has(*declared)) chosen = *declared;
  else if (has("medium")) chosen = "medium";
  else if (!kept.empty()) chosen = std::string(kept.front());
  return Json{{"levels", std::move(levels)}, {"default", std::move(chosen)}};
}

Json fallback(std::string_view model) {
  auto it = table().find(model);
  return it == table().end() ? Json(nullptr) : it->second;
}

common::Result<Json> capabilities(const Json& payload) {
  const Json* entries = member(payload, "entries");
  if (entries == nullptr || !entries->is_array() || entries->size() > kMaxEntries) {
    return common::fail("invalid_model: Invalid Codex directory");
  }
  // Read once for all entries. It must outlive the loop, because models and listed point into it.
  const Json catalogue = versions::bundled_models().value_or(Json(nullptr));
  const Json* models = member(catalogue, "models");
  Json result = Json::object();
  for (const auto& entry : *entries) {
    // One entry without a usable id fails the whole call; no partial result is returned.
    ZEPTU_ASSIGN_OR_RETURN(const std::string id, local::required(entry, "id"));
    std::string_view lookup = id;
    // "openai/gpt-5.4" is looked up as "gpt-5.4", but the result is still stored under the full
    // id.
    if (lookup.size() > 6 && lookup.starts_with("openai/")) lookup.remove_prefix(7);
    const Json* listed = nullptr;
    if (models != nullptr && models->is_array()) {
      for (const auto& model : *models) {
        if (const Json* slug = member(model, "slug"); slug && slug->is_string() &&
                                                      slug->get_ref<const std::string&>() == lookup) {
          listed = &model;
          break;
        }
      }
    }
    auto answer = normalize(entry);
    // An entry with an empty levels array already counts as an answer, so neither the catalogue
    // nor the table replaces it.
    if (!answer && listed != nullptr) answer = normalize(*listed);
    result[id] = answer ? std::move(*answer) : fallback(lookup);
  }
  return result;
}

}  // namespace reasoning
