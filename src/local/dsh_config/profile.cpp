#include "local/dsh_config/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <vector>

#include "common/unicode.hpp"

namespace dsh_config {
namespace {

using zyaml::Value;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view skip_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (!is_space(c)) return false;
  }
  return true;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// One line of a text: its offset and its bytes up to and including the line feed.
struct Line {
  std::size_t offset;
  std::string_view bytes;
};

// Calls `each` with every line of the text in order, without collecting them.
template <class Each>
void for_each_line(std::string_view text, Each&& each) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    each(Line{at, text.substr(at, end - at)});
    at = end;
  }
}

bool is_item_start(std::string_view line) {
  line = skip_boms(line);
  if (line.starts_with("- ")) return true;
  return line.starts_with("-") && is_blank_line(line.substr(1));
}

bool is_document_end(std::string_view line) {
  return trim_end(line) == "..." || line.starts_with("... #");
}

// A whole-line comment after optional indentation (and, for the first line, byte-order marks).
bool is_comment_line(std::string_view line) { return trim_start(skip_boms(line)).starts_with("#"); }

// The comment at the end of a line of an item-less document, from its "#" to the line end: a "#" after
// white space. Such a document holds no text in which a "#" could be anything else.
std::optional<std::string_view> trailing_comment(std::string_view line) {
  for (std::size_t at = 1; at < line.size(); ++at) {
    if (line[at] == '#' && (line[at - 1] == ' ' || line[at - 1] == '\t')) return line.substr(at);
  }
  return std::nullopt;
}

const std::string* string_of(const Value* value) { return value ? value->untagged().as_string() : nullptr; }

// The reader's failure as this engine words it.
std::string invalid_yaml(const zyaml::ReadError& error, std::string_view label) {
  std::string where;
  if (error.line && error.column) where = fmt::format(" at line {}, column {}", *error.line, *error.column);
  return fmt::format("invalid_config: Invalid {} YAML{}", label, where);
}

// Proves an edited patch: its text reads as a profile whose items equal the expected ones. The items are
// compared one at a time as the reader completes them, so that the edited text is never held as a tree.
Result<void> read_back(std::string_view text, const std::vector<const Value*>& expected) {
  std::size_t count = 0;
  bool same = true;
  auto root = zyaml::read(skip_boms(text), [&](Value&& item) {
    if (same && (count >= expected.size() || !(item == *expected[count]))) same = false;
    ++count;
  });
  if (!root) return common::fail(invalid_yaml(root.error(), kProfileLabel));
  if (!root->is_null() && root->type() != zyaml::Type::sequence) {
    return common::fail("invalid_config: DeepSeek Harness profile must contain a YAML sequence");
  }
  if (!same || count != expected.size()) {
    return common::fail("invalid_config: The edited DeepSeek Harness patch changes unrelated YAML");
  }
  return {};
}

// The position of the item with that id among the items, or none; the duplicate conflict when two have it.
Result<std::optional<std::size_t>> index_of(const std::vector<const Value*>& items, std::string_view id);

}  // namespace

Result<std::string_view> config_text(const std::optional<std::string>& bytes) {
  if (!bytes) return std::string_view();
  if (!common::is_valid_utf8(*bytes)) return common::fail("invalid_config: DeepSeek Harness configuration must be UTF-8");
  return std::string_view(*bytes);
}

Result<Value> parse(std::string_view text, std::string_view label) {
  auto value = zyaml::read(skip_boms(text));
  if (!value) return common::fail(invalid_yaml(value.error(), label));
  return std::move(*value);
}

bool has_yaml_references(std::string_view text) {
  bool found = false;
  for_each_line(text, [&](const Line& line) {
    if (found) return;
    std::string_view bytes = line.bytes;
    if (bytes.ends_with('\n')) bytes.remove_suffix(1);
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    if (trim_start(bytes).starts_with("#")) return;
    if (bytes.find("!!") != std::string_view::npos || bytes.find(":&") != std::string_view::npos ||
        bytes.find(":*") != std::string_view::npos) {
      found = true;
      return;
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
      while (at < bytes.size() && is_space(bytes[at])) ++at;
      std::size_t end = at;
      while (end < bytes.size() && !is_space(bytes[end])) ++end;
      std::string_view word = bytes.substr(at, end - at);
      if (!word.empty() && (word == "<<:" || word[0] == '!' || word[0] == '&' || word[0] == '*')) {
        found = true;
        return;
      }
      at = end;
    }
  });
  return found;
}

