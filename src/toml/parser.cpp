// The TOML reader of the document: a scan ahead that refuses hostile nesting and sizes, then the parser
// that indexes every item with the byte ranges that define it.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "toml/detail.hpp"

namespace ztoml {

namespace {

using detail::is_bare_key_char;
using detail::npos;
using detail::Scan;

// Up to 16 members, child() compares the keys one by one; the 17th makes add_member() build the
// hash index.
constexpr std::size_t kIndexFrom = 16;  // tables with more members get a key index

// The lead byte tells the length and each further byte carries six bits. U+00E9 gives C3 A9 (0xE9
// >> 6 is 3, 0xE9 & 0x3F is 0x29), and U+20AC gives E2 82 AC.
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

}  // namespace

// One pass without recursion or node storage that counts brackets, key dots and marks outside
// strings and comments. It does not check syntax; unbalanced brackets are left for the parser to
// report. The marks are an upper estimate of the items, which Parser::run() uses to reserve room.
Scan detail::scan(std::string_view t) {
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
      // The loop above stopped on the line break and the step of the outer loop passes it, so the
      // newline branch does not run for this line and the count is reset here.
      dots = 0;
    } else if (c == '"' || c == '\'') {
      const bool triple = i + 2 < n && t[i + 1] == c && t[i + 2] == c;
      if (triple) {
        i += 3;
        while (i < n && !(t[i] == c && i + 2 < n && t[i + 1] == c && t[i + 2] == c)) {
          // A backslash takes the next character with it, so an escaped quote does not end the
          // string. Literal strings in single quotes have no escapes.
          if (c == '"' && t[i] == '\\') ++i;
          ++i;
        }
        while (i + 1 < n && t[i + 1] == c) ++i;  // the closing quotes (up to two may belong to the text)
      } else {
        ++i;
        // Stopping at the line break keeps an unclosed quote from hiding the rest of the document
        // from the counts.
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
      // Each dot of a key opens one more table level. A key with max_depth dots has max_depth + 1
      // parts, one more than read_key() accepts, hence >= here and > for brackets.
      if (++dots >= Document::max_depth) return Scan{fail(i), marks};
      ++marks;
    } else if (c == '=' || c == ',' || c == '\n') {
      dots = 0;
      // A line break ends a key but begins no item, so it adds nothing; "=" and "," add one each.
      marks += c != '\n';
    }
    if (marks > Document::max_items) {
      return Scan{fmt::format("TOML document holds more than {} items", Document::max_items), marks};
    }
  }
  result.marks = marks;
  return result;
}

namespace {

using Node = Document::Node;
using Section = Document::Section;
using Binding = Document::Binding;

// A recursive descent reader over the whole text with one cursor, pos_. It appends to the caller's
// nodes and sections and links them by index, because a reference into nodes_ can dangle as soon
// as another node is added. The first fault ends the reading, and nodes added before it stay in
// the vectors. Positions are byte offsets into the full text, also when only a part is read.
class Parser {
 public:
  Parser(std::string_view text, std::size_t marks, std::vector<Node>& nodes, std::vector<Section>& sections)
      : t_(text), marks_(marks), nodes_(nodes), sections_(sections) {}

  common::Result<void> run() {
    nodes_.clear();
    sections_.clear();
    // Every item but the root begins at a mark (see detail::scan); room for the items of later edits too.
    nodes_.reserve(std::min(marks_ + 1024, Document::max_nodes + 1024));
    // The root table must be node 0 and its section must be section 0: lines() starts below with
    // those indexes, and read_header() walks every header path from node 0.
    nodes_.push_back(Node{});  // the root table
    sections_.push_back(Section{});
    // The byte order mark is stepped over, not cut off, so that all recorded offsets still fit the
    // full text.
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    return lines(t_.size(), 0, 0);
  }

