#pragma once
// A YAML value tree (null, booleans, numbers, strings, sequences, mappings that keep their keys in
// insertion order, tagged values), a strict reader of exactly one document that locates its faults,
// and a block-style writer.
//
// Hand-written on the events of libyaml: no Debian library gives this value tree in C++.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace zyaml {

enum class Type : std::uint8_t { null, boolean, number, string, sequence, mapping, tagged };

// An integer (kept unsigned when it is not negative) or a floating-point number. Numbers of
// different kinds are never equal (1 and 1.0 differ); NaN equals NaN. An integer beyond 64 bits (decimal,
// 0o or 0x) is a big integer: as_f64 gives the nearest double, and two big integers written in one base
// are equal when their digits are (a value read from a text compares them; see Value::number_text).
class Number {
 public:
  enum class Kind : std::uint8_t { unsigned_integer, negative_integer, floating, big_integer };
  Number() = default;
  Number(std::uint64_t value) : unsigned_(value), kind_(Kind::unsigned_integer) {}
  Number(std::int64_t value);
  Number(int value) : Number(static_cast<std::int64_t>(value)) {}
  Number(double value) : floating_(value), kind_(Kind::floating) {}
  // An integer beyond 64 bits, by its nearest double.
  static Number big_integer(double nearest);

  Kind kind() const { return kind_; }
  bool is_integer() const { return kind_ != Kind::floating; }
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  double as_f64() const;
  friend bool operator==(const Number& a, const Number& b);

 private:
  union {  // the member that the kind names (a big integer's nearest double in floating_)
    std::uint64_t unsigned_ = 0;
    std::int64_t negative_;
    double floating_;
  };
  Kind kind_ = Kind::unsigned_integer;  // last: a value keeps its own fields in the space after it
};

class Value;
using Sequence = std::vector<Value>;
using Entry = std::pair<Value, Value>;
using Mapping = std::vector<Entry>;

class Value {
 public:
  Value() {}  // null
  Value(std::nullptr_t) {}
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();
  Value(bool flag) : type_(Type::boolean), boolean_(flag) {}
  Value(Number number) : number_(number), type_(Type::number) {}
  Value(int number) : Value(Number(number)) {}
  Value(std::int64_t number) : Value(Number(number)) {}
  Value(std::uint64_t number) : Value(Number(number)) {}
  Value(double number) : Value(Number(number)) {}
  Value(std::string text) : type_(Type::string) { storage_.text = std::move(text); }
  Value(std::string_view text) : Value(std::string(text)) {}
  Value(const char* text) : Value(std::string(text)) {}
  static Value sequence(Sequence items = {});
  static Value mapping(Mapping entries = {});
  // A tag ("!name" for a local tag, "tag:yaml.org,2002:binary" and other full tags) on an inner value.
  static Value tagged(std::string tag, Value inner);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::null; }
  std::optional<bool> as_bool() const;
  const Number* as_number() const { return type_ == Type::number ? &number_ : nullptr; }
  // A number read from a text: the number with the text it was written with ("1E+2", "0.1000", "-0",
  // "1e400", digits beyond 64 bits), which the writer writes back unchanged. Numbers made otherwise
  // have no text and are written in their shortest form.
  static Value number_read_as(Number number, std::string_view text);
  const std::string* number_text() const {
    return type_ == Type::number && !text().empty() ? &text() : nullptr;
  }
  const std::string* as_string() const { return type_ == Type::string ? &text() : nullptr; }
  const Sequence* as_sequence() const { return type_ == Type::sequence ? &items() : nullptr; }
  Sequence* as_sequence() { return type_ == Type::sequence ? &items() : nullptr; }
  const Mapping* as_mapping() const { return type_ == Type::mapping ? &storage_.entries : nullptr; }
  Mapping* as_mapping() { return type_ == Type::mapping ? &storage_.entries : nullptr; }
  // The tag and the inner value of a tagged value.
  const std::string* tag() const { return type_ == Type::tagged ? &items()[0].text() : nullptr; }
  const Value* inner() const { return type_ == Type::tagged ? &items()[1] : nullptr; }
  Value* inner() { return type_ == Type::tagged ? &items()[1] : nullptr; }

  // The value seen through any number of tags.
  const Value& untagged() const;
  Value& untagged();

  // Mappings (seen through tags): the value under a string key (the key seen through tags), or null
  // when the value is not a mapping or has no such key.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);
  // Sets a string key of a mapping (seen through tags): an existing entry keeps its place, a new one
  // is added last. False when the value is not a mapping.
  bool set(std::string_view key, Value value);
  // Removes a string key of a mapping (seen through tags); the mapping's last entry takes the place of
  // the removed one. Answers whether an entry was removed.
  bool remove(std::string_view key);
  // The same, keeping the order of the other entries.
  bool remove_in_order(std::string_view key);

  // Equal as YAML values: the order of the keys of a mapping does not count.
  friend bool operator==(const Value& a, const Value& b);

 private:
  const std::string& text() const { return storage_.text; }
  const Sequence& items() const { return storage_.items; }
  Sequence& items() { return storage_.items; }
  // Which member of the storage a type holds.
  enum class Held { text, items, entries };
  static Held held(Type type);
  // Ends the held member and takes on `type`, holding that type's member, empty.
  void become(Type type);

  // The number, the type and the flag share the number's space; the storage holds a text (a string's, a
  // number's, or none), a sequence's items (for a tagged value: its tag as a string value, then the
  // inner value) or a mapping's entries. A tree's nodes stay small.
  [[no_unique_address]] Number number_;
  Type type_ = Type::null;
  bool boolean_ = false;
  union Storage {
    std::string text;
    Sequence items;
    Mapping entries;
    Storage() : text() {}
    ~Storage() {}
  } storage_;
};

// A reader failure: the message and, when the reader knows it, the place (line and column from 1).
struct ReadError {
  std::string message;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;
  // "message" or "message at line L, column C".
  std::string text() const;
};

// Limits against hostile input; beyond them the reader answers an error, never a crash.
inline constexpr std::size_t max_text_bytes = 16u * 1024 * 1024;
inline constexpr std::size_t max_depth = 128;          // nested sequences, mappings and tags
inline constexpr std::size_t max_nodes = 1u << 18;     // nodes of the tree, aliases expanded

// Reads exactly one YAML document. Leading byte-order marks are skipped; an empty text, or one of
// comments only, is null; a second document is refused. Plain scalars follow the YAML 1.2 core
// schema (null, ~, true/false in three casings, decimal, 0o and 0x integers, floats with .inf and
// .nan); quoted scalars are strings. Aliases are replaced by copies of their anchored values. A key
// that appears twice in one mapping is refused. "<<" is an ordinary key.
std::expected<Value, ReadError> read(std::string_view text);
// The same reader, handing each item of a root sequence to `each` as soon as it is complete instead of
// keeping it: the answer's root sequence is then empty. A document checked item by item is never held
// whole.
std::expected<Value, ReadError> read(std::string_view text, const std::function<void(Value&&)>& each);

// Writes a value as a block-style YAML document without a document marker, two columns of
// indentation per level, a sequence under a key starting at the key's column, strings quoted only
// when they would read as something else, and a line break at the end. It reads back equal.
common::Result<std::string> write(const Value& value);
// Writes a sequence whose only element is the value: "- " in the first column, the element's keys
// two columns in.
common::Result<std::string> write_item(const Value& value);

}  // namespace zyaml
