// YAML value tree, strict one-document reader and block writer on the events of libyaml.
// Hand-written: no Debian library gives this value tree in C++.
#include "yaml/value.hpp"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

namespace zyaml {

// ---------------------------------------------------------------------------------------------
// Number and Value

Number::Number(std::int64_t value) {
  // Zero and positive values always take the unsigned kind, so 5 has one representation whether it
  // came in signed or unsigned. Equality and hashing, which look at the kind first, depend on
  // this.
  if (value >= 0) {
    kind_ = Kind::unsigned_integer;
    unsigned_ = static_cast<std::uint64_t>(value);
  } else {
    kind_ = Kind::negative_integer;
    negative_ = value;
  }
}

// Holds an integer outside the 64-bit ranges by its nearest double. The exact digits are not in
// the Number; the reader keeps them as the text of the Value around it.
Number Number::big_integer(double nearest) {
  Number n(nearest);
  n.kind_ = Kind::big_integer;
  return n;
}

std::optional<std::uint64_t> Number::as_u64() const {
  if (kind_ != Kind::unsigned_integer) return std::nullopt;
  return unsigned_;
}

std::optional<std::int64_t> Number::as_i64() const {
  if (kind_ == Kind::negative_integer) return negative_;
  // Unsigned values up to 9223372036854775807 fit; anything larger gives nothing rather than
  // wrapping to a negative number.
  if (kind_ == Kind::unsigned_integer && unsigned_ <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(unsigned_);
  }
  return std::nullopt;
}

double Number::as_f64() const {
  switch (kind_) {
    case Kind::unsigned_integer: return static_cast<double>(unsigned_);
    case Kind::negative_integer: return static_cast<double>(negative_);
    case Kind::floating:
    case Kind::big_integer: return floating_;
  }
  return 0;
}

// Numbers of different kinds are unequal even at the same magnitude, so 1 and 1.0 are two distinct
// mapping keys.
bool operator==(const Number& a, const Number& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Number::Kind::unsigned_integer: return a.unsigned_ == b.unsigned_;
    case Number::Kind::negative_integer: return a.negative_ == b.negative_;
    case Number::Kind::floating:
      // NaN equals NaN, so a value holding one still equals its copy and a .nan key can be found
      // again.
      return a.floating_ == b.floating_ || (std::isnan(a.floating_) && std::isnan(b.floating_));
    case Number::Kind::big_integer: return a.floating_ == b.floating_;
  }
  return false;
}

// Tells which member of storage_ is alive for a type. Null, booleans, numbers and strings share
// the text member; a tagged value uses items for its tag and inner value. Construction, copying
// and destruction all switch on this, so a new type must be given its member here.
Value::Held Value::held(Type type) {
  switch (type) {
    case Type::sequence:
    case Type::tagged: return Held::items;
    case Type::mapping: return Held::entries;
    default: return Held::text;
  }
}

// Ends the life of the current member, then starts an empty one for the new type. type_ has to
// change between the two switches: the first needs the old type to destroy the right member, the
// second the new one.
void Value::become(Type type) {
  switch (held(type_)) {
    case Held::text: storage_.text.~basic_string(); break;
    case Held::items: storage_.items.~Sequence(); break;
    case Held::entries: storage_.entries.~Mapping(); break;
  }
  type_ = type;
  switch (held(type_)) {
    case Held::text: new (&storage_.text) std::string(); break;
    case Held::items: new (&storage_.items) Sequence(); break;
    case Held::entries: new (&storage_.entries) Mapping(); break;
  }
}

Value::Value(const Value& other) : number_(other.number_), boolean_(other.boolean_) {
  // Makes the matching member alive and empty first, because the assignments below need a
  // constructed object to assign to.
  become(other.type_);
  switch (held(type_)) {
    case Held::text: storage_.text = other.storage_.text; break;
    case Held::items: storage_.items = other.storage_.items; break;
    case Held::entries: storage_.entries = other.storage_.entries; break;
  }
}

// Takes over the contents but leaves the other value with its type and a moved-from member, which
// its destructor can still destroy.
Value::Value(Value&& other) noexcept : number_(other.number_), type_(other.type_), boolean_(other.boolean_) {
  switch (held(type_)) {
    case Held::text: storage_.text = std::move(other.storage_.text); break;
    case Held::items:
      // The storage begins with a live string, which must be destroyed before another member is
      // built in the same memory.
      storage_.text.~basic_string();
      new (&storage_.items) Sequence(std::move(other.storage_.items));
      break;
    case Held::entries:
      storage_.text.~basic_string();
      new (&storage_.entries) Mapping(std::move(other.storage_.entries));
      break;
  }
}

Value& Value::operator=(const Value& other) {
  // Copied first: the other may be a part of this value.
  Value copy(other);
  return *this = std::move(copy);
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Moved out first: the other may be a part of this value.
  Value moved(std::move(other));
  // The member alive may change with the type, so the value is destroyed and rebuilt in place
  // instead of being assigned member by member. The self-assignment test above has already
  // returned for the same object.
  this->~Value();
  new (this) Value(std::move(moved));
  return *this;
}

Value::~Value() {
  switch (held(type_)) {
    case Held::text: storage_.text.~basic_string(); break;
    case Held::items: storage_.items.~Sequence(); break;
    case Held::entries: storage_.entries.~Mapping(); break;
  }
}

