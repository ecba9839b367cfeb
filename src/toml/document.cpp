// Format-preserving TOML document: the text is the document. Reading builds an index of every item
// with the byte ranges that define it; an edit splices the text and reads it again, so what is not
// edited stays byte for byte. Hand-written because no Debian library preserves TOML formatting.
#include "toml/document.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "toml/validate.hpp"

namespace ztoml {

namespace detail {
struct ValueAccess {
  static Value datetime(Kind kind, std::string text) {
    Value v(std::move(text));
    v.kind_ = kind;
    return v;
  }
};
}  // namespace detail

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);
constexpr std::size_t kIndexFrom = 16;  // tables with more members get a key index

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_basic_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Line and column (from 1) of a byte offset.
std::pair<std::size_t, std::size_t> location(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// A scan ahead of the TOML reader: refuses nesting (brackets, braces) and dotted keys deeper than
// the limit, and more items than the limit, before any reader builds anything. `marks` is the
// number of "=", ",", ".", "[" and "{" outside strings and comments: every item but the root begins
// at one of them, is made by a key component after a dot, or is the last element of an array.
struct Scan {
  std::optional<std::string> error;
  std::size_t marks = 0;
};

Scan scan(std::string_view t) {
  Scan result;
  std::size_t depth = 0, dots = 0, marks = 0;
  const std::size_t n = t.size();
  auto fail = [&](std::size_t at) {
    auto [line, column] = location(t, at);
    return fmt::format("TOML nesting deeper than {} levels at line {}, column {}", Document::max_depth, line, column);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = t[i];
    if (c == '#') {
      while (i < n && t[i] != '\n') ++i;
      dots = 0;
    } else if (c == '"' || c == '\'') {
      const bool triple = i + 2 < n && t[i + 1] == c && t[i + 2] == c;
      if (triple) {
        i += 3;
        while (i < n && !(t[i] == c && i + 2 < n && t[i + 1] == c && t[i + 2] == c)) {
          if (c == '"' && t[i] == '\\') ++i;
          ++i;
        }
        while (i + 1 < n && t[i + 1] == c) ++i;  // the closing quotes (up to two may belong to the text)
      } else {
        ++i;
        while (i < n && t[i] != c && t[i] != '\n') {
          if (c == '"' && t[i] == '\\') ++i;
          ++i;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > Document::max_depth) return Scan{fail(i), marks};
      dots = 0;
      ++marks;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      dots = 0;
    } else if (c == '.') {
      if (++dots >= Document::max_depth) return Scan{fail(i), marks};
      ++marks;
    } else if (c == '=' || c == ',' || c == '\n') {
      dots = 0;
      marks += c != '\n';
    }
    if (marks > Document::max_items) {
      return Scan{fmt::format("TOML document holds more than {} items", Document::max_items), marks};
    }
  }
  result.marks = marks;
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value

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
  if (!source_.empty()) {
    out += source_;
    return;
  }
  switch (kind_) {
    case Kind::string: append_basic_string(out, text_); break;
    case Kind::integer: out += std::to_string(integer_); break;
    case Kind::floating: {
      if (std::isnan(floating_)) {
        out += "nan";
      } else if (std::isinf(floating_)) {
        out += floating_ < 0 ? "-inf" : "inf";
      } else {
        char buffer[64];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, floating_);
        std::string text(buffer, ec == std::errc() ? end : buffer);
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
    case Kind::table:
    case Kind::array_of_tables: break;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::string: return a.text_ == b.text_;
    case Kind::integer: return a.integer_ == b.integer_;
    case Kind::floating:
      return a.floating_ == b.floating_ || (std::isnan(a.floating_) && std::isnan(b.floating_));
    case Kind::boolean: return a.boolean_ == b.boolean_;
    case Kind::array: return a.items_ == b.items_;
    case Kind::inline_table: {
      if (a.entries_.size() != b.entries_.size()) return false;
      for (const auto& [key, value] : a.entries_) {
        auto it = std::find_if(b.entries_.begin(), b.entries_.end(), [&](const auto& e) { return e.first == key; });
        if (it == b.entries_.end() || !(it->second == value)) return false;
      }
      return true;
    }
    default: return a.text_ == b.text_;
  }
}

std::string render_key(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
  std::string out;
  append_basic_string(out, key);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

using Node = Document::Node;
using Section = Document::Section;
using Binding = Document::Binding;

class Parser {
 public:
  Parser(std::string_view text, std::size_t marks, std::vector<Node>& nodes, std::vector<Section>& sections)
      : t_(text), marks_(marks), nodes_(nodes), sections_(sections) {}

  common::Result<void> run() {
    nodes_.clear();
    sections_.clear();
    nodes_.reserve(std::min(2 * marks_ + 16, Document::max_nodes + 256));
    nodes_.push_back(Node{});  // the root table
    sections_.push_back(Section{});
    std::size_t section = 0;
    std::size_t table = 0;
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    while (pos_ < t_.size()) {
      if (nodes_.size() > Document::max_nodes) {
        return std::unexpected(fmt::format("TOML document holds more than {} items", Document::max_nodes));
      }
      const std::size_t line_begin = pos_;
      skip_ws();
      if (pos_ >= t_.size()) break;
      const char c = t_[pos_];
      if (c == '\n' || (c == '\r' && peek(1) == '\n')) {
        skip_newline();
        continue;
      }
      if (c == '#') {
        skip_comment();
        if (!end_of_line()) return fault("expected the end of the line");
        continue;
      }
      if (c == '[') {
        auto header = read_header(line_begin);
        if (!header) return std::unexpected(header.error());
        section = *header;
        table = sections_[section].table;
        continue;
      }
      auto statement = read_statement(line_begin, section, table);
      if (!statement) return statement;
    }
    return {};
  }

 private:
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < t_.size() ? t_[pos_ + ahead] : '\0'; }
  void skip_ws() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t')) ++pos_;
  }
  void skip_comment() {
    while (pos_ < t_.size() && t_[pos_] != '\n' && !(t_[pos_] == '\r' && peek(1) == '\n')) ++pos_;
  }
  void skip_newline() {
    if (peek() == '\r') ++pos_;
    if (peek() == '\n') ++pos_;
  }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // After a statement or header: white space, an optional comment, then a line break or the end.
  bool end_of_line() {
    skip_ws();
    if (peek() == '#') skip_comment();
    if (pos_ >= t_.size()) return true;
    if (!at_newline()) return false;
    skip_newline();
    return true;
  }
  std::unexpected<std::string> fault(std::string_view what) const {
    auto [line, column] = location(t_, pos_);
    return std::unexpected(fmt::format("Unsupported TOML: {} at line {}, column {}", what, line, column));
  }

  std::size_t add_node(Kind kind, TableForm form, std::size_t parent, std::string key) {
    Node node;
    node.kind = kind;
    node.form = form;
    node.parent = parent;
    node.key = std::move(key);
    nodes_.push_back(std::move(node));
    const std::size_t index = nodes_.size() - 1;
    add_member(parent, nodes_[index].key, index);
    return index;
  }
  void add_member(std::size_t table, const std::string& key, std::size_t index) {
    Node& t = nodes_[table];
    t.entries.emplace_back(key, index);
    if (t.entries.size() > kIndexFrom) {
      if (!t.index) {
        t.index = std::make_shared<std::unordered_map<std::string, std::size_t>>();
        for (const auto& [k, i] : t.entries) t.index->emplace(k, i);
      } else {
        t.index->emplace(key, index);
      }
    }
  }
  std::size_t child(std::size_t table, const std::string& key) const {
    const Node& t = nodes_[table];
    if (t.index) {
      auto it = t.index->find(key);
      return it == t.index->end() ? npos : it->second;
    }
    for (const auto& [k, index] : t.entries) {
      if (k == key) return index;
    }
    return npos;
  }

  common::Result<std::string> read_simple_key() {
    const char c = peek();
    if (c == '"' || c == '\'') {
      if (peek(1) == c && peek(2) == c) return fault("a multi-line string cannot be a key");
      return read_string();
    }
    const std::size_t begin = pos_;
    while (pos_ < t_.size() && is_bare_key_char(t_[pos_])) ++pos_;
    if (pos_ == begin) return fault("expected a key");
    return std::string(t_.substr(begin, pos_ - begin));
  }
  common::Result<std::vector<std::string>> read_key() {
    std::vector<std::string> parts;
    while (true) {
      auto part = read_simple_key();
      if (!part) return std::unexpected(part.error());
      parts.push_back(std::move(*part));
      if (parts.size() > Document::max_depth) return fault("too many key components");
      skip_ws();
      if (peek() != '.') return parts;
      ++pos_;
      skip_ws();
    }
  }

  common::Result<std::size_t> read_header(std::size_t line_begin) {
    const bool array = peek(1) == '[';
    pos_ += array ? 2 : 1;
    skip_ws();
    auto key = read_key();
    if (!key) return std::unexpected(key.error());
    if (peek() != ']' || (array && peek(1) != ']')) return fault("expected the end of a table header");
    pos_ += array ? 2 : 1;
    if (!end_of_line()) return fault("expected the end of the line");

    std::size_t table = 0;
    for (std::size_t i = 0; i + 1 < key->size(); ++i) {
      std::size_t next = child(table, (*key)[i]);
      if (next == npos) {
        next = add_node(Kind::table, TableForm::implicit, table, (*key)[i]);
      } else if (nodes_[next].kind == Kind::array_of_tables) {
        if (nodes_[next].elements.empty()) return fault("an empty array of tables");
        next = nodes_[next].elements.back();
      } else if (nodes_[next].kind != Kind::table) {
        return fault("a table header through a value");
      }
      table = next;
    }
    Section section;
    section.begin = line_begin;
    section.header_end = pos_;
    section.body_end = pos_;
    const std::string& last = key->back();
    std::size_t node = child(table, last);
    if (array) {
      if (node == npos) {
        node = add_node(Kind::array_of_tables, TableForm::header, table, last);
      } else if (nodes_[node].kind != Kind::array_of_tables) {
        return fault("an array of tables over another item");
      }
      Node element;
      element.kind = Kind::table;
      element.form = TableForm::element;
      element.parent = node;
      element.key = last;
      nodes_.push_back(std::move(element));
      const std::size_t index = nodes_.size() - 1;
      nodes_[node].elements.push_back(index);
      node = index;
    } else if (node == npos) {
      node = add_node(Kind::table, TableForm::header, table, last);
    } else if (nodes_[node].kind == Kind::table && nodes_[node].form == TableForm::implicit) {
      nodes_[node].form = TableForm::header;
    } else {
      return fault("a table defined twice");
    }
    section.table = node;
    sections_.push_back(section);
    nodes_[node].section = sections_.size() - 1;
    return sections_.size() - 1;
  }

  // One "key = value" line of a section.
  common::Result<void> read_statement(std::size_t line_begin, std::size_t section, std::size_t table) {
    Binding binding;
    binding.line_begin = line_begin;
    binding.key_begin = pos_;
    binding.section = section;
    auto value = read_binding(binding, table, TableForm::dotted, npos);
    if (!value) return std::unexpected(value.error());
    skip_ws();
    if (peek() == '#') skip_comment();
    nodes_[*value].binding.suffix_end = pos_;
    if (pos_ < t_.size()) {
      if (!at_newline()) return fault("expected the end of the line");
      skip_newline();
    }
    nodes_[*value].binding.end = pos_;
    Section& s = sections_[section];
    s.body_end = pos_;
    s.last_statement = line_begin;
    s.last_key = binding.key_begin;
    return {};
  }

  // key = value, into `table`; dotted keys make tables of the given form anchored at `table`.
  common::Result<std::size_t> read_binding(Binding binding, std::size_t table, TableForm dotted_form,
                                           std::size_t holder) {
    auto key = read_key();
    if (!key) return std::unexpected(key.error());
    if (peek() != '=') return fault("expected \"=\" after a key");
    binding.eq = pos_;
    ++pos_;
    skip_ws();
    const std::size_t anchor = table;
    for (std::size_t i = 0; i + 1 < key->size(); ++i) {
      std::size_t next = child(table, (*key)[i]);
      if (next == npos) {
        next = add_node(holder == npos ? Kind::table : Kind::inline_table, dotted_form, table, (*key)[i]);
        nodes_[next].anchor = anchor;
      } else if (!(nodes_[next].kind == Kind::table || nodes_[next].kind == Kind::inline_table)) {
        return fault("a dotted key through a value");
      }
      table = next;
    }
    if (child(table, key->back()) != npos) return fault("a key defined twice");
    const std::size_t vbegin = pos_;
    auto value = read_value(table, key->back(), 1);
    if (!value) return std::unexpected(value.error());
    Node& node = nodes_[*value];
    node.vbegin = vbegin;
    node.vend = pos_;
    node.bound = true;
    binding.holder = holder;
    binding.in_inline = holder != npos;
    node.binding = binding;
    return *value;
  }

  // Reads a value at pos_ into a new node under `parent` (npos: an array element, not a member).
  common::Result<std::size_t> read_value(std::size_t parent, const std::string& key, std::size_t depth) {
    if (depth > Document::max_depth) return fault("nesting too deep");
    Node node;
    node.parent = parent;
    node.key = key;
    node.vbegin = pos_;
    const char c = peek();
    std::size_t index;
    auto store = [&](Node n) {
      nodes_.push_back(std::move(n));
      const std::size_t i = nodes_.size() - 1;
      if (parent != npos && nodes_[parent].kind != Kind::array) add_member(parent, key, i);
      return i;
    };
    if (c == '"' || c == '\'') {
      auto text = read_string();
      if (!text) return std::unexpected(text.error());
      node.kind = Kind::string;
      node.value = Value(std::move(*text));
      index = store(std::move(node));
    } else if (c == '[') {
      node.kind = Kind::array;
      index = store(std::move(node));
      ++pos_;
      while (true) {
        skip_blank();
        if (peek() == ']') break;
        if (pos_ >= t_.size()) return fault("an unterminated array");
        const std::size_t begin = pos_;
        auto element = read_value(index, std::string(), depth + 1);
        if (!element) return element;
        nodes_[*element].vbegin = begin;
        nodes_[*element].vend = pos_;
        nodes_[index].elements.push_back(*element);
        skip_blank();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() != ']') return fault("expected \",\" or \"]\" in an array");
      }
      ++pos_;
    } else if (c == '{') {
      node.kind = Kind::inline_table;
      node.form = TableForm::inline_;
      index = store(std::move(node));
      ++pos_;
      skip_ws();
      if (peek() != '}') {
        while (true) {
          skip_ws();
          Binding binding;
          binding.line_begin = pos_;
          binding.key_begin = pos_;
          auto entry = read_binding(binding, index, TableForm::dotted, index);
          if (!entry) return entry;
          skip_ws();
          nodes_[*entry].binding.suffix_end = pos_;
          nodes_[*entry].binding.end = pos_;
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          if (peek() != '}') return fault("expected \",\" or \"}\" in an inline table");
          break;
        }
      }
      ++pos_;
    } else {
      auto scalar = read_atom(node);
      if (!scalar) return std::unexpected(scalar.error());
      index = store(std::move(node));
    }
    nodes_[index].vend = pos_;
    return index;
  }

  // White space, line breaks and comments inside an array.
  void skip_blank() {
    while (pos_ < t_.size()) {
      skip_ws();
      if (peek() == '#') skip_comment();
      if (at_newline()) {
        skip_newline();
        continue;
      }
      break;
    }
  }

  common::Result<std::string> read_string() {
    const char quote = peek();
    const bool multi = peek(1) == quote && peek(2) == quote;
    std::string out;
    if (multi) {
      pos_ += 3;
      if (at_newline()) skip_newline();
      while (true) {
        if (pos_ >= t_.size()) return fault("an unterminated string");
        if (t_[pos_] == quote && peek(1) == quote && peek(2) == quote) {
          std::size_t run = 3;
          while (peek(run) == quote && run < 5) ++run;
          out.append(run - 3, quote);
          pos_ += run;
          return out;
        }
        if (quote == '"' && t_[pos_] == '\\') {
          std::size_t after = pos_ + 1;
          while (after < t_.size() && (t_[after] == ' ' || t_[after] == '\t')) ++after;
          if (after < t_.size() && (t_[after] == '\n' || (t_[after] == '\r' && after + 1 < t_.size() && t_[after + 1] == '\n'))) {
            pos_ = after;
            while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
            continue;
          }
          auto escaped = read_escape(out);
          if (!escaped) return std::unexpected(escaped.error());
          continue;
        }
        if (t_[pos_] == '\r' && peek(1) == '\n') ++pos_;  // line ends read as a line feed, as the TOML reader does
        out += t_[pos_++];
      }
    }
    ++pos_;
    while (true) {
      if (pos_ >= t_.size() || at_newline()) return fault("an unterminated string");
      const char c = t_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (quote == '"' && c == '\\') {
        auto escaped = read_escape(out);
        if (!escaped) return std::unexpected(escaped.error());
        continue;
      }
      out += c;
      ++pos_;
    }
  }

  common::Result<void> read_escape(std::string& out) {
    ++pos_;  // the backslash
    const char c = peek();
    ++pos_;
    switch (c) {
      case 'b': out += '\b'; return {};
      case 't': out += '\t'; return {};
      case 'n': out += '\n'; return {};
      case 'f': out += '\f'; return {};
      case 'r': out += '\r'; return {};
      case 'e': out += '\x1B'; return {};
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case 'u':
      case 'U': {
        const std::size_t digits = c == 'u' ? 4 : 8;
        if (pos_ + digits > t_.size()) return fault("a short unicode escape");
        std::uint32_t cp = 0;
        auto [end, ec] = std::from_chars(t_.data() + pos_, t_.data() + pos_ + digits, cp, 16);
        if (ec != std::errc() || end != t_.data() + pos_ + digits) return fault("a bad unicode escape");
        pos_ += digits;
        append_utf8(out, cp);
        return {};
      }
      default: return fault("an unknown escape");
    }
  }

  // Booleans, numbers, dates and times.
  common::Result<void> read_atom(Node& node) {
    const std::size_t begin = pos_;
    auto stop = [&](char ch) {
      return ch == ',' || ch == ']' || ch == '}' || ch == '#' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
    };
    while (pos_ < t_.size() && !stop(t_[pos_])) ++pos_;
    // A date and a time may be separated by one blank.
    const std::string_view head = t_.substr(begin, pos_ - begin);
    if (head.size() == 10 && head[4] == '-' && head[7] == '-' && peek() == ' ' && std::isdigit(static_cast<unsigned char>(peek(1))) &&
        std::isdigit(static_cast<unsigned char>(peek(2))) && peek(3) == ':') {
      ++pos_;
      while (pos_ < t_.size() && !stop(t_[pos_])) ++pos_;
    }
    std::string_view atom = t_.substr(begin, pos_ - begin);
    if (atom.empty()) return fault("expected a value");
    if (atom == "true" || atom == "false") {
      node.kind = Kind::boolean;
      node.value = Value(atom == "true");
      return {};
    }
    const bool date = atom.size() >= 10 && atom[4] == '-' && atom[7] == '-' &&
                      std::isdigit(static_cast<unsigned char>(atom[0]));
    const bool time = atom.size() >= 8 && atom[2] == ':' && std::isdigit(static_cast<unsigned char>(atom[0]));
    if (date || time) {
      Kind kind = Kind::local_time;
      if (date) {
        if (atom.size() == 10) {
          kind = Kind::local_date;
        } else {
          const std::string_view rest = atom.substr(11);
          const bool offset = rest.find_first_of("Zz+") != std::string_view::npos || rest.find('-') != std::string_view::npos;
          kind = offset ? Kind::offset_datetime : Kind::local_datetime;
        }
      }
      node.kind = kind;
      node.value = detail::ValueAccess::datetime(kind, std::string(atom));
      return {};
    }
    std::string digits;
    for (char ch : atom) {
      if (ch != '_') digits += ch;
    }
    std::string_view d = digits;
    bool negative = false;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
      negative = d[0] == '-';
      d.remove_prefix(1);
    }
    if (d == "inf" || d == "nan") {
      node.kind = Kind::floating;
      const double v = d == "inf" ? INFINITY : NAN;
      node.value = Value(negative ? -v : v);
      return {};
    }
    int base = 10;
    if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'o' || d[1] == 'b')) {
      base = d[1] == 'x' ? 16 : d[1] == 'o' ? 8 : 2;
      d.remove_prefix(2);
    }
    if (base == 10 && d.find_first_of(".eE") != std::string_view::npos) {
      double v = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
      if (ec != std::errc() || end != d.data() + d.size()) return fault("a bad number");
      node.kind = Kind::floating;
      node.value = Value(negative ? -v : v);
      return {};
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), magnitude, base);
    if (ec != std::errc() || end != d.data() + d.size()) return fault("a bad number");
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) return fault("an integer out of range");
    node.kind = Kind::integer;
    node.value = Value(negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude));
    return {};
  }

  std::string_view t_;
  std::size_t marks_;
  std::size_t pos_ = 0;
  std::vector<Node>& nodes_;
  std::vector<Section>& sections_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Document: reading

