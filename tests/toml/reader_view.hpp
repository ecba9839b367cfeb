#pragma once
// The values that the TOML reader of libtomlplusplus reads from a text, as document values, to
// check the document's own reading against it.
#include "toml/reader.hpp"

#include <string>

#include "toml/document.hpp"

namespace toml_check {

using ztoml::Value;

inline Value from_reader(const toml::node& node) {
  if (auto* t = node.as_table()) {
    Value::Table entries;
    for (const auto& [key, child] : *t) entries.emplace_back(std::string(key.str()), from_reader(child));
    return Value::table(std::move(entries));
  }
  if (auto* a = node.as_array()) {
    Value::Array items;
    for (const auto& child : *a) items.push_back(from_reader(child));
    return Value::array(std::move(items));
  }
  if (auto* s = node.as_string()) return Value(s->get());
  if (auto* i = node.as_integer()) return Value(static_cast<std::int64_t>(i->get()));
  if (auto* f = node.as_floating_point()) return Value(f->get());
  if (auto* b = node.as_boolean()) return Value(b->get());
  return Value("(date or time)");
}

// Dates and times are compared by kind only; their text is the written one.
inline Value dates_as_marks(const Value& v) {
  if (auto* t = v.as_table()) {
    Value::Table entries;
    for (const auto& [key, child] : *t) entries.emplace_back(key, dates_as_marks(child));
    return Value::table(std::move(entries));
  }
  if (auto* a = v.as_array()) {
    Value::Array items;
    for (const auto& child : *a) items.push_back(dates_as_marks(child));
    return Value::array(std::move(items));
  }
  if (v.as_datetime_text()) return Value("(date or time)");
  return v;
}

// Whether the document reads its text as the TOML reader does.
inline bool agrees(const ztoml::Document& doc) {
  try {
    return dates_as_marks(doc.root().to_value()) == from_reader(toml::parse(doc.to_string()));
  } catch (const toml::parse_error&) {
    return false;
  }
}

}  // namespace toml_check
