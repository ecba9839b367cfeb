// Format-preserving TOML document: the text is the document. Reading builds an index of every item
// with the byte ranges that define it; an edit splices the text, moves the ranges after the splice and
// reads only the text it wrote, so what is not edited stays byte for byte. Hand-written because no Debian library preserves TOML formatting.
// This file reads a text into a document and looks items up by path; the reader itself is in
// parser.cpp, the values in value.cpp, the item view in item.cpp and the edits in edit.cpp.
#include <fmt/format.h>

#include "toml/detail.hpp"
#include "toml/validate.hpp"

namespace ztoml {

namespace {
// Room kept after the text for the bytes that the edits of one connection add.
constexpr std::size_t kEditRoom = 64 * 1024;
}  // namespace

Document::Document() {
  nodes_.push_back(Node{});
  sections_.push_back(Section{});
}

common::Result<Document> Document::read(std::string_view text, bool judge) {
  if (text.size() > max_text_bytes) {
    return common::fail(fmt::format("TOML document larger than {} bytes", max_text_bytes));
  }
  const detail::Scan ahead = detail::scan(text);
  if (ahead.error) return common::fail(*ahead.error);
  std::optional<detail::Fingerprint> read_by_reader;
  if (judge) {
    ZEPTU_ASSIGN_OR_RETURN(read_by_reader, detail::read_with_reader(text));
  }
  Document doc;
  doc.text_.reserve(text.size() + kEditRoom);  // edits then splice in place
  doc.text_.assign(text);
  if (auto read = detail::read_items(doc.text_, ahead.marks, doc.nodes_, doc.sections_); !read) {
    // The reader's message when it refuses the text too.
    if (!judge) {
      if (auto refused = detail::read_with_reader(text); !refused) return common::fail(refused.error());
    }
    return common::fail(read.error());
  }
  if (read_by_reader && *read_by_reader != detail::fingerprint(doc)) {
    return common::fail("Unsupported TOML: the document cannot read the text as the TOML reader does");
  }
  const auto first_newline = doc.text_.find('\n');
  if (first_newline != std::string::npos && first_newline > 0 && doc.text_[first_newline - 1] == '\r') {
    doc.newline_ = "\r\n";
  }
  return doc;
}

common::Result<Document> Document::parse(std::string_view text) { return read(text, true); }
common::Result<Document> Document::parse_to_edit(std::string_view text) { return read(text, false); }

namespace {

// The reader's verdict on an edited text, against the fingerprint of the items the edits left.
common::Result<void> reads_back(const std::string& text, const detail::Fingerprint& expected, std::string_view original) {
  auto read = detail::read_with_reader(text);
  if (!read) {
    if (!original.empty()) {
      if (auto refused = detail::read_with_reader(original); !refused) return common::fail(refused.error());
    }
    return common::fail(fmt::format("The edited TOML document is not valid TOML: {}", read.error()));
  }
  if (*read != expected) return common::fail("The edited TOML document does not read back as edited");
  return {};
}

}  // namespace

common::Result<void> Document::verify(std::string_view original) const {
  return reads_back(text_, detail::fingerprint(*this), original);
}

EditedText Document::finish() && {
  const detail::Fingerprint expected = detail::fingerprint(*this);
  EditedText edited;
  edited.text_ = std::move(text_);
  edited.a_ = expected.a;
  edited.b_ = expected.b;
  edited.count_ = expected.count;
  // The index goes before the reader builds its own tree of the text.
  *this = Document();
  return edited;
}

common::Result<void> EditedText::check(std::string_view original) const {
  return reads_back(text_, detail::Fingerprint{a_, b_, count_}, original);
}

common::Result<std::string> Document::verified_text(std::string_view original) && {
  EditedText edited = std::move(*this).finish();
  ZEPTU_TRY(edited.check(original));
  return std::move(edited.text_);
}

std::optional<std::size_t> Document::member(std::size_t table, std::string_view key) const {
  const Node& node = nodes_[table];
  if (node.kind != Kind::table && node.kind != Kind::inline_table) return std::nullopt;
  if (node.index) {
    auto it = node.index->find(std::string(key));
    if (it == node.index->end()) return std::nullopt;
    return it->second;
  }
  for (const auto& [k, index] : node.entries) {
    if (k == key) return index;
  }
  return std::nullopt;
}

std::optional<std::size_t> Document::find(const Path& path) const {
  std::size_t node = 0;
  for (const auto& key : path) {
    auto next = member(node, key);
    if (!next) return std::nullopt;
    node = *next;
  }
  return node;
}

std::optional<Item> Document::get(const Path& path) const {
  auto node = find(path);
  if (!node) return std::nullopt;
  return Item(this, *node);
}

}  // namespace ztoml