// Keeps the number as it was written next to its numeric value. The writer puts this text out
// again, so 0x1F or 1e3 survive a read and a write.
Value Value::number_read_as(Number number, std::string_view text) {
  Value v(number);
  v.storage_.text = std::string(text);
  return v;
}

Value Value::sequence(Sequence items) {
  Value v;
  v.become(Type::sequence);
  v.storage_.items = std::move(items);
  return v;
}

Value Value::mapping(Mapping entries) {
  Value v;
  v.become(Type::mapping);
  v.storage_.entries = std::move(entries);
  return v;
}

// Stores the tag as a string in items[0] and the inner value in items[1]. Equality of tagged
// values is therefore plain equality of these two items.
Value Value::tagged(std::string tag, Value inner) {
  Value v;
  v.become(Type::tagged);
  Sequence parts;
  parts.reserve(2);
  parts.emplace_back(std::move(tag));
  parts.push_back(std::move(inner));
  v.storage_.items = std::move(parts);
  return v;
}

std::optional<bool> Value::as_bool() const {
  if (type_ != Type::boolean) return std::nullopt;
  return boolean_;
}

// Steps through any number of nested tags to the first value without one; an untagged value
// returns itself.
const Value& Value::untagged() const {
  const Value* v = this;
  while (v->type_ == Type::tagged) v = v->inner();
  return *v;
}

Value& Value::untagged() {
  Value* v = this;
  while (v->type_ == Type::tagged) v = v->inner();
  return *v;
}

namespace {

// Looks through tags on the key, so a tagged string key matches by its text. A number or boolean
// key does not match: get("1") does not find the key 1, only the string "1".
bool is_key(const Value& key, std::string_view wanted) {
  const std::string* text = key.untagged().as_string();
  return text && *text == wanted;
}

}  // namespace

// A scalar or sequence gives null, the same answer as a mapping without the key. The walk is
// linear and returns the first match.
const Value* Value::get(std::string_view key) const {
  const Mapping* map = untagged().as_mapping();
  if (!map) return nullptr;
  for (const auto& [k, v] : *map) {
    if (is_key(k, key)) return &v;
  }
  return nullptr;
}

Value* Value::get(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).get(key));
}

// An existing entry keeps its key and position and only its value changes; a new key goes to the
// end. Tags around the mapping stay. Returns false when the value under the tags is not a mapping.
bool Value::set(std::string_view key, Value value) {
  Mapping* map = untagged().as_mapping();
  if (!map) return false;
  for (auto& [k, v] : *map) {
    if (is_key(k, key)) {
      v = std::move(value);
      return true;
    }
  }
  map->emplace_back(Value(std::string(key)), std::move(value));
  return true;
}

// Removes in constant time after the search by moving the last entry into the gap, so the order
// changes: taking b out of a, b, c, d leaves a, d, c. Use remove_in_order where order matters.
bool Value::remove(std::string_view key) {
  Mapping* map = untagged().as_mapping();
  if (!map) return false;
  for (std::size_t i = 0; i < map->size(); ++i) {
    if (is_key((*map)[i].first, key)) {
      // When the entry found is itself the last one, the move is skipped, as it would move the
      // entry onto itself.
      if (i + 1 != map->size()) (*map)[i] = std::move(map->back());
      map->pop_back();
      return true;
    }
  }
  return false;
}

bool Value::remove_in_order(std::string_view key) {
  Mapping* map = untagged().as_mapping();
  if (!map) return false;
  auto it = std::find_if(map->begin(), map->end(), [&](const Entry& e) { return is_key(e.first, key); });
  if (it == map->end()) return false;
  // Shifts the later entries down by one, which keeps their order at a cost that grows with their
  // number.
  map->erase(it);
  return true;
}

namespace {

// A hash that agrees with equality (mapping order does not count; all NaNs alike).
std::size_t hash_of(const Value& v) {
  constexpr std::size_t mix = 0x9E3779B97F4A7C15ull;
  switch (v.type()) {
    case Type::null: return 1;
    case Type::boolean: return *v.as_bool() ? 2 : 3;
    case Type::number: {
      const Number& n = *v.as_number();
      if (n.kind() == Number::Kind::floating || n.kind() == Number::Kind::big_integer) {
        const double d = n.as_f64();
        // 0.0 and -0.0 are equal, so both are hashed as 0.0. NaNs may differ in their bits, so
        // they share one constant. Big integers hash by their nearest double: those with equal
        // digits get equal hashes, and different ones that collide are told apart by equality.
        return std::isnan(d) ? 5 : std::hash<double>{}(d == 0 ? 0.0 : d) * 7 + 4;
      }
      return n.kind() == Number::Kind::unsigned_integer ? std::hash<std::uint64_t>{}(*n.as_u64()) * 7 + 5
                                                        : std::hash<std::int64_t>{}(*n.as_i64()) * 7 + 6;
    }
    case Type::string: return std::hash<std::string>{}(*v.as_string());
    case Type::sequence: {
      std::size_t h = 7;
      // Multiplying before each addition makes the position count, so [1, 2] and [2, 1] normally
      // hash apart.
      for (const auto& item : *v.as_sequence()) h = h * mix + hash_of(item);
      return h;
    }
    case Type::mapping: {
      std::size_t h = 11;
      // Each entry is hashed on its own and the results are added. A sum does not depend on order,
      // which matches mapping equality; chaining as for sequences would give equal mappings
      // different hashes.
      for (const auto& [key, value] : *v.as_mapping()) h += hash_of(key) * mix ^ hash_of(value);
      return h;
    }
    case Type::tagged: return std::hash<std::string>{}(*v.tag()) * mix + hash_of(*v.inner());
  }
  return 0;
}

// Index of the keys of a large mapping, to find a key without a walk over every entry.
class KeyIndex {
 public:
  // Stores a position, not a pointer, so the index survives reallocation of the vector. It does
  // not survive removal or reordering of entries.
  void add(const Mapping& map, std::size_t i) { index_.emplace(hash_of(map[i].first), i); }
  // The caller must pass the same mapping that the positions were added from. Different keys can
  // share a hash, so every candidate is confirmed with a full comparison.
  const Entry* find(const Mapping& map, const Value& key) const {
    auto [from, to] = index_.equal_range(hash_of(key));
    for (auto it = from; it != to; ++it) {
      if (map[it->second].first == key) return &map[it->second];
    }
    return nullptr;
  }