Document::Document() {
  nodes_.push_back(Node{});
  sections_.push_back(Section{});
}

common::Result<Document> Document::parse(std::string_view text) {
  if (text.size() > max_text_bytes) {
    return common::fail(fmt::format("TOML document larger than {} bytes", max_text_bytes));
  }
  const Scan ahead = scan(text);
  if (ahead.error) return common::fail(*ahead.error);
  if (auto refused = detail::reader_error(text)) return common::fail(*refused);
  Document doc;
  doc.text_.assign(text);
  Parser parser(doc.text_, ahead.marks, doc.nodes_, doc.sections_);
  if (auto read = parser.run(); !read) return std::unexpected(read.error());
  const auto first_newline = doc.text_.find('\n');
  if (first_newline != std::string::npos && first_newline > 0 && doc.text_[first_newline - 1] == '\r') {
    doc.newline_ = "\r\n";
  }
  return doc;
}

common::Result<void> Document::replace_text(std::string text) {
  if (text.size() > max_text_bytes) {
    return common::fail(fmt::format("The TOML edit would make the document larger than {} bytes", max_text_bytes));
  }
  const Scan ahead = scan(text);
  if (ahead.error) return common::fail(fmt::format("The TOML edit would produce an invalid document: {}", *ahead.error));
  if (auto refused = detail::reader_error(text)) {
    return common::fail(fmt::format("The TOML edit would produce an invalid document: {}", *refused));
  }
  std::vector<Node> nodes;
  std::vector<Section> sections;
  Parser parser(text, ahead.marks, nodes, sections);
  if (auto read = parser.run(); !read) return read;
  text_ = std::move(text);
  nodes_ = std::move(nodes);
  sections_ = std::move(sections);
  return {};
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

// ---------------------------------------------------------------------------------------------
// Item

Kind Item::kind() const { return doc_->nodes_[node_].kind; }
TableForm Item::form() const { return doc_->nodes_[node_].form; }
bool Item::is_value() const { return kind() != Kind::table && kind() != Kind::array_of_tables; }
bool Item::is_table_like() const { return kind() == Kind::table || kind() == Kind::inline_table; }
const std::string* Item::as_string() const { return doc_->nodes_[node_].value.as_string(); }
std::optional<std::int64_t> Item::as_integer() const { return doc_->nodes_[node_].value.as_integer(); }
std::optional<double> Item::as_float() const { return doc_->nodes_[node_].value.as_float(); }
std::optional<bool> Item::as_bool() const { return doc_->nodes_[node_].value.as_bool(); }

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

std::size_t Item::size() const {
  const auto& node = doc_->nodes_[node_];
  return is_table_like() ? node.entries.size() : node.elements.size();
}

std::optional<Item> Item::at(std::size_t index) const {
  const auto& node = doc_->nodes_[node_];
  if (index >= node.elements.size()) return std::nullopt;
  return Item(doc_, node.elements[index]);
}

std::optional<Value> Item::value() const {
  if (!is_value()) return std::nullopt;
  Value v = to_value();
  const auto& node = doc_->nodes_[node_];
  v.source_ = doc_->text_.substr(node.vbegin, node.vend - node.vbegin);
  return v;
}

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
    default: {
      Value v = node.value;
      v.source_.clear();
      return v;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Document: edits

bool Document::in_subtree(std::size_t node, std::size_t ancestor) const {
  while (true) {
    if (node == ancestor) return true;
    if (node == 0) return false;
    node = nodes_[node].parent;
  }
}

std::string Document::path_text(std::size_t node) const {
  std::vector<std::string> keys;
  while (node != 0) {
    const Node& n = nodes_[node];
    if (n.form != TableForm::element) keys.push_back(render_key(n.key));
    node = n.parent;
  }
  std::string out;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

// The end of the last section that belongs to the table or to a table under it; npos when none.
std::size_t Document::subtree_end(std::size_t node) const {
  std::size_t end = npos;
  for (const auto& section : sections_) {
    if (section.table != 0 && in_subtree(section.table, node)) end = section.body_end;
  }
  return end;
}

namespace {

bool blank_line(std::string_view text, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') return false;
  }
  return true;
}

std::size_t line_start(std::string_view text, std::size_t offset) {
  while (offset > 0 && text[offset - 1] != '\n') --offset;
  return offset;
}

// The start of the comment lines written directly above a header line (no blank line between).
std::size_t attached_comments(std::string_view text, std::size_t header, std::size_t floor) {
  std::size_t start = header;
  while (start > floor) {
    const std::size_t previous = line_start(text, start - 1);
    std::size_t i = previous;
    while (i < start && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= start || text[i] != '#' || previous < floor) break;
    start = previous;
  }
  return start;
}

std::string ends_with_newline_prefix(std::string_view text, std::size_t pos, const std::string& newline) {
  return pos > 0 && text[pos - 1] != '\n' ? newline : std::string();
}

}  // namespace

common::Result<void> Document::insert_key(std::size_t table, std::string_view key, const Value& value) {
  const Node& node = nodes_[table];
  std::string line = render_key(key) + " = " + value.render();
  std::string text = text_;
  switch (node.form) {
    case TableForm::root:
    case TableForm::header:
    case TableForm::element: {
      const Section& section = sections_[node.form == TableForm::root ? 0 : node.section];
      std::size_t pos;
      std::string insert;
      if (section.last_statement != npos) {
        pos = section.body_end;
        insert = ends_with_newline_prefix(text_, pos, newline_) +
                 text_.substr(section.last_statement, section.last_key - section.last_statement) + line + newline_;
      } else if (node.form != TableForm::root) {
        pos = section.header_end;
        insert = ends_with_newline_prefix(text_, pos, newline_) + line + newline_;
      } else if (sections_.size() == 1) {
        pos = text_.size();
        insert = ends_with_newline_prefix(text_, pos, newline_) + line + newline_;
      } else {
        pos = attached_comments(text_, sections_[1].begin, 0);
        insert = line + newline_ + newline_;
      }
      text.insert(pos, insert);
      break;
    }
    case TableForm::implicit: {
      std::size_t first = npos;
      for (std::size_t i = 1; i < sections_.size(); ++i) {
        if (in_subtree(sections_[i].table, table)) {
          first = i;
          break;
        }
      }
      if (first == npos) return common::fail("The TOML table has no place to add a key");
      const std::size_t floor = sections_[first - 1].body_end;
      const std::size_t pos = attached_comments(text_, sections_[first].begin, floor);
      text.insert(pos, "[" + path_text(table) + "]" + newline_ + line + newline_ + newline_);
      break;
    }
    case TableForm::dotted:
    case TableForm::inline_: {
      // Statements or entries that hold the table: those of its anchor (a section table or an
      // inline table), with the key written relative to the anchor.
      std::size_t anchor = table;
      std::string prefix;
      while (nodes_[anchor].form == TableForm::dotted) {
        prefix = render_key(nodes_[anchor].key) + "." + prefix;
        anchor = nodes_[anchor].parent;
      }
      const std::string entry = prefix + line;
      if (nodes_[anchor].kind == Kind::inline_table) {
        // The last entry written inside these braces.
        const Node& holder = nodes_[anchor];
        std::size_t last_end = npos;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
          if (nodes_[i].bound && nodes_[i].binding.in_inline && nodes_[i].binding.holder == anchor) {
            if (last_end == npos || nodes_[i].vend > last_end) last_end = nodes_[i].vend;
          }
        }
        if (last_end == npos) {
          text.replace(holder.vbegin + 1, holder.vend - holder.vbegin - 2, " " + entry + " ");
        } else {
          text.insert(last_end, ", " + entry);
        }
      } else {
        // The last statement under the dotted table, in the section of its anchor.
        std::size_t last = npos;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
          if (nodes_[i].bound && !nodes_[i].binding.in_inline && in_subtree(i, table)) {
            if (last == npos || nodes_[i].binding.end > nodes_[last].binding.end) last = i;
          }
        }
        if (last == npos) return common::fail("The TOML table has no place to add a key");
        const Binding& b = nodes_[last].binding;
        text.insert(b.end, ends_with_newline_prefix(text_, b.end, newline_) +
                               text_.substr(b.line_begin, b.key_begin - b.line_begin) + entry + newline_);
      }
      break;
    }
  }
  return replace_text(std::move(text));
}

