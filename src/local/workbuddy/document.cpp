/*
 * Turns the bytes of the models file into a JSON value, edits its model list and allow-list, and
 * writes it back as text. Both document shapes are read through model_list, so the shape matters
 * again only where an edited list is put back. The provider mark tells this application's entries
 * from others, while the trimmed identifier decides which entries a newly selected model replaces.
 * Failures come back as text that begins with an error code.
 */
#include "local/workbuddy/document.hpp"

#include <map>
#include <set>

#include "common/unicode.hpp"
#include "zeptu/build_settings.hpp"

namespace workbuddy {
namespace {

using common::fail;

constexpr const char* kInvalidModels = "invalid_config: WorkBuddy models must be an array";
constexpr const char* kInvalidShape = "invalid_config: WorkBuddy models.json must be an object or array";

// Strips any number of leading U+FEFF (EF BB BF).
std::string_view skip_byte_order_marks(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// The type test has to come first, because get_ref throws when the value is not a string.
bool is_string_equal(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace

std::string gateway_url() { return std::string(zeptu::build::api_origin) + "/v1/chat/completions"; }

std::string_view provider_id() { return zeptu::build::app_identifier; }

Result<Json> parse_document(const std::optional<std::string>& bytes, common::ExactNumbers* numbers) {
  if (!bytes) return Json::object();
  if (!common::is_valid_utf8(*bytes)) return fail("invalid_config: WorkBuddy models.json must use UTF-8");
  std::string_view text = common::trim_white_space(skip_byte_order_marks(*bytes));
  if (text.empty()) return Json::object();
  auto parsed = numbers != nullptr ? numbers->parse(text) : common::parse_json(text);
  if (!parsed) return fail("invalid_config: WorkBuddy models.json contains invalid JSON");
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object() && !parsed->is_array()) return fail(kInvalidShape);
  return std::move(*parsed);
}

// Returns a copy of the list, never a reference. edit relies on this when it moves entries out of
// the list while the document still holds its own.
Result<Json> model_list(const Json& document) {
  if (document.is_array()) return document;
  if (!document.is_object()) return Json::array();
  auto it = document.find("models");
  if (it == document.end() || it->is_null()) return Json::array();
  if (!it->is_array()) return fail(kInvalidModels);
  return *it;
}

// The pointer leads into the document itself, so it is valid only as long as the document lives
// and its allow-list is not replaced.
const Json* allow_list(const Json& document) {
  if (!document.is_object()) return nullptr;
  auto it = document.find("availableModels");
  if (it == document.end() || !it->is_array()) return nullptr;
  return &*it;
}

// Because of the trim, " m1 " and "m1" count as the same model in the edit and in the restore
// merge. A blank identifier is still a present value, so a caller that needs a usable one must
// also test for empty.
std::optional<std::string> model_id(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("id");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return std::string(common::trim_white_space(it->get_ref<const std::string&>()));
}

bool is_managed(const Json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find(kProviderMark);
  return it != entry.end() && is_string_equal(*it, provider_id());
}

std::optional<Json> configured_entry(const Json& models, const Json* allow) {
  if (!models.is_array()) return std::nullopt;
  const std::string url = gateway_url();
  // An absent or empty allow-list admits every identifier; only a list with items restricts. The
  // set below holds views into those items, which outlive it.
  const bool restricted = allow != nullptr && allow->is_array() && !allow->empty();
  std::set<std::string_view> listed;
  if (restricted) {
    for (const auto& item : *allow) {
      if (item.is_string()) listed.insert(item.get_ref<const std::string&>());
    }
  }
  auto passes = [&](const Json& entry) {
    auto id = model_id(entry);
    if (!id || id->empty()) return false;
    if (restricted && !listed.contains(*id)) return false;
    auto u = entry.find("url");
    if (u == entry.end() || !is_string_equal(*u, url)) return false;
    auto key = entry.find("apiKey");
    return key != entry.end() && key->is_string() && !common::is_blank(key->get_ref<const std::string&>());
  };
  const Json* first = nullptr;
  // A managed entry that passes wins at once, even behind an unmarked one: for [A unmarked, B
  // managed], both passing, the result is B. A is remembered and returned only when no managed
  // entry passes.
  for (const auto& entry : models) {
    if (!passes(entry)) continue;
    if (is_managed(entry)) return entry;
    if (first == nullptr) first = &entry;
  }
  if (first != nullptr) return *first;
  return std::nullopt;
}

Result<void> edit(Json& document, const std::vector<std::string>& models, const std::string& api_key) {
  ZEPTU_ASSIGN_OR_RETURN(Json list, model_list(document));
  if (!document.is_object() && !document.is_array()) return fail(kInvalidShape);

  const std::set<std::string, std::less<>> selected(models.begin(), models.end());
  std::map<std::string, Json, std::less<>> captured;
  Json staying = Json::array();
  // Old entries fall into three groups. Managed ones leave the list and are kept whole as
  // templates; unmarked ones with a selected identifier give up only their capability fields; the
  // rest stay in their order. When several managed entries share an identifier, the last one
  // becomes the template.
  for (auto& entry : list) {
    auto id = model_id(entry);
    if (is_managed(entry)) {
      if (id) captured[*id] = entry;
      continue;
    }
    if (id && selected.contains(*id)) {
      // A field already captured is not overwritten. If a managed entry has contextWindow 1000 and
      // a later unmarked one has 2000 and supportsImages true, the new entry gets 1000 and true.
      Json& base = captured.try_emplace(*id, Json::object()).first->second;
      for (std::string_view field : kCapabilityFields) {
        auto it = entry.find(field);
        if (it != entry.end() && !base.contains(field)) base[std::string(field)] = *it;
      }
      continue;
    }
    staying.push_back(std::move(entry));
  }

  // These are managed entries whose model is no longer wanted, since unmarked entries are captured
  // only when selected. With a and b managed and b and c selected, a is stale.
  std::set<std::string, std::less<>> stale;
  for (const auto& [id, base] : captured) {
    if (!selected.contains(id)) stale.insert(id);
  }

  const std::string url = gateway_url();
  for (const auto& model : models) {
    Json entry = Json::object();
    // A replaced managed entry is reused whole, so members other than the six set below survive
    // the reconnect.
    if (auto node = captured.extract(model)) entry = std::move(node.mapped());
    entry["id"] = model;
    entry["name"] = "Zeptu";
    entry["vendor"] = "Zeptu";
    entry["url"] = url;
    entry["apiKey"] = api_key;
    entry[std::string(kProviderMark)] = std::string(provider_id());
    staying.push_back(std::move(entry));
  }

  if (document.is_array()) {
    document = std::move(staying);
    return {};
  }
  document["models"] = std::move(staying);

  auto allow = document.find("availableModels");
  // An empty list restricts nothing. Adding the selected models to it would turn it into a
  // restriction that shuts out every other model, so it is left empty.
  if (allow == document.end() || !allow->is_array() || allow->empty()) return {};
  Json kept = Json::array();
  std::set<std::string, std::less<>> present;
  // Stale identifiers go, and all other items, including those that are not strings, keep their
  // order. With a stale and b selected, ["a","x"] becomes ["x","b"].
  for (auto& item : *allow) {
    if (item.is_string()) {
      const auto& text = item.get_ref<const std::string&>();
      if (stale.contains(text)) continue;
      present.insert(text);
    }
    kept.push_back(std::move(item));
  }
  for (const auto& model : models) {
    // The insert succeeds only for a name not seen yet, so a model already listed is not added
    // twice.
    if (present.insert(model).second) kept.push_back(model);
  }
  *allow = std::move(kept);
  return {};
}

Result<std::string> output_bytes(const Json& document, const common::ExactNumbers* numbers) {
  ZEPTU_ASSIGN_OR_RETURN(std::string pretty, numbers != nullptr ? numbers->to_pretty(document) : common::to_pretty(document));
  // The line feed is part of the bytes that are hashed. recover_applied compares a hash of this
  // output, so a change to the output form would stop it from recognising what an earlier
  // connection wrote.
  pretty.push_back('\n');
  return pretty;
}

}  // namespace workbuddy