 private:
  std::unordered_multimap<std::size_t, std::size_t> index_;
};

// With equal sizes and no repeated keys, finding each entry of a in b is enough; no second pass
// from b to a is needed.
bool mappings_equal(const Mapping& a, const Mapping& b) {
  if (a.size() != b.size()) return false;
  // Up to 16 entries a nested scan does without building an index. Beyond that the hash index
  // avoids a number of comparisons that grows with the square of the size.
  if (a.size() <= 16) {
    for (const auto& [key, value] : a) {
      auto it = std::find_if(b.begin(), b.end(), [&](const Entry& e) { return e.first == key; });
      if (it == b.end() || !(it->second == value)) return false;
    }
    return true;
  }
  KeyIndex index;
  for (std::size_t i = 0; i < b.size(); ++i) index.add(b, i);
  for (const auto& [key, value] : a) {
    const Entry* found = index.find(b, key);
    if (!found || !(found->second == value)) return false;
  }
  return true;
}

}  // namespace

namespace {

// The digits of an integer's text with its sign and base: "-" kept, "+" dropped, the "0x" or "0o" prefix
// kept, leading zeros after it dropped, hexadecimal digits in lower case.
std::string integer_digits(std::string_view text) {
  std::string out;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    if (text[0] == '-') out.push_back('-');
    text.remove_prefix(1);
  }
  // The prefix stays in the result, so a hexadecimal and a decimal spelling of the same big
  // integer give different texts. "0x00FF" becomes "0xff" and "+0012" becomes "12".
  if (text.starts_with("0x") || text.starts_with("0o")) {
    out.append(text.substr(0, 2));
    text.remove_prefix(2);
  }
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  for (char c : text) out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c | 0x20) : c);
  return out;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::null: return true;
    case Type::boolean: return a.boolean_ == b.boolean_;
    case Type::number:
      // Nearest doubles cannot tell big integers apart: 18446744073709551616 and
      // 18446744073709551617 round to the same one. When both sides have their text, the digits
      // decide. Other numbers ignore the text, so 0x10 equals 16.
      if (a.number_.kind() == Number::Kind::big_integer && b.number_.kind() == Number::Kind::big_integer &&
          !a.text().empty() && !b.text().empty()) {
        return integer_digits(a.text()) == integer_digits(b.text());
      }
      return a.number_ == b.number_;
    case Type::string: return a.text() == b.text();
    case Type::sequence:
    case Type::tagged: return a.items() == b.items();
    case Type::mapping: return mappings_equal(*a.as_mapping(), *b.as_mapping());
  }
  return false;
}

std::string ReadError::text() const {
  // The position is given only when both line and column are known; errors such as an oversized
  // text have neither.
  if (line && column) return fmt::format("{} at line {}, column {}", message, *line, *column);
  return message;
}

// ---------------------------------------------------------------------------------------------
// Scalars of the core schema