void Document::collect_ranges(std::size_t index, std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                              std::size_t skip_section) const {
  const Node& node = nodes_[index];
  if (node.bound && !node.binding.in_inline) {
    ranges.emplace_back(node.binding.line_begin, node.binding.end);
    return;
  }
  if (node.bound && node.binding.in_inline) {
    // Handled by the caller for entries of inline tables.
    return;
  }
  if (node.section != npos && node.section != skip_section) {
    const Section& section = sections_[node.section];
    std::size_t begin = section.begin, end = section.body_end;
    // Take the blank lines before the header along, or after it at the start of the text.
    std::size_t floor = sections_[node.section - 1].body_end;
    while (begin > floor) {
      const std::size_t previous = line_start(text_, begin - 1);
      if (previous < floor || !blank_line(text_, previous, begin)) break;
      begin = previous;
    }
    if (begin == 0) {
      while (end < text_.size()) {
        std::size_t next = text_.find('\n', end);
        next = next == std::string::npos ? text_.size() : next + 1;
        if (!blank_line(text_, end, next)) break;
        end = next;
      }
    }
    ranges.emplace_back(begin, end);
  }
  for (const auto& [key, child] : node.entries) collect_ranges(child, ranges, skip_section);
  for (std::size_t element : node.elements) collect_ranges(element, ranges, skip_section);
}

