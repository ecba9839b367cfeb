// Item: the read-only view of one item of a document, and the conversion of an item to a value.
#include "toml/detail.hpp"

namespace ztoml {

// Items are made from a document pointer and a node index, and each accessor looks the node up
// again in doc_->nodes_, so the document has to outlive its items.
Kind Item::kind() const { return doc_->nodes_[node_].kind; }
TableForm Item::form() const { return doc_->nodes_[node_].form; }
bool Item::is_value() const { return kind() != Kind::table && kind() != Kind::array_of_tables; }
bool Item::is_table_like() const { return kind() == Kind::table || kind() == Kind::inline_table; }
// The result points into the node itself, so it holds only while nodes_ keeps its storage and the
// node its text.
const std::string* Item::as_string() const { return kind() == Kind::string ? &doc_->nodes_[node_].text : nullptr; }
std::optional<std::int64_t> Item::as_integer() const {
  if (kind() != Kind::integer) return std::nullopt;
  return doc_->nodes_[node_].integer;
}
std::optional<double> Item::as_float() const {
  if (kind() != Kind::floating) return std::nullopt;
  return doc_->nodes_[node_].floating;
}
std::optional<bool> Item::as_bool() const {
  if (kind() != Kind::boolean) return std::nullopt;
  return doc_->nodes_[node_].boolean;
}

std::optional<Item> Item::get(std::string_view key) const {
  auto index = doc_->member(node_, key);
  if (!index) return std::nullopt;
  return Item(doc_, *index);
}

std::vector<std::string> Item::keys() const {
  std::vector<std::string> out;
  if (!is_table_like()) return out;
  for (const auto& [key, index] : doc_->nodes_[node_].entries) out.push_back(key);
  return out;
}

// Tables count their entries and everything else its elements; the reader gives scalars no
// elements, so their size is 0.
std::size_t Item::size() const {
  const auto& node = doc_->nodes_[node_];
  return is_table_like() ? node.entries.size() : node.elements.size();
}

std::optional<Item> Item::at(std::size_t index) const {
  const auto& node = doc_->nodes_[node_];
  if (index >= node.elements.size()) return std::nullopt;
  return Item(doc_, node.elements[index]);
}

// Header tables and arrays of tables are refused, since they can be spread over many lines and
// have no single value range. For the rest, source_ keeps the spelling next to the value: 0x10
// converts to 16 with the source "0x10".
std::optional<Value> Item::value() const {
  if (!is_value()) return std::nullopt;
  Value v = to_value();
  const auto& node = doc_->nodes_[node_];
  v.source_ = doc_->text_.substr(node.vbegin, node.vend - node.vbegin);
  return v;
}

// Recurses through elements and entries in document order. Unlike value(), it takes tables of
// every kind and leaves source_ alone, also for nested values.
Value Item::to_value() const {
  const auto& node = doc_->nodes_[node_];
  switch (node.kind) {
    case Kind::array:
    case Kind::array_of_tables: {
      Value::Array items;
      for (std::size_t i = 0; i < node.elements.size(); ++i) items.push_back(Item(doc_, node.elements[i]).to_value());
      return Value::array(std::move(items));
    }
    case Kind::table:
    case Kind::inline_table: {
      Value::Table entries;
      for (const auto& [key, index] : node.entries) entries.emplace_back(key, Item(doc_, index).to_value());
      return Value::table(std::move(entries));
    }
    case Kind::string: return Value(node.text);
    case Kind::integer: return Value(node.integer);
    case Kind::floating: return Value(node.floating);
    case Kind::boolean: return Value(node.boolean);
    // What remains are the date and time kinds, which the reader stores as text.
    default: return detail::ValueAccess::datetime(node.kind, node.text);
  }
}

}  // namespace ztoml
