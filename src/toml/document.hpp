#pragma once
// A TOML document that keeps every byte of the text it was read from (comments, order, blank lines,
// key quoting, white space, the decoration around values) and edits it in place.
//
// Hand-written: no Debian library offers a format-preserving TOML document in C++. The TOML reader
// of libtomlplusplus (reading TOML 1.1) still judges the text: a text it refuses is refused with its
// message, a text it reads otherwise than the document does is refused too, and `verify` makes it read
// the edited text back before that text may be written anywhere.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace ztoml {

// Keys from the root table down to an item, unquoted ("model_providers", "zeptu_connect").
using Path = std::vector<std::string>;

enum class Kind : std::uint8_t {
  string,
  integer,
  floating,
  boolean,
  offset_datetime,
  local_datetime,
  local_date,
  local_time,
  array,
  inline_table,
  table,            // a standard table: a [header], a table made by dotted keys, or one only implied
  array_of_tables,  // [[header]] elements
};

// How a standard table came to be.
enum class TableForm : std::uint8_t {
  root,
  header,     // [name]
  element,    // one [[name]] element of an array of tables
  dotted,     // made by dotted keys ("a.b = 1" makes the table a; inside braces an inline table)
  implicit,   // only implied by a deeper header ([a.b] implies a)
  inline_,    // an inline table { ... }
};

// A TOML value that can be written into a document: a scalar, an array or an inline table. A value
// read from a document keeps the exact text it was written with and is written back with it.
namespace detail {
struct ValueAccess;
struct DocumentSummer;
}

class Value {
 public:
  using Array = std::vector<Value>;
  using Table = std::vector<std::pair<std::string, Value>>;

  Value() = default;  // the empty string
  Value(std::string text);
  Value(std::string_view text) : Value(std::string(text)) {}
  Value(const char* text) : Value(std::string(text)) {}
  Value(std::int64_t number);
  Value(int number) : Value(static_cast<std::int64_t>(number)) {}
  Value(double number);
  Value(bool flag);
  static Value array(Array items);
  static Value table(Table entries);

  Kind kind() const { return kind_; }
  const std::string* as_string() const { return kind_ == Kind::string ? &text_ : nullptr; }
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;
  // The text of a date or time value, as written.
  const std::string* as_datetime_text() const;
  const Array* as_array() const { return kind_ == Kind::array ? &items_ : nullptr; }
  const Table* as_table() const { return kind_ == Kind::inline_table ? &entries_ : nullptr; }

  // The TOML text of the value: the text it was read with, else a canonical rendering
  // (basic strings, decimal integers, "{ key = value, ... }" for inline tables).
  std::string render() const;

  // Equal as TOML values; the written form does not count (0x10 equals 16, 'a' equals "a").
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Document;
  friend class Item;
  friend struct detail::ValueAccess;
  void render_into(std::string& out) const;

  Kind kind_ = Kind::string;
  std::string text_;  // string contents, or the text of a date or time
  std::int64_t integer_ = 0;
  double floating_ = 0;
  bool boolean_ = false;
  Array items_;
  Table entries_;
  std::string source_;  // the text this value was read with, empty for a new value
};

// The written form of a key: bare when it is made only of ASCII letters, digits, "_" and "-",
// otherwise a basic string.
std::string render_key(std::string_view key);

// What happens to the decoration of a value that is replaced: `keep` keeps the white space before
// it and the white space and comment after it; `drop` replaces the old item whole, so a comment
// written after the old value goes with it.
enum class Decoration { keep, drop };

class Document;

// A read-only view of one item of a document; valid until the document is edited or destroyed.
class Item {
 public:
  Kind kind() const;
  // Form of a table or inline table (root, header, element, dotted, implicit, inline_).
  TableForm form() const;
  bool is_value() const;       // anything but a standard table or an array of tables
  bool is_table_like() const;  // a standard table or an inline table
  const std::string* as_string() const;
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;

  // Table-like items: the member under a key, and the keys in document order.
  std::optional<Item> get(std::string_view key) const;
  std::vector<std::string> keys() const;
  // Arrays and arrays of tables: the number of elements and one element; table-like: the number of keys.
  std::size_t size() const;
  std::optional<Item> at(std::size_t index) const;

  // A copy of a value item (with its written form); none for a standard table or array of tables.
  std::optional<Value> value() const;
  // The whole item as a value: a standard table becomes an inline table of its contents and an
  // array of tables an array of inline tables.
  Value to_value() const;

