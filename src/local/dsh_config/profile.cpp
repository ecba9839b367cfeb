#include "local/dsh_config/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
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

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back({at, text.substr(at, end - at)});
    at = end;
  }
  return lines;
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

bool items_equal(const zyaml::Sequence& a, const zyaml::Sequence& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::string> config_text(const std::optional<std::string>& bytes) {
  if (!bytes) return std::string();
  if (!common::is_valid_utf8(*bytes)) return common::fail("invalid_config: DeepSeek Harness configuration must be UTF-8");
  return *bytes;
}

Result<Value> parse(std::string_view text, std::string_view label) {
  auto value = zyaml::read(skip_boms(text));
  if (!value) {
    std::string where;
    if (value.error().line && value.error().column) {
      where = fmt::format(" at line {}, column {}", *value.error().line, *value.error().column);
    }
    return common::fail(fmt::format("invalid_config: Invalid {} YAML{}", label, where));
  }
  return std::move(*value);
}

bool has_yaml_references(std::string_view text) {
  for (const Line& line : lines_of(text)) {
    std::string_view bytes = line.bytes;
    if (bytes.ends_with('\n')) bytes.remove_suffix(1);
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    if (trim_start(bytes).starts_with("#")) continue;
    if (bytes.find("!!") != std::string_view::npos || bytes.find(":&") != std::string_view::npos ||
        bytes.find(":*") != std::string_view::npos) {
      return true;
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
      while (at < bytes.size() && is_space(bytes[at])) ++at;
      std::size_t end = at;
      while (end < bytes.size() && !is_space(bytes[end])) ++end;
      std::string_view word = bytes.substr(at, end - at);
      if (!word.empty() && (word == "<<:" || word[0] == '!' || word[0] == '&' || word[0] == '*')) return true;
      at = end;
    }
  }
  return false;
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

Result<std::optional<std::size_t>> Profile::index(const zyaml::Sequence& items, std::string_view id) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string* item_id = string_of(items[i].get("id"));
    if (item_id == nullptr || *item_id != id) continue;
    if (found) return common::fail(fmt::format("dsh_config_conflict: Duplicate {} patch", id));
    found = i;
  }
  return found;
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

Result<std::string> Profile::change_patch(const Profile& profile, std::string_view id,
                                          const std::optional<Value>& item) {
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::size_t> found, index(profile.items, id));
  const std::string_view text = profile.text;

  if (found && item && profile.items[*found] == *item) return std::string(text);
  if (!found && !item) return std::string(text);
  std::string rendered;
  if (item) {
    auto written = zyaml::write_item(*item);
    if (!written) return common::fail("invalid_config: Could not render DeepSeek Harness profile");
    rendered = std::move(*written);
  }

  zyaml::Sequence expected = profile.items;
  if (found) {
    if (item) {
      expected[*found] = *item;
    } else {
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(*found));
    }
  } else {
    expected.push_back(*item);
  }

  const std::vector<Line> lines = lines_of(text);
  std::string result;
  if (!found && profile.items.empty()) {
    // An item-less document: keep its blank and comment lines, drop "[]", "null", markers and the like,
    // but not a comment beside them ("~ # my note" keeps "# my note").
    for (const Line& line : lines) {
      if (is_blank_line(skip_boms(line.bytes)) || is_comment_line(line.bytes)) {
        result.append(line.bytes);
      } else if (auto comment = trailing_comment(line.bytes)) {
        result.append(*comment);
      }
    }
    if (!result.empty() && !result.ends_with('\n')) result.push_back('\n');
    result.append(rendered);
  } else {
    std::vector<std::size_t> starts;
    std::size_t document_end = text.size();
    for (const Line& line : lines) {
      if (is_item_start(line.bytes)) starts.push_back(line.offset);
      if (is_document_end(line.bytes)) document_end = line.offset;
    }
    if (starts.size() != profile.items.size()) {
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
      for (const Line& line : lines) {
        if (line.offset < starts[i] || line.offset >= limit) continue;
        if (is_blank_line(line.bytes) || line.bytes.starts_with("#")) continue;
        span_end = line.offset + line.bytes.size();
      }
    }
    if (has_yaml_references(text.substr(span_start, span_end - span_start))) {
      return common::fail(
          "invalid_config: Edit the DeepSeek Harness patch containing YAML tags or references in its native settings");
    }
    std::string_view before = text.substr(0, span_start);
    result.append(before);
    // An item found starts a line (after its marks); only an appended one may need a line break first.
    if (!found && !before.empty() && !before.ends_with('\n')) result.push_back('\n');
    result.append(rendered);
    result.append(text.substr(span_end));
  }

  ZEPTU_ASSIGN_OR_RETURN(const Profile reread, Profile::parse(result));
  if (!items_equal(reread.items, expected)) {
    return common::fail("invalid_config: The edited DeepSeek Harness patch changes unrelated YAML");
  }
  return result;
}

}  // namespace dsh_config
