// The judgement of the TOML reader of libtomlplusplus: whether a text is TOML, and whether it reads the
// text as the document's own index of items says.
#include "toml/reader.hpp"

#include "toml/validate.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "toml/detail.hpp"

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

}  // namespace

// Compares the document's index with the reader's tree, node by node, without copying keys; the path
// of a difference is made only when there is one.
struct ReaderCompare {
  const Document& doc;
  std::size_t differs = npos_index;  // the document's item where the first difference is
  static constexpr std::size_t npos_index = static_cast<std::size_t>(-1);

  bool same(std::size_t index, const toml::node& node) {
    const Document::Node& n = doc.nodes_[index];
    bool ok = false;
    switch (n.kind) {
      case Kind::table:
      case Kind::inline_table: {
        const toml::table* table = node.as_table();
        if (table == nullptr || table->size() != n.entries.size()) break;
        for (const auto& [key, child] : n.entries) {
          const toml::node* other = table->get(key);
          if (other == nullptr) {
            differs = child;
            return false;
          }
          if (!same(child, *other)) return false;
        }
        return true;
      }
      case Kind::array:
      case Kind::array_of_tables: {
        const toml::array* array = node.as_array();
        if (array == nullptr || array->size() != n.elements.size()) break;
        for (std::size_t i = 0; i < n.elements.size(); ++i) {
          if (!same(n.elements[i], *array->get(i))) return false;
        }
        return true;
      }
      case Kind::string: ok = node.is_string() && node.as_string()->get() == n.text; break;
      case Kind::integer: ok = node.is_integer() && node.as_integer()->get() == n.integer; break;
      case Kind::floating: ok = node.is_floating_point() && same_float(node.as_floating_point()->get(), n.floating); break;
      case Kind::boolean: ok = node.is_boolean() && node.as_boolean()->get() == n.boolean; break;
      case Kind::offset_datetime:
      case Kind::local_datetime:
      case Kind::local_date:
      case Kind::local_time: {
        const bool kind_matches = n.kind == Kind::local_date   ? node.is_date()
                                  : n.kind == Kind::local_time ? node.is_time()
                                  : node.is_date_time() &&
                                        (n.kind == Kind::offset_datetime) == node.as_date_time()->get().offset.has_value();
        ok = kind_matches && same_datetime(node, n.text);
        break;
      }
    }
    if (!ok) differs = index;
    return ok;
  }

  std::string where() const {
    if (differs == 0 || differs == npos_index) return "the root table";
    std::vector<std::string> keys;
    for (std::size_t node = differs; node != 0;) {
      const Document::Node& n = doc.nodes_[node];
      const Document::Node& parent = doc.nodes_[n.parent];
      if (parent.kind == Kind::array) {
        const auto at = std::find(parent.elements.begin(), parent.elements.end(), node) - parent.elements.begin();
        keys.push_back(fmt::format("[{}]", at));
      } else if (n.form == TableForm::element) {
        const auto at = std::find(parent.elements.begin(), parent.elements.end(), node) - parent.elements.begin();
        keys.push_back(fmt::format("[{}]", at));
        keys.push_back(render_key(n.key));
        node = parent.parent;
        continue;
      } else {
        keys.push_back(render_key(n.key));
      }
      node = n.parent;
    }
    std::string out;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      if (!out.empty() && !it->starts_with("[")) out += '.';
      out += *it;
    }
    return out;
  }
};

namespace {
}  // namespace

std::optional<std::string> first_difference(const ReaderTree& tree, const Document& doc) {
  ReaderCompare compare{doc};
  if (compare.same(0, *static_cast<const toml::table*>(tree.root.get()))) return std::nullopt;
  return compare.where();
}

}  // namespace ztoml::detail