 private:
  friend class Document;
  Item(const Document* doc, std::size_t node) : doc_(doc), node_(node) {}
  const Document* doc_;
  std::size_t node_;
};

// The final text of a document's edits together with a fingerprint of the items they left, so that the
// text can be read back (check) after the document itself is gone, also on another thread while the
// text is only read elsewhere.
class EditedText {
 public:
  const std::string& text() const { return text_; }
  // Document::verify's check of this text against the items.
  common::Result<void> check(std::string_view original = {}) const;

 private:
  friend class Document;
  std::string text_;
  std::uint64_t a_ = 0, b_ = 0, count_ = 0;
};

class Document {
 public:
  // Hard limits against hostile input; a text beyond them is refused with an error text.
  static constexpr std::size_t max_text_bytes = 16u * 1024 * 1024;
  static constexpr std::size_t max_depth = 128;  // nested arrays, inline tables and key components
  static constexpr std::size_t max_items = 1u << 18;  // "=", ",", ".", "[" and "{" outside strings
  static constexpr std::size_t max_nodes = 1u << 19;  // items, tables made by keys included

  // An empty document.
  Document();
  // Reads a TOML text; an error is the TOML reader's message with the place of the fault.
  static common::Result<Document> parse(std::string_view text);
  // Reads a TOML text to edit it, judged by the TOML reader only once: in `verify`, on the edited text
  // (given this text, verify answers the reader's message on it when it is no TOML). A text that the
  // document's own reader refuses is refused with the TOML reader's message when that refuses it too.
  static common::Result<Document> parse_to_edit(std::string_view text);

  // The current text: byte for byte the text that was read while nothing was edited.
  const std::string& to_string() const { return text_; }

  Item root() const { return Item(this, 0); }
  // The item at a path (through standard and inline tables), or none.
  std::optional<Item> get(const Path& path) const;

  // Every edit changes only the bytes it must and writes new lines with the document's line ends (CRLF
  // when its first line ends so). An edit changes the text and the index of items in place: it reads
  // only the text it writes, never the whole document again. An edit refused by its checks leaves the
  // document as it was. New text is always TOML 1.0, whatever the rest of the document uses.
  //
  // Sets `key` in the standard or inline table at `table` (which must exist):
  // - a missing key is appended after the table's last entry, in the table's own form: a line with
  //   the indentation of the table's last key, an entry inside the braces, a dotted-key line under a
  //   table made by dotted keys; a table only implied by deeper headers gets its own header first;
  //   a new root key goes above the first table when the root has no keys yet;
  // - a key that holds a value of any kind gets the new value in its place, with the old value's
  //   decoration kept or dropped as asked;
  // - a key that holds a standard table or an array of tables loses it and gets the value instead.
  common::Result<void> set(const Path& table, std::string_view key, const Value& value,
                           Decoration decoration = Decoration::keep);
  // Sets the item at `path`, creating each missing table on the way as an inline table; existing
  // tables on the way (standard or inline) are edited in place.
  common::Result<void> set_path(const Path& path, const Value& value, Decoration decoration = Decoration::keep);
  // Puts a standard table "[table.key]" holding `entries` (in that order) under `table`, replacing
  // whatever `key` held: an existing [header] table is rewritten in its place; anything else is
  // removed and the new table goes after the last table of `table`, or at the end of the text when
  // `table` is the root, with one blank line before it. Missing tables on `table` are only implied.
  common::Result<void> set_table(const Path& table, std::string_view key, const Value::Table& entries);
  // Makes sure a table exists at `path`: when it does not, an empty "[path]" table is put where
  // set_table puts a new table. Existing tables of any form are left as they are.
  common::Result<void> ensure_table(const Path& path);
  // Removes the item at `path` (a key with its value, a table with everything under it, an array of
  // tables); answers whether something was removed. A table that only dotted keys or deeper headers
  // made goes too when nothing is left in it, since no text then writes it.
  common::Result<bool> remove(const Path& path);

