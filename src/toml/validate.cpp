// The judgement of the TOML reader of libtomlplusplus: whether a text is TOML, and whether it reads the
// text as the document's own index of items says.
#include "toml/reader.hpp"

#include "toml/validate.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "toml/document.hpp"

namespace ztoml::detail {

common::Result<ReaderTree> read_with_reader(std::string_view text) {
  try {
    auto table = std::make_shared<toml::table>(toml::parse(text));
    return ReaderTree{std::move(table)};
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return common::fail(fmt::format("{} at line {}, column {}", error.description(), where.line, where.column));
  } catch (const std::exception& error) {
    return common::fail(std::string(error.what()));
  }
}

namespace {

// A date or time as the reader reads its written text.
bool same_datetime(const toml::node& node, const std::string& text) {
  try {
    const toml::table one = toml::parse("v = " + text);
    const toml::node* value = one.get("v");
    if (value == nullptr) return false;
    if (const auto* d = node.as_date()) return value->as_date() != nullptr && value->as_date()->get() == d->get();
    if (const auto* t = node.as_time()) return value->as_time() != nullptr && value->as_time()->get() == t->get();
    if (const auto* dt = node.as_date_time()) {
      return value->as_date_time() != nullptr && value->as_date_time()->get() == dt->get();
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

bool same_float(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string join(std::string& path, std::string_view key) {
  std::string out = path;
  if (!out.empty()) out += '.';
  out += render_key(key);
  return out;
}

// Compares one item with the reader's node; fills `where` with the path of the first difference.
bool same(const Item& item, const toml::node& node, std::string& path, std::string& where) {
  switch (item.kind()) {
    case Kind::table:
    case Kind::inline_table: {
      const toml::table* table = node.as_table();
      if (table == nullptr || table->size() != item.size()) break;
      for (const auto& key : item.keys()) {
        const toml::node* child = table->get(key);
        std::string inner = join(path, key);
        if (child == nullptr) {
          where = inner;
          return false;
        }
        if (!same(*item.get(key), *child, inner, where)) return false;
      }
      return true;
    }
    case Kind::array:
    case Kind::array_of_tables: {
      const toml::array* array = node.as_array();
      if (array == nullptr || array->size() != item.size()) break;
      for (std::size_t i = 0; i < item.size(); ++i) {
        std::string inner = fmt::format("{}[{}]", path, i);
        if (!same(*item.at(i), *array->get(i), inner, where)) return false;
      }
      return true;
    }
    case Kind::string:
      if (const auto* s = node.as_string(); s != nullptr && s->get() == *item.as_string()) return true;
      break;
    case Kind::integer:
      if (const auto* i = node.as_integer(); i != nullptr && i->get() == *item.as_integer()) return true;
      break;
    case Kind::floating:
      if (const auto* f = node.as_floating_point(); f != nullptr && same_float(f->get(), *item.as_float())) return true;
      break;
    case Kind::boolean:
      if (const auto* b = node.as_boolean(); b != nullptr && b->get() == *item.as_bool()) return true;
      break;
    case Kind::offset_datetime:
    case Kind::local_datetime:
    case Kind::local_date:
    case Kind::local_time: {
      const bool kind_matches = item.kind() == Kind::local_date   ? node.is_date()
                                : item.kind() == Kind::local_time ? node.is_time()
                                : node.is_date_time() && (item.kind() == Kind::offset_datetime) ==
                                                             node.as_date_time()->get().offset.has_value();
      if (kind_matches && same_datetime(node, *item.datetime_text())) return true;
      break;
    }
  }
  where = path.empty() ? std::string("the root table") : path;
  return false;
}

}  // namespace

std::optional<std::string> first_difference(const ReaderTree& tree, const Document& doc) {
  const auto* table = static_cast<const toml::table*>(tree.root.get());
  std::string path, where;
  if (same(doc.root(), *table, path, where)) return std::nullopt;
  return where;
}

}  // namespace ztoml::detail