namespace {

// libyaml expands the "!!" shorthand to this prefix, so !!int arrives as the prefix followed by
// "int".
constexpr const char* kTagPrefix = "tag:yaml.org,2002:";

bool one_of(std::string_view s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

bool all_digits(std::string_view s, int base) {
  // No digits is a refusal, so a lone "-" or "0x" is not read as an integer and ends up a string.
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

std::optional<Value> parse_integer(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  int base = 10;
  // A base prefix is looked for only without a sign: "-0x10" is taken as decimal digits, fails on
  // the x and stays a string. Leading zeros do not mean octal, so "010" is ten.
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits, base)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) {
    // Beyond 64 bits: a big integer that keeps its digits.
    double d = 0;
    if (base == 10) {
      std::from_chars(digits.data(), digits.data() + digits.size(), d);
    } else {
      // from_chars is used for decimal text only, so other bases are summed digit by digit.
      // Setting bit 0x20 turns "A" into "a", so A and a both count as 10.
      for (char c : digits) d = d * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return Value::number_read_as(Number::big_integer(negative ? -d : d), s);
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!negative) return Value::number_read_as(Number(magnitude), s);
  // The negative range reaches one further than the positive: magnitude 2^63 still fits as
  // -9223372036854775808, and one more becomes a big integer.
  if (magnitude > (std::uint64_t{1} << 63)) {
    return Value::number_read_as(Number::big_integer(-static_cast<double>(magnitude)), s);
  }
  if (magnitude == 0) return Value::number_read_as(Number(std::uint64_t{0}), s);
  // The subtraction is done in unsigned arithmetic, where it wraps by definition: for 5 it gives
  // 2^64 - 5, which converts to -5. Negating as signed would overflow for 2^63.
  return Value::number_read_as(Number(static_cast<std::int64_t>(0 - magnitude)), s);
}

// Whether a decimal float text whose value from_chars finds out of range is too large (else it is too
// small): the power of ten of its first significant digit is positive.
bool overflows(std::string_view body) {
  const std::size_t e = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = body.substr(e + 1);
    const bool minus = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // The exponent is capped at 2^40 after each digit, so a long run of exponent digits cannot
    // overflow the 64-bit integer while its sign still decides the result.
    for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), std::int64_t{1} << 40);
    if (minus) exponent = -exponent;
  }
  // A mantissa without a point is treated as having one after its last digit.
  const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // The power of ten of the first non-zero digit: 2 for "123.4", -3 for "0.001". So "1e400" gives
  // 400 + 0 and is too large, while "0.001e-400" gives -400 - 3 and is too small.
  const std::int64_t place = first < dot ? static_cast<std::int64_t>(dot - first - 1) : -static_cast<std::int64_t>(first - dot);
  return exponent + place > 0;
}

// Checks the form of the text by hand before converting, because from_chars alone would accept
// part of a text and other spellings. Returns nothing when the text is no float, and the caller
// then reads it as a string.
std::optional<Value> parse_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (one_of(body, {".inf", ".Inf", ".INF"})) return Value::number_read_as(Number(negative ? -INFINITY : INFINITY), s);
  // Compared with the whole text, not the part after the sign: "-.inf" is a number but "-.nan"
  // stays a string.
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return Value::number_read_as(Number(static_cast<double>(NAN)), s);
  // [0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)? or \.[0-9]+([eE][-+]?[0-9]+)?
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  // Digits are needed on at least one side of the point: "1." and ".5" are floats, "." is not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (int_digits == 0 && !dot) return std::nullopt;
  bool exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    // An exponent mark without digits, as in "1e" or "1e+", makes the whole text a string.
    if (exp_digits == 0) return std::nullopt;
    exponent = true;
  }
  // Rejects anything left over, as in "1.2.3", and digits with neither point nor exponent, which
  // are for parse_integer.
  if (i != body.size() || (!dot && !exponent)) return std::nullopt;
  std::string text(body);
  if (text.front() == '.') text.insert(text.begin(), '0');
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone: beyond the largest double is infinite, below the smallest zero.
    d = overflows(text) ? INFINITY : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  (void)end;
  return Value::number_read_as(Number(negative ? -d : d), s);
}

// A plain scalar as the core schema reads it.
Value resolve_plain(std::string_view s) {
  // Most plain scalars are words: only these first characters can begin anything else.
  if (!s.empty() && std::strchr("~nNtTfF0123456789+-.", s.front()) == nullptr) return Value(std::string(s));
  // An empty plain scalar, as after "key:" with nothing behind it, is null. The word lists hold
  // exact spellings: "nULL" or "yes" stay strings.
  if (s.empty() || one_of(s, {"~", "null", "Null", "NULL"})) return Value();
  if (one_of(s, {"true", "True", "TRUE"})) return Value(true);
  if (one_of(s, {"false", "False", "FALSE"})) return Value(false);
  // Integers are tried before floats, and only what neither accepts falls through to a string.
  if (auto i = parse_integer(s)) return *i;
  if (auto f = parse_float(s)) return *f;
  return Value(std::string(s));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// Owns the libyaml parser, so every return from the reader releases it. Copying is disabled
// because two copies would delete the same buffers.
struct Parser {
  yaml_parser_t parser;
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() { yaml_parser_delete(&parser); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t event{};
  // Set once libyaml has filled the event, so the destructor deletes its strings on each way out
  // of the loop body and leaves an unfilled event alone.
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&event);
  }
};

ReadError at(std::string message, const yaml_mark_t& mark) {
  // libyaml counts lines and columns from zero; messages count from one.
  return ReadError{std::move(message), mark.line + 1, mark.column + 1};
}

// Turns the parser's failure into a message with a position. The text must be the one given to the
// parser, since the byte offset of a reader error is counted from its start.
ReadError parser_error(const yaml_parser_t& p, std::string_view text) {
  std::string message = p.problem ? p.problem : "unknown YAML error";
  if (p.context) message += fmt::format(" {}", p.context);
  // Running out of memory has no place in the text, so it is reported without a position.
  if (p.error == YAML_MEMORY_ERROR) return ReadError{"out of memory", std::nullopt, std::nullopt};
  if (p.error == YAML_READER_ERROR) {
    // The reader tells a byte offset; count lines and characters up to it.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < p.problem_offset && i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '\n') {
        ++line;
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
        // letter advances the column by one.
        column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
    return ReadError{std::move(message), line, column};
  }
  return at(std::move(message), p.problem_mark);
}