common::Result<bool> Document::remove(const Path& path) {
  if (path.empty()) return common::fail("The TOML root table cannot be removed");
  auto found = find(path);
  if (!found) return false;
  const std::size_t target = *found;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  collect_ranges(target, ranges, npos);
  std::string text = text_;
  // Entries of inline tables under the target: cut them with their commas.
  std::vector<std::size_t> holders;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].bound && nodes_[i].binding.in_inline && in_subtree(i, target)) {
      const std::size_t h = nodes_[i].binding.holder;
      if (!in_subtree(h, target) && std::find(holders.begin(), holders.end(), h) == holders.end()) holders.push_back(h);
    }
  }
  for (std::size_t h : holders) {
    std::vector<std::size_t> entries;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].bound && nodes_[i].binding.in_inline && nodes_[i].binding.holder == h) entries.push_back(i);
    }
    std::sort(entries.begin(), entries.end(),
              [&](std::size_t a, std::size_t b) { return nodes_[a].binding.key_begin < nodes_[b].binding.key_begin; });
    std::size_t last_kept = npos;
    bool any_kept = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!in_subtree(entries[i], target)) {
        last_kept = i;
        any_kept = true;
      }
    }
    if (!any_kept) {
      ranges.emplace_back(nodes_[h].vbegin + 1, nodes_[h].vend - 1);
      continue;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!in_subtree(entries[i], target)) continue;
      if (i < last_kept) {
        ranges.emplace_back(nodes_[entries[i]].binding.key_begin, nodes_[entries[i + 1]].binding.key_begin);
      } else {
        ranges.emplace_back(nodes_[entries[i - 1]].vend, nodes_[entries[i]].vend);
      }
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) text.erase(it->first, it->second - it->first);
  auto replaced = replace_text(std::move(text));
  if (!replaced) return std::unexpected(replaced.error());
  return true;
}