  // The whole lines from `begin` to `end` (headers, statements, comments, blank lines), read into the
  // index, the first of them in the given section and table.
  common::Result<void> region(std::size_t begin, std::size_t end, std::size_t section, std::size_t table) {
    pos_ = begin;
    return lines(end, section, table);
  }
  // One value at `pos` under `parent`.
  common::Result<std::size_t> value_at(std::size_t pos, std::size_t parent, const std::string& key) {
    // No section, binding or check of what follows the value: the caller gets the node index and
    // has to deal with the rest.
    pos_ = pos;
    return read_value(parent, key, 1);
  }
  // One "key = value" entry of the inline table `holder`, its key at `pos`.
  common::Result<std::size_t> entry_at(std::size_t pos, std::size_t holder) {
    pos_ = pos;
    Binding binding;
    // An inline entry has no line of its own, so its line begins at its key.
    binding.line_begin = pos_;
    binding.key_begin = pos_;
    ZEPTU_ASSIGN_OR_RETURN(const std::size_t entry, read_binding(binding, holder, TableForm::dotted, holder));
    // The entry's range takes in the blanks after the value but stops before a comma, a closing
    // brace or a comment.
    skip_ws();
    nodes_[entry].binding.suffix_end = pos_;
    nodes_[entry].binding.end = pos_;
    return entry;
  }

  // The end is tested only between lines, so a statement or header that begins before it is read
  // whole, even when its value runs over several lines. It should therefore fall on a line
  // boundary.
  common::Result<void> lines(std::size_t end, std::size_t section, std::size_t table) {
    while (pos_ < end) {
      if (nodes_.size() > Document::max_nodes) {
        return std::unexpected(fmt::format("TOML document holds more than {} items", Document::max_nodes));
      }
      // Taken before the indentation is skipped, so the ranges of statements and headers cover
      // their whole line.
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
        ZEPTU_ASSIGN_OR_RETURN(section, read_header(line_begin));
        // From here on statements go into the new table, until the next header or the end.
        table = sections_[section].table;
        continue;
      }
      ZEPTU_TRY(read_statement(line_begin, section, table));
    }
    return {};
  }

