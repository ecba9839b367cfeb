#pragma once
// Internal to the toml module: what the files of the document share (the scan ahead of the reader, the
// reader that builds the index of items, and the characters of a bare key).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "toml/document.hpp"

namespace ztoml::detail {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

struct ValueAccess {
  static Value datetime(Kind kind, std::string text) {
    Value v(std::move(text));
    v.kind_ = kind;
    return v;
  }
};

// The key index of a table, to change: a copy of the document shares it until one of them changes it.
inline std::unordered_map<std::string, std::size_t>& own_index(Document::Node& table) {
  if (table.index.use_count() > 1) {
    table.index = std::make_shared<std::unordered_map<std::string, std::size_t>>(*table.index);
  }
  return *table.index;
}

inline bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A scan ahead of the TOML reader: refuses nesting (brackets, braces) and dotted keys deeper than
// the limit, and more items than the limit, before any reader builds anything. `marks` is the
// number of "=", ",", ".", "[" and "{" outside strings and comments: every item but the root begins
// at one of them, is made by a key component after a dot, or is the last element of an array.
struct Scan {
  std::optional<std::string> error;
  std::size_t marks = 0;
};

Scan scan(std::string_view text);

// Reads a text the scan has passed (with its count of marks) into the items and sections of a document.
common::Result<void> read_items(std::string_view text, std::size_t marks, std::vector<Document::Node>& nodes,
                                std::vector<Document::Section>& sections);

// Reads part of an edited text into an index that holds the rest: the whole lines from `begin` to `end`
// (the first in the given section and table), one value at `pos` under `parent`, or one entry of the
// inline table `holder` with its key at `pos`. New items are appended; nothing else is touched.
common::Result<void> read_region(std::string_view text, std::vector<Document::Node>& nodes,
                                 std::vector<Document::Section>& sections, std::size_t begin, std::size_t end,
                                 std::size_t section, std::size_t table);
common::Result<std::size_t> read_value_at(std::string_view text, std::vector<Document::Node>& nodes,
                                          std::vector<Document::Section>& sections, std::size_t pos,
                                          std::size_t parent, const std::string& key);
common::Result<std::size_t> read_entry_at(std::string_view text, std::vector<Document::Node>& nodes,
                                          std::vector<Document::Section>& sections, std::size_t pos,
                                          std::size_t holder);

}  // namespace ztoml::detail