common::Result<void> Document::set(const Path& table, std::string_view key, const Value& value, Decoration decoration) {
  auto holder = find(table);
  if (!holder || !(nodes_[*holder].kind == Kind::table || nodes_[*holder].kind == Kind::inline_table)) {
    return common::fail("The TOML table to edit does not exist");
  }
  auto existing = member(*holder, key);
  if (!existing) return insert_key(*holder, key, value);
  const Node& node = nodes_[*existing];
  if (node.bound) {
    std::string text = text_;
    const std::string rendered = value.render();
    if (decoration == Decoration::keep) {
      text.replace(node.vbegin, node.vend - node.vbegin, rendered);
    } else {
      const Binding& b = node.binding;
      const bool closing = b.in_inline && b.suffix_end < text_.size() && text_[b.suffix_end] == '}';
      text.replace(b.eq + 1, b.suffix_end - b.eq - 1, " " + rendered + (closing ? " " : ""));
    }
    return replace_text(std::move(text));
  }
  // A standard table, an array of tables or a table made by dotted keys gives way to the value.
  Document copy = *this;
  Path path = table;
  path.emplace_back(key);
  if (auto removed = copy.remove(path); !removed) return std::unexpected(removed.error());
  auto again = copy.find(table);
  if (!again) {
    // The table was made only by the dotted keys that went with the old item.
    if (auto made = copy.set_path(path, value, decoration); !made) return made;
  } else if (auto inserted = copy.insert_key(*again, key, value); !inserted) {
    return inserted;
  }
  *this = std::move(copy);
  return {};
}