  // Reads the current text with the TOML reader, once, and compares what it reads with the document's
  // items: the edits made must be exactly what the text now says (a key added to one table must not be
  // read into another). Fails when the reader refuses the text or reads it differently; call it once on
  // the final text before the text is used. When the reader refuses the edited text and refuses
  // `original` too (the text the document was read from, for a document read by parse_to_edit), the
  // error is its message on `original`: the text read was no TOML to begin with.
  common::Result<void> verify(std::string_view original = {}) const;
  // The same check on the final text, which it answers, consuming the document: its index is released
  // before the TOML reader reads the text, so that the two are never held at once.
  common::Result<std::string> verified_text(std::string_view original = {}) &&;
  // The first half of verified_text: the final text with what its reading must give; the index goes.
  EditedText finish() &&;

  // Internal representation, public only for the reader in the implementation files.
  struct Binding;
  struct Node;
  struct Section;

 private:
  friend class Item;
  friend struct detail::DocumentSummer;
  static common::Result<Document> read(std::string_view text, bool judge);
  std::optional<std::size_t> find(const Path& path) const;
  std::optional<std::size_t> member(std::size_t table, std::string_view key) const;
  common::Result<void> insert_key(std::size_t table, std::string_view key, const Value& value);
  common::Result<void> append_key(std::size_t table, std::string_view key, const Value& value);
  std::string path_text(std::size_t node) const;
  void collect_ranges(std::size_t node, std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                      std::size_t skip_section) const;
  void collect_items(std::size_t node, std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                     std::vector<std::size_t>& sections, std::size_t skip_section) const;
  std::size_t subtree_end(std::size_t node) const;
  bool in_subtree(std::size_t node, std::size_t ancestor) const;
  // The edit primitives: the text and the index change together.
  void splice(std::size_t begin, std::size_t end, std::string_view with);
  void cut(const std::vector<std::pair<std::size_t, std::size_t>>& ranges);
  void end_line_at(std::size_t pos);
  void kill(std::size_t node);
  std::size_t detach(std::size_t node);
  void refresh_sections();
  common::Result<void> read_region(std::size_t begin, std::size_t end, std::size_t section, std::size_t table);
  std::size_t previous_end(std::size_t section) const;
  std::size_t first_section_in(std::size_t node) const;
  bool has_sections() const;
  std::size_t first_offset(std::size_t node) const;
  void place_last_member(std::size_t table);
  void place_path(const Path& path);

  std::string text_;
  std::string newline_ = "\n";
  std::vector<Node> nodes_;
  std::vector<Section> sections_;
};

struct Document::Binding {
  std::size_t line_begin = 0;  // start of the line of a statement, or of the key in an inline table
  std::size_t key_begin = 0;
  std::size_t eq = 0;          // the "="
  std::size_t suffix_end = 0;  // end of the white space and comment after the value
  std::size_t end = 0;         // after the line break of a statement; suffix_end in an inline table
  std::size_t section = 0;     // section of a statement
  std::size_t holder = 0;      // inline table that holds the entry
  bool in_inline = false;
};

struct Document::Node {
  Kind kind = Kind::table;
  TableForm form = TableForm::root;
  bool boolean = false;  // a boolean's value
  bool bound = false;    // assigned by "key = value"
  bool dead = false;     // removed or replaced by an edit
  std::string key;
  std::size_t parent = 0;
  // Decoded contents of a scalar: a string's text or the written text of a date or time, or the number.
  std::string text;
  union {
    std::int64_t integer = 0;
    double floating;
  };
  std::vector<std::pair<std::string, std::size_t>> entries;  // table-like members in order
  // Key -> member for large tables; copies of a document share it until one of them changes it.
  std::shared_ptr<std::unordered_map<std::string, std::size_t>> index;
  std::vector<std::size_t> elements;                         // array or array-of-tables elements
  std::size_t vbegin = 0, vend = 0;                          // text of a value
  Binding binding;
  std::size_t section = static_cast<std::size_t>(-1);        // header or element section
  std::size_t anchor = 0;                                    // dotted: table whose statements made it
};

// Sections are kept in the order in which they were read or added by edits; their order in the text is
// that of `begin`.
struct Document::Section {
  std::size_t begin = 0;       // start of the header line (0 for the root section)
  std::size_t header_end = 0;  // after the header line
  std::size_t body_end = 0;    // after the last statement of the section, else header_end
  std::size_t table = 0;
  std::size_t last_statement = static_cast<std::size_t>(-1);  // line start of the last statement
  std::size_t last_key = 0;                                    // key start of the last statement
  bool dead = false;                                           // its table was removed by an edit
};

}  // namespace ztoml