 private:
  // Past the end this gives '\0', the same as a NUL byte in the text, so loops that must notice
  // the end also compare pos_ with the size.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < t_.size() ? t_[pos_ + ahead] : '\0'; }
  void skip_ws() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t')) ++pos_;
  }
  void skip_comment() {
    while (pos_ < t_.size() && t_[pos_] != '\n' && !(t_[pos_] == '\r' && peek(1) == '\n')) ++pos_;
  }
  // Callers test at_newline() first, because this would also step over a lone carriage return.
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
  // The place reported is where the cursor stands now, which is often the end of the offending
  // token and not its start.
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
    // The key argument has been moved from, so the name is taken from the stored node.
    // add_member() adds no nodes, which keeps that reference valid.
    add_member(parent, nodes_[index].key, index);
    return index;
  }
  void add_member(std::size_t table, const std::string& key, std::size_t index) {
    Node& t = nodes_[table];
    // The entries keep document order and are always filled; the index only speeds up lookups and
    // has to hold the same pairs.
    t.entries.emplace_back(key, index);
    if (t.entries.size() > kIndexFrom) {
      if (!t.index) {
        t.index = std::make_shared<std::unordered_map<std::string, std::size_t>>();
        // The new member is already in the entries, so building the index covers it too.
        for (const auto& [k, i] : t.entries) t.index->emplace(k, i);
      } else {
        // The index sits behind a shared pointer, so copies of a node share one map; later
        // additions go through own_index() and not straight into t.index.
        detail::own_index(t).emplace(key, index);
      }
    }
  }
  // Gives npos for an unknown key. Callers use this both to find the tables on a path and to
  // detect duplicates.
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
      // An empty quoted key ("") passes, since its third character is not a quote.
      if (peek(1) == c && peek(2) == c) return fault("a multi-line string cannot be a key");
      return read_string();
    }
    const std::size_t begin = pos_;
    while (pos_ < t_.size() && is_bare_key_char(t_[pos_])) ++pos_;
    // The TOML reader's switch for TOML 1.1 also takes "+" and letters beyond ASCII in bare keys; TOML
    // 1.1 does not.
    if (pos_ < t_.size() && (t_[pos_] == '+' || (static_cast<unsigned char>(t_[pos_]) & 0x80) != 0)) {
      return fault("a bare key holds only ASCII letters, digits, \"-\" and \"_\"");
    }
    if (pos_ == begin) return fault("expected a key");
    return std::string(t_.substr(begin, pos_ - begin));
  }
  // Reads parts separated by dots, with blanks allowed around each dot. Blanks after the last part
  // are skipped too, so callers can test for "=" or "]" at once.
  common::Result<std::vector<std::string>> read_key() {
    std::vector<std::string> parts;
    while (true) {
      ZEPTU_ASSIGN_OR_RETURN(auto part, read_simple_key());
      parts.push_back(std::move(part));
      if (parts.size() > Document::max_depth) return fault("too many key components");
      skip_ws();
      if (peek() != '.') return parts;
      ++pos_;
      skip_ws();
    }
  }

  // Walks all parts but the last down from the root, creating what is absent, then defines the
  // last part as a table or as a new element of an array of tables. For [a.b.c] in an empty
  // document, a and b become implicit tables and c a header table.
  common::Result<std::size_t> read_header(std::size_t line_begin) {
    const bool array = peek(1) == '[';
    pos_ += array ? 2 : 1;
    skip_ws();
    ZEPTU_ASSIGN_OR_RETURN(const auto key, read_key());
    if (peek() != ']' || (array && peek(1) != ']')) return fault("expected the end of a table header");
    pos_ += array ? 2 : 1;
    if (!end_of_line()) return fault("expected the end of the line");

    std::size_t table = 0;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
      std::size_t next = child(table, key[i]);
      if (next == npos) {
        next = add_node(Kind::table, TableForm::implicit, table, key[i]);
      } else if (nodes_[next].kind == Kind::array_of_tables) {
        if (nodes_[next].elements.empty()) return fault("an empty array of tables");
        // A path through an array of tables means its latest element: after two [[fruit]] headers,
        // [fruit.peel] belongs to the second fruit.
        next = nodes_[next].elements.back();
      } else if (nodes_[next].kind != Kind::table) {
        return fault("a table header through a value");
      }
      table = next;
    }
    Section section;
    section.begin = line_begin;
    section.header_end = pos_;
    // The body is empty until read_statement() moves its end past a statement.
    section.body_end = pos_;
    const std::string& last = key.back();
    std::size_t node = child(table, last);
    if (array) {
      if (node == npos) {
        node = add_node(Kind::array_of_tables, TableForm::header, table, last);
      } else if (nodes_[node].kind != Kind::array_of_tables) {
        return fault("an array of tables over another item");
      }
      // Elements bypass add_node() because they are not members by key: their parent is the array
      // node, which lists them in its elements.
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
      // A table that so far existed only as part of a longer path may still get its own header
      // once, as with [a.b] followed by [a]. The changed form makes a second [a] fail below.
      nodes_[node].form = TableForm::header;
    } else {
      return fault("a table defined twice");
    }
    section.table = node;
    sections_.push_back(section);
    // Table and section point to each other by index, so either can be found from the other.
    nodes_[node].section = sections_.size() - 1;
    return sections_.size() - 1;
  }

  // One "key = value" line of a section.
  common::Result<void> read_statement(std::size_t line_begin, std::size_t section, std::size_t table) {
    Binding binding;
    binding.line_begin = line_begin;
    binding.key_begin = pos_;
    binding.section = section;
    // The holder npos marks an ordinary statement: dotted keys then make plain tables and
    // in_inline stays false.
    ZEPTU_ASSIGN_OR_RETURN(const std::size_t value, read_binding(binding, table, TableForm::dotted, npos));
    skip_ws();
    if (peek() == '#') skip_comment();
    // suffix_end lies before the line break and end behind it, so the trailing comment belongs to
    // the statement. At the end of the text the two are equal.
    nodes_[value].binding.suffix_end = pos_;
    if (pos_ < t_.size()) {
      if (!at_newline()) return fault("expected the end of the line");
      skip_newline();
    }
    nodes_[value].binding.end = pos_;
    Section& s = sections_[section];
    // When region() reads an earlier part of a section again, the end must not move back: with a
    // last statement at offset 90, one at offset 40 leaves these fields as they are.
    if (s.last_statement == npos || line_begin >= s.last_statement) {
      s.body_end = pos_;
      s.last_statement = line_begin;
      s.last_key = binding.key_begin;
    }
    return {};
  }

  // key = value, into `table`; dotted keys make tables of the given form anchored at `table`.
  common::Result<std::size_t> read_binding(Binding binding, std::size_t table, TableForm dotted_form,
                                           std::size_t holder) {
    ZEPTU_ASSIGN_OR_RETURN(const auto key, read_key());
    if (peek() != '=') return fault("expected \"=\" after a key");
    binding.eq = pos_;
    ++pos_;
    skip_ws();
    const std::size_t anchor = table;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
      std::size_t next = child(table, key[i]);
      if (next == npos) {
        // Tables made by a dotted key inside an inline table get the inline kind, because they too
        // live within the braces. The anchor records the table where the dotted key started: for
        // a.b.c = 1, both a and b are anchored at the statement's table.
        next = add_node(holder == npos ? Kind::table : Kind::inline_table, dotted_form, table, key[i]);
        nodes_[next].anchor = anchor;
      } else if (!(nodes_[next].kind == Kind::table || nodes_[next].kind == Kind::inline_table)) {
        return fault("a dotted key through a value");
      }
      table = next;
    }
    // Tested before the value is read, so a duplicate never enters the entries.
    if (child(table, key.back()) != npos) return fault("a key defined twice");
    const std::size_t vbegin = pos_;
    ZEPTU_ASSIGN_OR_RETURN(const std::size_t value, read_value(table, key.back(), 1));
    // This reference may only be taken after read_value(), which adds nodes and can move the
    // storage. No node is added while it is in use.
    Node& node = nodes_[value];
    node.vbegin = vbegin;
    node.vend = pos_;
    // Only nodes that have a key and value of their own in the text are marked; array elements and
    // the tables of dotted keys are not.
    node.bound = true;
    binding.holder = holder;
    binding.in_inline = holder != npos;
    node.binding = binding;
    return value;
  }

  // Reads a value at pos_ into a new node under `parent` (npos: an array element, not a member).
  common::Result<std::size_t> read_value(std::size_t parent, const std::string& key, std::size_t depth) {
    // The depth counts arrays directly inside arrays and begins again at 1 for an inline table's
    // entry; nesting across both is counted by detail::scan.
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
      // Array elements come with the array as their parent. This test keeps them out of its
      // entries, and the loop below puts them into its elements.
      if (parent != npos && nodes_[parent].kind != Kind::array) add_member(parent, key, i);
      return i;
    };
    if (c == '"' || c == '\'') {
      ZEPTU_ASSIGN_OR_RETURN(auto text, read_string());
      node.kind = Kind::string;
      node.text = std::move(text);
      index = store(std::move(node));
    } else if (c == '[') {
      node.kind = Kind::array;
      // The container is stored before its contents, which need its index as their parent.
      // Afterwards it is reached as nodes_[index], since reading the contents can move the
      // storage.
      index = store(std::move(node));
      ++pos_;
      while (true) {
        skip_blank();
        // This also runs after a comma, which is how a trailing comma is accepted: [1, 2, ] has
        // two elements.
        if (peek() == ']') break;
        if (pos_ >= t_.size()) return fault("an unterminated array");
        const std::size_t begin = pos_;
        ZEPTU_ASSIGN_OR_RETURN(const std::size_t element, read_value(index, std::string(), depth + 1));
        nodes_[element].vbegin = begin;
        nodes_[element].vend = pos_;
        nodes_[index].elements.push_back(element);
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
      // TOML 1.1: line breaks and comments between the entries, and a comma after the last one.
      skip_blank();
      if (peek() != '}') {
        while (true) {
          // entry_at() links the entry into the table itself, so only the separators are left to
          // handle here.
          ZEPTU_TRY(entry_at(pos_, index));
          skip_blank();
          if (peek() == ',') {
            ++pos_;
            skip_blank();
            if (peek() == '}') break;
            continue;
          }
          if (peek() != '}') return fault("expected \",\" or \"}\" in an inline table");
          break;
        }
      }
      ++pos_;
    } else {
      // The atom is read before anything is stored, so a bad one adds no node.
      ZEPTU_TRY(read_atom(node));
      index = store(std::move(node));
    }
    // For arrays and inline tables the end lies behind the closing bracket.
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
    // An empty string "" has two quotes but no third, so it goes the single-line way and returns
    // at once.
    const bool multi = peek(1) == quote && peek(2) == quote;
    std::string out;
    if (multi) {
      pos_ += 3;
      // A line break right after the opening quotes is not part of the text.
      if (at_newline()) skip_newline();
      while (true) {
        if (pos_ >= t_.size()) return fault("an unterminated string");
        if (t_[pos_] == quote && peek(1) == quote && peek(2) == quote) {
          // Up to two quotes may stand right before the closing three. A run of five gives the
          // text two quotes (5 - 3) and ends the string.
          std::size_t run = 3;
          while (peek(run) == quote && run < 5) ++run;
          out.append(run - 3, quote);
          pos_ += run;
          return out;
        }
        if (quote == '"' && t_[pos_] == '\\') {
          // A backslash followed only by blanks up to the line break joins lines, and all white
          // space and line breaks after it are dropped. Anything else is an ordinary escape, so
          // the look ahead must not move pos_ yet.
          std::size_t after = pos_ + 1;
          while (after < t_.size() && (t_[after] == ' ' || t_[after] == '\t')) ++after;
          if (after < t_.size() && (t_[after] == '\n' || (t_[after] == '\r' && after + 1 < t_.size() && t_[after + 1] == '\n'))) {
            pos_ = after;
            while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
            continue;
          }
          ZEPTU_TRY(read_escape(out));
          continue;
        }
        if (t_[pos_] == '\r' && peek(1) == '\n') {
          ++pos_;  // line ends read as a line feed, as the TOML reader does
          out += t_[pos_++];
          continue;
        }
        // Starting one further takes the current character as it is, such as a lone quote or a
        // backslash in a literal string. Without that the loop would stand still on it.
        std::size_t run = pos_ + 1;
        while (run < t_.size() && t_[run] != quote && t_[run] != '\\' && t_[run] != '\r') ++run;
        out.append(t_.substr(pos_, run - pos_));
        pos_ = run;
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
        ZEPTU_TRY(read_escape(out));
        continue;
      }
      // The characters up to the next quote, backslash or line end, at once.
      std::size_t run = pos_ + 1;
      while (run < t_.size() && t_[run] != quote && t_[run] != '\\' && t_[run] != '\n' && t_[run] != '\r') ++run;
      out.append(t_.substr(pos_, run - pos_));
      pos_ = run;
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
      case 'x':  // TOML 1.1
      case 'u':
      case 'U': {
        const std::size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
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
    // A blank normally ends an atom. It is taken in only if two digits and a colon follow a date,
    // so "1979-05-27 07:32:00" is one value, while "1979-05-27 # note" stays a date with a
    // comment.
    if (head.size() == 10 && head[4] == '-' && head[7] == '-' && peek() == ' ' && std::isdigit(static_cast<unsigned char>(peek(1))) &&
        std::isdigit(static_cast<unsigned char>(peek(2))) && peek(3) == ':') {
      ++pos_;
      while (pos_ < t_.size() && !stop(t_[pos_])) ++pos_;
    }
    std::string_view atom = t_.substr(begin, pos_ - begin);
    if (atom.empty()) return fault("expected a value");
    if (atom == "true" || atom == "false") {
      node.kind = Kind::boolean;
      node.boolean = atom == "true";
      return {};
    }
    // Dates and times are recognised by the places of their separators, ahead of the numbers,
    // which would reject them. Their text is kept as written.
    const bool date = atom.size() >= 10 && atom[4] == '-' && atom[7] == '-' &&
                      std::isdigit(static_cast<unsigned char>(atom[0]));
    // TOML 1.1 lets a time leave out its seconds ("16:30").
    const bool time = atom.size() >= 5 && atom[2] == ':' && std::isdigit(static_cast<unsigned char>(atom[0]));
    if (date || time) {
      Kind kind = Kind::local_time;
      if (date) {
        if (atom.size() == 10) {
          kind = Kind::local_date;
        } else {
          // Skips the date and the separator, so that the hyphens of the date do not count. In
          // "1979-05-27T00:32:00-07:00" the rest is "00:32:00-07:00", whose hyphen shows an
          // offset.
          const std::string_view rest = atom.substr(11);
          const bool offset = rest.find_first_of("Zz+") != std::string_view::npos || rest.find('-') != std::string_view::npos;
          kind = offset ? Kind::offset_datetime : Kind::local_datetime;
        }
      }
      node.kind = kind;
      node.text.assign(atom);
      return {};
    }
    std::string digits;
    // from_chars does not read underscores, so 1_000 is parsed as 1000.
    for (char ch : atom) {
      if (ch != '_') digits += ch;
    }
    std::string_view d = digits;
    bool negative = false;
    // The sign is kept apart, because from_chars takes no "+" and the magnitude below is unsigned.
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
      negative = d[0] == '-';
      d.remove_prefix(1);
    }
    if (d == "inf" || d == "nan") {
      node.kind = Kind::floating;
      const double v = d == "inf" ? INFINITY : NAN;
      node.floating = negative ? -v : v;
      return {};
    }
    int base = 10;
    // A bare "0x" is too short for a prefix, stays decimal and fails below at the "x".
    if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'o' || d[1] == 'b')) {
      base = d[1] == 'x' ? 16 : d[1] == 'o' ? 8 : 2;
      d.remove_prefix(2);
    }
    // The TOML reader's switch for TOML 1.1 also reads hexadecimal floats, which TOML does not have.
    if (base == 16 && d.find_first_of("pP") != std::string_view::npos) return fault("a hexadecimal float");
    // The base is tested first because "e" is a digit in hexadecimal: 0xE5 is the integer 229. A
    // decimal float too large for a double, like 1e999, ends as a bad number.
    if (base == 10 && d.find_first_of(".eE") != std::string_view::npos) {
      double v = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
      if (ec != std::errc() || end != d.data() + d.size()) return fault("a bad number");
      node.kind = Kind::floating;
      node.floating = negative ? -v : v;
      return {};
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), magnitude, base);
    if (ec != std::errc() || end != d.data() + d.size()) return fault("a bad number");
    // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
    // sign.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) return fault("an integer out of range");
    node.kind = Kind::integer;
    // The negation is done unsigned, where it wraps by definition. Negating 2^63 as a signed value
    // would overflow.
    node.integer = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return {};
  }

  // A view, not a copy: the text has to stay alive and unchanged while the parser runs.
  std::string_view t_;
  // Used only by run() to reserve room, which is why the entry points that read a part pass 0.
  std::size_t marks_;
  std::size_t pos_ = 0;
  std::vector<Node>& nodes_;
  std::vector<Section>& sections_;
};

}  // namespace