Result<const Value*> providers(const Value& item) {
  const Value* config = item.get("config");
  if (config == nullptr || config->untagged().is_null()) return static_cast<const Value*>(nullptr);
  if (config->untagged().as_mapping() == nullptr) {
    return common::fail("invalid_config: DeepSeek Harness llm-pi-ai config must be a mapping");
  }
  const Value* found = config->get("providers");
  if (found == nullptr || found->untagged().is_null()) return static_cast<const Value*>(nullptr);
  if (found->untagged().as_mapping() == nullptr) {
    return common::fail("invalid_config: DeepSeek Harness providers must be a mapping");
  }
  return found;
}

Result<Profile> Profile::parse(std::string_view text) {
  ZEPTU_ASSIGN_OR_RETURN(Value value, dsh_config::parse(text, kProfileLabel));
  Profile profile;
  profile.text = text;
  if (value.is_null()) return profile;
  if (value.type() != zyaml::Type::sequence) {
    return common::fail("invalid_config: DeepSeek Harness profile must contain a YAML sequence");
  }
  profile.items = std::move(*value.as_sequence());
  return profile;
}

namespace {

template <class Items, class At>
Result<std::optional<std::size_t>> find_id(const Items& items, std::string_view id, At at) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string* item_id = string_of(at(items[i]).get("id"));
    if (item_id == nullptr || *item_id != id) continue;
    if (found) return common::fail(fmt::format("dsh_config_conflict: Duplicate {} patch", id));
    found = i;
  }
  return found;
}

Result<std::optional<std::size_t>> index_of(const std::vector<const Value*>& items, std::string_view id) {
  return find_id(items, id, [](const Value* item) -> const Value& { return *item; });
}

}  // namespace

Result<std::optional<std::size_t>> Profile::index(const zyaml::Sequence& items, std::string_view id) {
  return find_id(items, id, [](const Value& item) -> const Value& { return item; });
}

Result<const Value*> Profile::item(const zyaml::Sequence& items, std::string_view id) {
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::size_t> at, index(items, id));
  if (!at) return static_cast<const Value*>(nullptr);
  return &items[*at];
}

Result<void> Profile::check_route_insert(const zyaml::Sequence& items) {
  for (const Value& item : items) {
    const Value* insert = item.get("insert");
    if (insert == nullptr) continue;
    const zyaml::Sequence* entries = insert->untagged().as_sequence();
    if (entries == nullptr) continue;
    for (const Value& entry : *entries) {
      const std::string* name = string_of(entry.get("name"));
      if (name == nullptr || *name != kProviderPlugin) continue;
      const Value* config = entry.get("config");
      const std::string* provider = config ? string_of(config->get("provider")) : nullptr;
      if (provider != nullptr && *provider == kRouteKey) {
        return common::fail("dsh_config_conflict: DeepSeek Harness already defines the zeptu route in a provider plugin");
      }
    }
  }
  return {};
}

Result<std::optional<Value>> Profile::provider(const zyaml::Sequence& items) {
  ZEPTU_TRY(check_route_insert(items));
  ZEPTU_ASSIGN_OR_RETURN(const Value* found, item(items, kRouteItem));
  if (found == nullptr) return std::optional<Value>();
  ZEPTU_ASSIGN_OR_RETURN(const Value* mapping, providers(*found));
  if (mapping == nullptr) return std::optional<Value>();
  const Value* route = mapping->get(kRouteKey);
  if (route == nullptr) return std::optional<Value>();
  return std::optional<Value>(*route);
}