// A collection being built.
struct Frame {
  Value value;
  std::string tag;  // a tag other than the standard one of its kind
  // Kept until the collection ends, since only the finished value can be remembered for aliases.
  std::string anchor;
  yaml_mark_t start;
  bool has_key = false;  // mappings: a key waits for its value
  Value key;
  yaml_mark_t key_mark;
  // Stays null until the mapping holds 16 entries; place builds it then and keeps it up to date.
  std::unique_ptr<KeyIndex> keys;
  // The node count before this collection, from which its own size follows when it ends.
  std::size_t nodes_before = 0;
};

std::string text_of(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : std::string(); }

}  // namespace

std::expected<Value, ReadError> read(std::string_view text) { return read(text, nullptr); }

// Runs the libyaml events through a stack of open collections. Finished nodes go to place, which
// puts them in the innermost open collection or makes them the document. If each is set and the
// root is a sequence, its items go to the callback one by one and the returned sequence is empty.
// Items already handed over are not taken back when a later part of the text fails.
std::expected<Value, ReadError> read(std::string_view text, const std::function<void(Value&&)>& each) {
  if (text.size() > max_text_bytes) {
    return std::unexpected(ReadError{fmt::format("YAML text larger than {} bytes", max_text_bytes), std::nullopt, std::nullopt});
  }
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  Parser p;
  // libyaml asserts on a null input, which an empty view may have: it reads as no bytes.
  static constexpr unsigned char kNoBytes[1] = {0};
  // The parser keeps only a pointer to the input, so the caller's text must stay alive for the
  // whole read.
  const auto* input = text.data() != nullptr ? reinterpret_cast<const unsigned char*>(text.data()) : kNoBytes;
  yaml_parser_set_input_string(&p.parser, input, text.size());
  yaml_parser_set_encoding(&p.parser, YAML_UTF8_ENCODING);

  std::vector<Frame> stack;
  std::vector<Sequence> sequence_buffers;
  std::vector<Mapping> mapping_buffers;
  struct Anchored {
    Value value;
    std::size_t nodes;
  };
  // Anchors by name, each with a copy of its value and the number of nodes that every alias to it
  // will add.
  std::map<std::string, Anchored> anchors;
  std::optional<Value> document;
  std::size_t nodes = 0;

  // Places a finished node into its parent (or makes it the document).
  auto place = [&](Value node, const yaml_mark_t& mark) -> std::optional<ReadError> {
    if (stack.empty()) {
      document = std::move(node);
      return std::nullopt;
    }
    Frame& top = stack.back();
    if (Sequence* items = top.value.as_sequence()) {
      // A stack of one frame means the parent is the root sequence; items of deeper sequences are
      // always stored.
      if (each && stack.size() == 1) {
        each(std::move(node));
      } else {
        items->push_back(std::move(node));
      }
      return std::nullopt;
    }
    Mapping& map = *top.value.as_mapping();
    // libyaml sends keys and values as alternating nodes. The first is held back as the key with
    // its position, and the next one completes the entry.
    if (!top.has_key) {
      top.key = std::move(node);
      top.key_mark = mark;
      top.has_key = true;
      return std::nullopt;
    }
    // From 16 entries on, a hash index replaces the scan, which would make a large mapping
    // quadratic to read. It is filled once with the entries so far.
    if (map.size() >= 16 && !top.keys) {
      top.keys = std::make_unique<KeyIndex>();
      for (std::size_t i = 0; i < map.size(); ++i) top.keys->add(map, i);
    }
    const bool duplicate = top.keys ? top.keys->find(map, top.key) != nullptr
                                    : std::any_of(map.begin(), map.end(), [&](const Entry& e) { return e.first == top.key; });
    // Reported at the repeated key, not at its value. Keys are compared as values, so 1 and 0x1
    // are duplicates while 1 and "1" are not.
    if (duplicate) return at("duplicate mapping key", top.key_mark);
    map.emplace_back(std::move(top.key), std::move(node));
    // Added after the entry is in the mapping, because the index hashes the key from its place
    // there; top.key has been moved from by now.
    if (top.keys) top.keys->add(map, map.size() - 1);
    top.key = Value();
    top.has_key = false;
    return std::nullopt;
  };
  auto count = [&](std::size_t n, const yaml_mark_t& mark) -> std::optional<ReadError> {
    // Copies made for anchors and aliases are charged as well as nodes in the text. A short text
    // whose aliases multiply one another therefore reaches max_nodes before it fills memory.
    nodes += n;
    if (nodes > max_nodes) return at(fmt::format("YAML document holds more than {} nodes", max_nodes), mark);
    return std::nullopt;
  };
  // An anchored value is kept as a copy; the copy counts against the node limit too.
  auto remember = [&](const std::string& anchor, const Value& value, std::size_t size,
                      const yaml_mark_t& mark) -> std::optional<ReadError> {
    if (anchor.empty()) return std::nullopt;
    // Charged before the copy is made, so a value that would pass the limit is not copied.
    if (auto fault = count(size, mark)) return fault;
    // A later anchor of the same name replaces the earlier one, and aliases after it get the new
    // value.
    anchors[anchor] = Anchored{value, size};
    return std::nullopt;
  };

  while (true) {
    Event e;
    if (!yaml_parser_parse(&p.parser, &e.event)) return std::unexpected(parser_error(p.parser, text));
    e.live = true;
    const yaml_event_t& ev = e.event;
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT: break;
      // A stream without any document reads as null.
      case YAML_STREAM_END_EVENT: return document ? std::move(*document) : Value();
      case YAML_DOCUMENT_START_EVENT:
        if (document) return std::unexpected(at("more than one YAML document", ev.start_mark));
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (!document) document = Value();
        break;
      case YAML_ALIAS_EVENT: {
        const std::string name = text_of(ev.data.alias.anchor);
        auto it = anchors.find(name);
        // A collection's anchor is recorded only at its end, so an alias inside the collection to
        // itself is refused here, unless an earlier anchor had the same name. No cyclic value can
        // arise.
        if (it == anchors.end()) return std::unexpected(at(fmt::format("unknown anchor {}", name), ev.start_mark));
        // The size is charged first; the call to place below then copies the whole remembered
        // value.
        if (auto fault = count(it->second.nodes, ev.start_mark)) return std::unexpected(*fault);
        if (auto fault = place(it->second.value, ev.start_mark)) return std::unexpected(*fault);
        break;
      }
      case YAML_SCALAR_EVENT: {
        if (auto fault = count(1, ev.start_mark)) return std::unexpected(*fault);
        // Built from pointer and length, as a scalar may contain a zero byte from an escape.
        const std::string_view value(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        const std::string tag = text_of(ev.data.scalar.tag);
        const bool plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        Value node;
        // Only plain scalars are resolved: 12 is a number, "12" in quotes a string.
        if (tag.empty()) {
          node = plain ? resolve_plain(value) : Value(std::string(value));
        } else if (tag == "!" || tag == std::string(kTagPrefix) + "str") {
          node = Value(std::string(value));
        } else if (tag.starts_with(kTagPrefix) && one_of(std::string_view(tag).substr(std::strlen(kTagPrefix)), {"null", "bool", "int", "float"})) {
          const std::string_view kind = std::string_view(tag).substr(std::strlen(kTagPrefix));
          // With a standard tag the quoting does not matter: !!int "5" is read as the number 5.
          node = resolve_plain(value);
          // A float tag accepts any number, the other tags just their own type, so !!int 1.5 is an
          // error rather than a rounding.
          const bool fits = (kind == "null" && node.is_null()) || (kind == "bool" && node.type() == Type::boolean) ||
                            (kind == "int" && node.as_number() && node.as_number()->is_integer()) ||
                            (kind == "float" && node.as_number());
          if (!fits) return std::unexpected(at(fmt::format("invalid value for the tag !!{}", kind), ev.start_mark));
          // An integer tagged as a float becomes one, written in a float's form.
          if (kind == "float" && node.as_number()->kind() != Number::Kind::floating) node = Value(node.as_number()->as_f64());
        } else {
          // Other tags are kept around the scalar, which is resolved as if it had none: !size 12
          // holds the number 12.
          node = Value::tagged(tag, plain ? resolve_plain(value) : Value(std::string(value)));
        }
        // The copy must be taken before place moves the node away.
        if (auto fault = remember(text_of(ev.data.scalar.anchor), node, 1, ev.start_mark)) return std::unexpected(*fault);
        if (auto fault = place(std::move(node), ev.start_mark)) return std::unexpected(*fault);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The stack holds the collections already open, so at most max_depth can be open at once.
        // The check also bounds the recursion of code that later walks the value.
        if (stack.size() >= max_depth) {
          return std::unexpected(at(fmt::format("YAML nesting deeper than {} levels", max_depth), ev.start_mark));
        }
        if (auto fault = count(1, ev.start_mark)) return std::unexpected(*fault);
        const bool sequence = ev.type == YAML_SEQUENCE_START_EVENT;
        Frame frame;
        // The collection grows in a buffer of its depth that keeps its capacity from one collection to
        // the next; the finished one gets a copy of its exact size.
        const std::size_t depth = stack.size();
        // Both lists grow together, so one size check covers both and the end event can index
        // either.
        if (depth >= sequence_buffers.size()) {
          sequence_buffers.resize(depth + 1);
          mapping_buffers.resize(depth + 1);
        }
        // Each depth has at most one open collection, so its buffer is free at this point: empty,
        // but with the capacity of earlier ones.
        frame.value = sequence ? Value::sequence(std::move(sequence_buffers[depth]))
                               : Value::mapping(std::move(mapping_buffers[depth]));
        frame.tag = text_of(sequence ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        // The standard tag says nothing beyond the kind and is dropped; any other tag, such as
        // !!set on a mapping, is kept.
        if (frame.tag == std::string(kTagPrefix) + (sequence ? "seq" : "map")) frame.tag.clear();
        frame.anchor = text_of(sequence ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
        frame.start = ev.start_mark;
        // The collection itself has just been counted, hence the minus one. If 5 nodes came
        // before, nodes is now 6 and 5 is stored; after three plain items nodes is 9 and the size
        // comes out as 4.
        frame.nodes_before = nodes - 1;
        stack.push_back(std::move(frame));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame frame = std::move(stack.back());
        stack.pop_back();
        // After the pop this equals the stack size when the collection began, so the buffer goes
        // back to the depth it was taken from.
        const std::size_t depth = stack.size();
        if (Sequence* items = frame.value.as_sequence()) {
          Sequence exact(std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
          // Destroys the moved-from items but keeps the allocation, which the next line returns to
          // the pool.
          items->clear();
          sequence_buffers[depth] = std::move(*items);
          frame.value = Value::sequence(std::move(exact));
        } else if (Mapping* entries = frame.value.as_mapping()) {
          Mapping exact(std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
          entries->clear();
          mapping_buffers[depth] = std::move(*entries);
          frame.value = Value::mapping(std::move(exact));
        }
        Value node = frame.tag.empty() ? std::move(frame.value) : Value::tagged(frame.tag, std::move(frame.value));
        // The size includes copies kept for anchors inside the collection, as these were added to
        // the same count.
        if (auto fault = remember(frame.anchor, node, nodes - frame.nodes_before, frame.start)) {
          return std::unexpected(*fault);
        }
        if (auto fault = place(std::move(node), frame.start)) return std::unexpected(*fault);
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

struct Emitter {
  yaml_emitter_t emitter;
  std::string out;
  Emitter() {
    yaml_emitter_initialize(&emitter);
    // libyaml holds this object's address for its output, so the object must stay where it is; the
    // deleted copy operations ensure that.
    yaml_emitter_set_output(&emitter, &Emitter::sink, this);
    yaml_emitter_set_encoding(&emitter, YAML_UTF8_ENCODING);
    yaml_emitter_set_indent(&emitter, 2);
    // A negative width means no limit, so long texts are not folded over several lines.
    yaml_emitter_set_width(&emitter, -1);
    // Lets printable characters outside ASCII be written as they are instead of as escapes.
    yaml_emitter_set_unicode(&emitter, 1);
    yaml_emitter_set_break(&emitter, YAML_LN_BREAK);
  }
  ~Emitter() { yaml_emitter_delete(&emitter); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  static int sink(void* self, unsigned char* buffer, size_t size) {
    static_cast<Emitter*>(self)->out.append(reinterpret_cast<const char*>(buffer), size);
    // One tells libyaml that the write succeeded.
    return 1;
  }
  common::Result<void> emit(yaml_event_t& event) {
    // The emitter takes over the event and destroys its contents even when it fails, so callers
    // neither delete an event after this call nor emit it twice.
    if (!yaml_emitter_emit(&emitter, &event)) {
      return common::fail(fmt::format("YAML writer failed: {}", emitter.problem ? emitter.problem : "unknown error"));
    }
    return {};
  }
};

// libyaml's event functions take non-const pointers but copy the text, so casting the const away
// changes nothing in the string.
yaml_char_t* chars(const std::string& s) { return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str())); }

// The text for numbers that carry no written form, such as those built in code; numbers read from
// a text are written from that text.
std::string number_text(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::unsigned_integer: return std::to_string(*n.as_u64());
    case Number::Kind::negative_integer: return std::to_string(*n.as_i64());
    case Number::Kind::big_integer:
    case Number::Kind::floating: {
      const double d = n.as_f64();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
      std::string text(buffer, ec == std::errc() ? end : buffer);
      // The shortest form of 2.0 is "2", which would read back as an integer; with ".0" it stays a
      // float.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return text;
    }
  }
  return "0";
}

// Whether the text written plain reads back as this string, here and in readers that follow the
// older YAML rules (yes/no/on/off booleans, numbers with "_" or ":", dates), so such texts are quoted.
bool plain_reads_as_string(const std::string& s) {
  // Uses the reader's own rules, so the two cannot drift apart. An empty text resolves to null and
  // is refused here, which is why front() below always has a character.
  if (!resolve_plain(s).as_string()) return false;
  if (one_of(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF", "=", "<<"})) {
    return false;
  }
  const char first = s.front();
  if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.') {
    // Deliberately wide: 1_000, 12:30, 2024-01-01 and also 1.2.3 consist of these characters and
    // get quotes. "3 apples" has a space and stays plain.
    const bool numeric_like = std::all_of(s.begin(), s.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || std::strchr("xXoObB_.:+-eE", c) != nullptr;
    });
    if (numeric_like) return false;
  }
  return true;
}

// Writes one scalar event. plain_reads_back says whether the text without quotes is read as the
// intended value; when it is not, a single-line text is asked for in single quotes.
common::Result<void> emit_scalar(Emitter& e, const std::string& text, const std::string& tag, bool plain_reads_back) {
  yaml_event_t event;
  const bool tagged = !tag.empty();
  // Texts of several lines go in a literal block where the writer allows it (else it quotes them).
  const yaml_scalar_style_t style = text.find('\n') != std::string::npos ? YAML_LITERAL_SCALAR_STYLE
                                    : plain_reads_back                     ? YAML_ANY_SCALAR_STYLE
                                                                           : YAML_SINGLE_QUOTED_SCALAR_STYLE;
  // The two flags tell libyaml when the tag may be left out. With a tag both are 0, so it is
  // written out; without one the quoted form may always omit it, and the plain form only if it
  // reads back right.
  if (!yaml_scalar_event_initialize(&event, nullptr, tagged ? chars(tag) : nullptr, chars(text),
                                    static_cast<int>(text.size()), tagged ? 0 : (plain_reads_back ? 1 : 0),
                                    tagged ? 0 : 1, style)) {
    return common::fail("YAML writer failed: a text or tag that is not UTF-8");
  }
  return e.emit(event);
}

// Walks the value depth first and sends its events. The tag argument is the one a tagged parent
// hands down, to be written on this value's own event.
common::Result<void> emit_value(Emitter& e, const Value& v, std::size_t depth, const std::string& tag = {}) {
  // Bounds the recursion for values built in code, which have not been through the reader's depth
  // check.
  if (depth > max_depth) return common::fail(fmt::format("YAML value nested deeper than {} levels", max_depth));
  switch (v.type()) {
    case Type::null: return emit_scalar(e, "null", tag, true);
    case Type::boolean: return emit_scalar(e, *v.as_bool() ? "true" : "false", tag, true);
    case Type::number: {
      // The written form of a number read from a text is preferred, so big integers keep all their
      // digits.
      const std::string* text = v.number_text();
      return emit_scalar(e, text ? *text : number_text(*v.as_number()), tag, true);
    }
    case Type::string: {
      const std::string& s = *v.as_string();
      return emit_scalar(e, s, tag, plain_reads_as_string(s));
    }
    case Type::tagged: {
      // YAML allows one tag on a node, so a tag directly within a tag cannot be written and is an
      // error.
      if (!tag.empty() || v.inner()->type() == Type::tagged) {
        return common::fail("YAML writer failed: a value cannot carry two tags");
      }
      if (v.tag()->empty()) return common::fail("YAML writer failed: an empty tag");
      // A tag has no event of its own: it travels down one call and lands on the inner scalar,
      // sequence or mapping.
      return emit_value(e, *v.inner(), depth + 1, *v.tag());
    }
    case Type::sequence: {
      yaml_event_t event;
      // The implicit flag is 1 without a tag, which lets the emitter leave the tag out.
      if (!yaml_sequence_start_event_initialize(&event, nullptr, tag.empty() ? nullptr : chars(tag), tag.empty() ? 1 : 0,
                                                YAML_BLOCK_SEQUENCE_STYLE)) {
        return common::fail("YAML writer failed: a tag that is not UTF-8");
      }
      ZEPTU_TRY(e.emit(event));
      for (const auto& item : *v.as_sequence()) {
        ZEPTU_TRY(emit_value(e, item, depth + 1));
      }
      // The variable can be filled again, since emit has already given its earlier contents to the
      // emitter.
      yaml_sequence_end_event_initialize(&event);
      return e.emit(event);
    }
    case Type::mapping: {
      yaml_event_t event;
      if (!yaml_mapping_start_event_initialize(&event, nullptr, tag.empty() ? nullptr : chars(tag), tag.empty() ? 1 : 0,
                                               YAML_BLOCK_MAPPING_STYLE)) {
        return common::fail("YAML writer failed: a tag that is not UTF-8");
      }
      ZEPTU_TRY(e.emit(event));
      // A key written twice would make a text that no strict reader takes back.
      const Mapping& map = *v.as_mapping();
      KeyIndex keys;
      for (std::size_t i = 0; i < map.size(); ++i) {
        // Looked up before the entry itself is added, so it is compared with earlier entries only.
        // All keys are checked before the first is written.
        if (keys.find(map, map[i].first)) return common::fail("YAML writer failed: a mapping key appears twice");
        keys.add(map, i);
      }
      for (const auto& [key, value] : map) {
        // Keys take the same path as values, so a key may be a number, a tagged value or a
        // collection. The emitter expects them strictly in turn, key then value.
        ZEPTU_TRY(emit_value(e, key, depth + 1));
        ZEPTU_TRY(emit_value(e, value, depth + 1));
      }
      yaml_mapping_end_event_initialize(&event);
      return e.emit(event);
    }
  }
  return {};
}

}  // namespace

// Sends the events in the order libyaml requires: stream start, document start, the value,
// document end, stream end. Any failure returns at once and the partial text is dropped with the
// emitter.
common::Result<std::string> write(const Value& value) {
  Emitter e;
  yaml_event_t event;
  yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
  ZEPTU_TRY(e.emit(event));
  // The last argument makes the document start implicit, so no "---" line is asked for; the end
  // event below likewise asks for no "..." line.
  yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
  ZEPTU_TRY(e.emit(event));
  ZEPTU_TRY(emit_value(e, value, 0));
  yaml_document_end_event_initialize(&event, 1);
  ZEPTU_TRY(e.emit(event));
  yaml_stream_end_event_initialize(&event);
  ZEPTU_TRY(e.emit(event));
  // The emitter buffers its output, so the text in out is complete only after the flush.
  if (!yaml_emitter_flush(&e.emitter)) return common::fail("YAML writer failed: could not flush");
  return std::move(e.out);
}

// Wraps the value in a sequence of one, which gives the text of a block list item: the string a
// becomes "- a" and a line break.
common::Result<std::string> write_item(const Value& value) { return write(Value::sequence({value})); }

}  // namespace zyaml