// Discards what both vectors held and indexes the whole text. The marks should come from
// detail::scan of the same text; they affect only the reserved room, not the result.
common::Result<void> detail::read_items(std::string_view text, std::size_t marks, std::vector<Node>& nodes,
                                        std::vector<Section>& sections) {
  return Parser(text, marks, nodes, sections).run();
}

// Adds to the existing index. Members already read from this range must be gone from their tables
// first, or reading them again is reported as a key defined twice.
common::Result<void> detail::read_region(std::string_view text, std::vector<Node>& nodes, std::vector<Section>& sections,
                                         std::size_t begin, std::size_t end, std::size_t section, std::size_t table) {
  return Parser(text, 0, nodes, sections).region(begin, end, section, table);
}

// The parent decides the linking: a table gains a member under the key, without the duplicate
// check of read_binding(). For npos or an array nothing is linked, and the returned index is the
// caller's only hold on the node.
common::Result<std::size_t> detail::read_value_at(std::string_view text, std::vector<Node>& nodes,
                                                  std::vector<Section>& sections, std::size_t pos, std::size_t parent,
                                                  const std::string& key) {
  return Parser(text, 0, nodes, sections).value_at(pos, parent, key);
}

// Goes through read_binding(), so a key the holder already has is refused, and dotted keys create
// their tables inside the holder.
common::Result<std::size_t> detail::read_entry_at(std::string_view text, std::vector<Node>& nodes,
                                                  std::vector<Section>& sections, std::size_t pos, std::size_t holder) {
  return Parser(text, 0, nodes, sections).entry_at(pos, holder);
}

}  // namespace ztoml
