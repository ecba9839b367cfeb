#pragma once
// JSON helpers over nlohmann::json. `Json` keeps object keys sorted (std::map); `OrderedJson` keeps the
// order in which fields were added, for fixed records such as manifests.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace common {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting accepted by parse_json; nlohmann recurses on destruction of deeply nested values.
inline constexpr std::size_t kDefaultJsonDepth = 512;

// Pretty output: two-space indentation, no final newline, non-ASCII characters written as they are.
// Invalid UTF-8 in a string is an error rather than a silently altered text.
Result<std::string> to_pretty(const Json& value);
Result<std::string> to_pretty(const OrderedJson& value);
// Compact output with the same character rules.
Result<std::string> to_compact(const Json& value);
Result<std::string> to_compact(const OrderedJson& value);
// Compact output that cannot fail: invalid UTF-8 sequences are replaced by U+FFFD. For texts the system
// builds itself from values it already holds (error texts).
std::string to_compact_lossy(const Json& value);
std::string to_compact_lossy_ordered(const OrderedJson& value);

// Nesting depth of a JSON text counted over brackets outside strings (no full parse).
std::size_t json_nesting_depth(std::string_view text);

// Parse one JSON document; deeper than max_depth, invalid JSON or trailing bytes give the parser's text.
// Only JSON is taken: a leading byte-order mark or a NUL byte anywhere (the parser would stop reading
// there and drop the rest) is refused.
Result<Json> parse_json(std::string_view text, std::size_t max_depth = kDefaultJsonDepth);
Result<OrderedJson> parse_ordered_json(std::string_view text, std::size_t max_depth = kDefaultJsonDepth);
// True when text is exactly one valid JSON document (no tree is built).
bool json_accept(std::string_view text, std::size_t max_depth = kDefaultJsonDepth);

// Reading and writing back a document whose numbers must keep their own text: the tree holds a number
// with a fraction or an exponent, or an integer beyond 64 bits, as a double, so that writing it gives
// other digits (123456789012345678901234567890 would come back as 1.2345678901234568e+29), and an
// integer -0 as 0. parse() puts a stand-in string in place of each such number, to_pretty() writes the
// number's text back in its place. The stand-ins are unique to one object, and one text has one
// stand-in, so that documents read by the same object compare equal where their number texts are
// equal; other values are untouched.
class ExactNumbers {
 public:
  ExactNumbers();
  // parse_json, with the stand-ins.
  Result<Json> parse(std::string_view text, std::size_t max_depth = kDefaultJsonDepth);
  // common::to_pretty, each stand-in replaced by its number's text.
  Result<std::string> to_pretty(const Json& value) const;

 private:
  friend class ExactBuilder;
  std::string stand_in(const std::string& text);
  // The text with each number beyond the range of a double replaced by its stand-in, as a string.
  std::string quoted_beyond_doubles(std::string_view text);

  std::string marker_;
  std::vector<std::string> texts_;
  std::map<std::string, std::size_t, std::less<>> index_;  // text → its place in texts_
};

// The parser's message without the input bytes that it quotes ("; last read: '…'"), for error texts
// that must not repeat a file's contents: a key or token may be among those bytes.
std::string json_error_without_input(std::string_view message);

// Small typed accessors for payloads: the member when present with that type, else nothing.
const Json* member(const Json& object, std::string_view key);
std::optional<std::string> string_member(const Json& object, std::string_view key);
std::optional<bool> bool_member(const Json& object, std::string_view key);

}  // namespace common