namespace {

// One item change on the text of a patch whose items (in order) are `items`: the new text, with `items`
// changed to what it should read as. The text is left unchanged where the change changes nothing. Nothing
// is read back here.
Result<bool> change_text(std::string_view text, std::string& out, std::vector<const Value*>& items, std::string_view id,
                         const Value* item) {
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::size_t> found, index_of(items, id));
  if (found && item && *items[*found] == *item) return false;
  if (!found && !item) return false;
  std::string rendered;
  if (item) {
    auto written = zyaml::write_item(*item);
    if (!written) return common::fail("invalid_config: Could not render DeepSeek Harness profile");
    rendered = std::move(*written);
  }

  std::string result;
  if (!found && items.empty()) {
    // An item-less document: keep its blank and comment lines, drop "[]", "null", markers and the like,
    // but not a comment beside them ("~ # my note" keeps "# my note").
    for_each_line(text, [&](const Line& line) {
      if (is_blank_line(skip_boms(line.bytes)) || is_comment_line(line.bytes)) {
        result.append(line.bytes);
      } else if (auto comment = trailing_comment(line.bytes)) {
        result.append(*comment);
      }
    });
    if (!result.empty() && !result.ends_with('\n')) result.push_back('\n');
    result.append(rendered);
  } else {
    std::vector<std::size_t> starts;
    std::size_t document_end = text.size();
    for_each_line(text, [&](const Line& line) {
      if (is_item_start(line.bytes)) starts.push_back(line.offset);
      if (is_document_end(line.bytes)) document_end = line.offset;
    });
    if (starts.size() != items.size()) {
      return common::fail("invalid_config: Use a block YAML sequence for DeepSeek Harness profile patches");
    }
    std::size_t span_start = document_end;
    std::size_t span_end = document_end;
    if (found) {
      const std::size_t i = *found;
      // Byte-order marks before the item's dash belong to the text, not to the item: they stay.
      const std::string_view start_line = text.substr(starts[i]);
      span_start = starts[i] + (start_line.size() - skip_boms(start_line).size());
      const std::size_t limit = i + 1 < starts.size() ? starts[i + 1] : document_end;
      span_end = span_start;
      for_each_line(text.substr(starts[i], limit - starts[i]), [&](const Line& line) {
        if (is_blank_line(line.bytes) || line.bytes.starts_with("#")) return;
        span_end = starts[i] + line.offset + line.bytes.size();
      });
    }
    if (has_yaml_references(text.substr(span_start, span_end - span_start))) {
      return common::fail(
          "invalid_config: Edit the DeepSeek Harness patch containing YAML tags or references in its native settings");
    }
    const std::string_view before = text.substr(0, span_start);
    result.reserve(text.size() - (span_end - span_start) + rendered.size() + 1);
    result.append(before);
    // An item found starts a line (after its marks); only an appended one may need a line break first.
    if (!found && !before.empty() && !before.ends_with('\n')) result.push_back('\n');
    result.append(rendered);
    result.append(text.substr(span_end));
  }

  if (found && item) {
    items[*found] = item;
  } else if (found) {
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(*found));
  } else {
    items.push_back(item);
  }
  out = std::move(result);
  return true;
}

}  // namespace

Result<std::string> Profile::change_patch(const Profile& profile, std::string_view id,
                                          const std::optional<Value>& item) {
  const ItemChange change{id, item ? &*item : nullptr};
  return change_patch(profile, std::span<const ItemChange>(&change, 1));
}

Result<std::string> Profile::change_patch(const Profile& profile, std::span<const ItemChange> changes) {
  std::vector<const Value*> items;
  items.reserve(profile.items.size() + changes.size());
  for (const Value& item : profile.items) items.push_back(&item);
  std::string text;
  bool changed = false;
  for (const ItemChange& change : changes) {
    const std::string_view current = changed ? std::string_view(text) : profile.text;
    std::string edited;
    ZEPTU_ASSIGN_OR_RETURN(const bool made, change_text(current, edited, items, change.id, change.item));
    if (!made) continue;
    text = std::move(edited);
    changed = true;
  }
  if (!changed) return std::string(profile.text);
  ZEPTU_TRY(read_back(text, items));
  return text;
}

}  // namespace dsh_config