common::Result<void> Document::set_path(const Path& path, const Value& value, Decoration decoration) {
  if (path.empty()) return common::fail("A TOML key path is empty");
  Path table;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Path next = table;
    next.push_back(path[i]);
    auto node = find(next);
    if (!node) {
      // The rest of the path becomes nested inline tables.
      Value nested = value;
      for (std::size_t j = path.size() - 1; j > i; --j) nested = Value::table({{path[j], nested}});
      return set(table, path[i], nested, decoration);
    }
    if (!(nodes_[*node].kind == Kind::table || nodes_[*node].kind == Kind::inline_table)) {
      return common::fail(fmt::format("The TOML key {} is not a table", render_key(path[i])));
    }
    table = std::move(next);
  }
  return set(table, path.back(), value, decoration);
}

common::Result<void> Document::set_table(const Path& table, std::string_view key, const Value::Table& entries) {
  // Every existing table on the way must be a standard table.
  std::size_t parent = 0;
  bool parent_exists = true;
  for (const auto& k : table) {
    auto next = member(parent, k);
    if (!next) {
      parent_exists = false;
      break;
    }
    if (nodes_[*next].kind != Kind::table) {
      return common::fail(fmt::format("The TOML key {} is not a standard table", render_key(k)));
    }
    parent = *next;
  }
  std::string header = "[";
  for (const auto& k : table) header += render_key(k) + ".";
  header += render_key(key) + "]" + newline_;
  for (const auto& [k, v] : entries) header += render_key(k) + " = " + v.render() + newline_;

  Document copy = *this;
  Path path = table;
  path.emplace_back(key);
  if (parent_exists) {
    if (auto existing = member(parent, key)) {
      const Node& node = nodes_[*existing];
      if (node.kind == Kind::table && node.form == TableForm::header) {
        // Rewritten in its place; tables under it written elsewhere go.
        const Section own = sections_[node.section];
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        collect_ranges(*existing, ranges, node.section);
        std::vector<std::pair<std::size_t, std::size_t>> outside;
        for (const auto& r : ranges) {
          if (r.second <= own.begin || r.first >= own.body_end) outside.push_back(r);
        }
        std::sort(outside.begin(), outside.end());
        std::string text = text_;
        bool replaced = false;
        for (auto it = outside.rbegin(); it != outside.rend(); ++it) {
          if (!replaced && it->second <= own.begin) {
            text.replace(own.begin, own.body_end - own.begin, header);
            replaced = true;
          }
          text.erase(it->first, it->second - it->first);
        }
        if (!replaced) text.replace(own.begin, own.body_end - own.begin, header);
        return replace_text(std::move(text));
      }
      if (auto removed = copy.remove(path); !removed) return std::unexpected(removed.error());
    }
  }
  // After the last table of the parent, else at the end of the text.
  std::size_t pos = copy.text_.size();
  if (auto p = copy.find(table); p && *p != 0) {
    const std::size_t end = copy.subtree_end(*p);
    if (end != npos) pos = end;
  }
  std::string insert;
  const std::string_view before = std::string_view(copy.text_).substr(0, pos);
  if (!before.empty()) {
    // End the line, then leave one blank line unless the last line already is blank.
    if (before.back() != '\n') {
      insert += copy.newline_ + copy.newline_;
    } else if (!blank_line(before, line_start(before, before.size() - 1), before.size())) {
      insert += copy.newline_;
    }
  }
  insert += header;
  std::string text = copy.text_;
  text.insert(pos, insert);
  if (auto replaced = copy.replace_text(std::move(text)); !replaced) return replaced;
  *this = std::move(copy);
  return {};
}

common::Result<void> Document::ensure_table(const Path& path) {
  if (path.empty()) return {};
  if (auto node = find(path)) {
    if (nodes_[*node].kind == Kind::table || nodes_[*node].kind == Kind::inline_table) return {};
    return common::fail(fmt::format("The TOML key {} is not a table", render_key(path.back())));
  }
  Path parent(path.begin(), path.end() - 1);
  return set_table(parent, path.back(), {});
}

}  // namespace ztoml
