// TOML values: their constructors and accessors, the writer of their canonical text, equality as TOML
// values, and the written form of keys.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "toml/detail.hpp"

namespace ztoml {

namespace {

using detail::is_bare_key_char;

// Bytes of 0x80 and above pass unescaped, so UTF-8 text is copied as it stands.
bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c == 0x7F; }

// A basic string in TOML 1.0 form: the characters between escapes are appended as runs.
void append_basic_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Start of the stretch not yet copied. For a"b the quote at index 1 flushes "a" and moves run to
  // 2; the append after the loop adds "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    }
  }
  out.append(text.substr(run));
  out += '"';
}

}  // namespace

Value::Value(std::string text) : kind_(Kind::string), text_(std::move(text)) {}
Value::Value(std::int64_t number) : kind_(Kind::integer), integer_(number) {}
Value::Value(double number) : kind_(Kind::floating), floating_(number) {}
Value::Value(bool flag) : kind_(Kind::boolean), boolean_(flag) {}

Value Value::array(Array items) {
  Value v;
  v.kind_ = Kind::array;
  v.items_ = std::move(items);
  return v;
}

Value Value::table(Table entries) {
  Value v;
  v.kind_ = Kind::inline_table;
  v.entries_ = std::move(entries);
  return v;
}

// The accessors do not convert between kinds: an integer 1 gives nothing from as_float, and a
// float 1.0 gives nothing from as_integer.
std::optional<std::int64_t> Value::as_integer() const {
  if (kind_ != Kind::integer) return std::nullopt;
  return integer_;
}
std::optional<double> Value::as_float() const {
  if (kind_ != Kind::floating) return std::nullopt;
  return floating_;
}
std::optional<bool> Value::as_bool() const {
  if (kind_ != Kind::boolean) return std::nullopt;
  return boolean_;
}
// The pointer refers to this value's own text_, so it lasts no longer than the value and is
// invalid after the value is replaced.
const std::string* Value::as_datetime_text() const {
  switch (kind_) {
    case Kind::offset_datetime:
    case Kind::local_datetime:
    case Kind::local_date:
    case Kind::local_time: return &text_;
    default: return nullptr;
  }
}

std::string Value::render() const {
  std::string out;
  render_into(out);
  return out;
}

void Value::render_into(std::string& out) const {
  // A kept source text wins over the canonical form. Nested values come through here too, so an
  // array without a source still writes its items' own sources.
  if (!source_.empty()) {
    out += source_;
    return;
  }
  switch (kind_) {
    case Kind::string: append_basic_string(out, text_); break;
    case Kind::integer: out += std::to_string(integer_); break;
    case Kind::floating: {
      // NaN is tested first and written without a sign, whatever its sign bit.
      if (std::isnan(floating_)) {
        out += "nan";
      } else if (std::isinf(floating_)) {
        out += floating_ < 0 ? "-inf" : "inf";
      } else {
        char buffer[64];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, floating_);
        std::string text(buffer, ec == std::errc() ? end : buffer);
        // to_chars gives the shortest text that reads back to the same double, so 3.0 comes out as
        // "3". Without the added ".0" TOML would read it as an integer.
        if (text.find_first_of(".eE") == std::string::npos) text += ".0";
        out += text;
      }
      break;
    }
    case Kind::boolean: out += boolean_ ? "true" : "false"; break;
    case Kind::offset_datetime:
    case Kind::local_datetime:
    case Kind::local_date:
    case Kind::local_time: out += text_; break;
    case Kind::array: {
      out += '[';
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ", ";
        items_[i].render_into(out);
      }
      out += ']';
      break;
    }
    case Kind::inline_table: {
      if (entries_.empty()) {
        out += "{}";
        break;
      }
      out += "{ ";
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i) out += ", ";
        out += render_key(entries_[i].first);
        out += " = ";
        entries_[i].second.render_into(out);
      }
      out += " }";
      break;
    }
    // These kinds have no inline form, so nothing is appended for them.
    case Kind::table:
    case Kind::array_of_tables: break;
  }
}

// source_ takes no part, so two integers written differently but with the same number are equal.
// Kinds must match: 1 and 1.0 differ.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::string: return a.text_ == b.text_;
    case Kind::integer: return a.integer_ == b.integer_;
    case Kind::floating:
      // NaN counts as equal to NaN here, unlike in plain double comparison.
      return a.floating_ == b.floating_ || (std::isnan(a.floating_) && std::isnan(b.floating_));
    case Kind::boolean: return a.boolean_ == b.boolean_;
    case Kind::array: return a.items_ == b.items_;
    case Kind::inline_table: {
      if (a.entries_.size() != b.entries_.size()) return false;
      for (const auto& [key, value] : a.entries_) {
        // Order of entries does not count: sizes match, then each key of a is looked up in b by a
        // linear search.
        auto it = std::find_if(b.entries_.begin(), b.entries_.end(), [&](const auto& e) { return e.first == key; });
        if (it == b.entries_.end() || !(it->second == value)) return false;
      }
      return true;
    }
    // Dates and times compare by their text, so the same moment written with "T" and with a space
    // is unequal.
    default: return a.text_ == b.text_;
  }
}

std::string render_key(std::string_view key) {
  // An empty key cannot be written bare and comes out as "".
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
  std::string out;
  append_basic_string(out, key);
  return out;
}

}  // namespace ztoml
