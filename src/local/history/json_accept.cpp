#include "local/history/json_accept.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace history {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when one of the eight bytes needs a closer look: a quote, a backslash, a control character
// or a byte of a multi-byte UTF-8 sequence.
inline std::uint64_t special_bytes(std::uint64_t w) {
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t slash = w ^ (kOnes * '\\');
  std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  std::uint64_t zero_slash = (slash - kOnes) & ~slash;
  std::uint64_t control = (w - kOnes * 0x20) & ~w;
  return (zero_quote | zero_slash | control | w) & kHighs;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Acceptor {
 public:
  Acceptor(std::string_view text, std::size_t max_depth, RecordFields* fields = nullptr)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), fields_(fields) {}

  bool run() {
    std::vector<char> stack;  // '{' or '[' per open container
    skip_ws();
    for (;;) {
      // A value is expected here.
      if (p_ == end_) return false;
      const Field field = std::exchange(pending_, Field::none);
      if (field != Field::none) value_starts(field, *p_);
      switch (*p_) {
        case '{':
          if (stack.size() >= max_depth_) return false;
          stack.push_back('{');
          if (field == Field::payload) payload_open_ = true;
          ++p_;
          skip_ws();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            pop(stack);
            break;
          }
          if (!member_key(stack.size())) return false;
          continue;
        case '[':
          if (stack.size() >= max_depth_) return false;
          stack.push_back('[');
          ++p_;
          skip_ws();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            pop(stack);
            break;
          }
          continue;
        case '"':
          if (!string()) return false;
          if (field != Field::none) string_value(field);
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number()) return false;
          break;
      }
      // After a value: close containers, or go on after a comma.
      for (;;) {
        skip_ws();
        if (stack.empty()) return p_ == end_;
        if (p_ == end_) return false;
        char c = *p_;
        if (c == ',') {
          ++p_;
          skip_ws();
          if (stack.back() == '{' && !member_key(stack.size())) return false;
          break;  // the next value
        }
        if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
          ++p_;
          pop(stack);
          continue;
        }
        return false;
      }
    }
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The record fields: which one the next value is, and whether the payload object is the container
  // open at the second level.
  enum class Field { none, type, payload, provider };

  void pop(std::vector<char>& stack) {
    stack.pop_back();
    if (stack.size() < 2) payload_open_ = false;
  }

  // Notes a member's key at the levels of the record fields (depth: the open containers, the member's
  // object included).
  void note_key(std::size_t depth) {
    if (fields_ == nullptr || !(depth == 1 || (depth == 2 && payload_open_))) return;
    if (string_escaped_) {
      fields_->unsure = true;
      return;
    }
    const std::string_view key(string_start_, static_cast<std::size_t>(p_ - 1 - string_start_));
    if (depth == 1) {
      if (key == "type") pending_ = Field::type;
      else if (key == "payload") pending_ = Field::payload;
    } else if (key == "model_provider") {
      pending_ = Field::provider;
    }
  }

  // A new value of a field replaces what an earlier key of the same name gave.
  void value_starts(Field field, char first) {
    switch (field) {
      case Field::type: fields_->type.reset(); break;
      case Field::payload:
        fields_->payload_object = first == '{';
        fields_->provider.reset();
        break;
      case Field::provider: fields_->provider.reset(); break;
      case Field::none: break;
    }
  }

  void string_value(Field field) {
    if (field != Field::type && field != Field::provider) return;
    if (string_escaped_) {
      fields_->unsure = true;
      return;
    }
    const std::string_view value(string_start_, static_cast<std::size_t>(p_ - 1 - string_start_));
    (field == Field::type ? fields_->type : fields_->provider) = value;
  }

  // `"key"` then `:`; leaves p_ at the member's value.
  bool member_key(std::size_t depth) {
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    note_key(depth);
    skip_ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_ws();
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool hex4(unsigned& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(p_[i]);
      if (d < 0) return false;
      value = value * 16 + static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  bool escape() {  // p_ after the backslash
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
      case 'u': break;
      default: return false;
    }
    unsigned unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate without a high one
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    unsigned low = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    return hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
  }

  // One UTF-8 sequence of two to four bytes, p_ at its lead byte.
  bool utf8() {
    auto byte = [&](std::ptrdiff_t k) { return static_cast<unsigned char>(p_[k]); };
    unsigned char c = byte(0);
    std::ptrdiff_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return false;
    if (end_ - p_ <= need) return false;  // cut short by the end of the text
    if (byte(1) < lo || byte(1) > hi) return false;
    for (std::ptrdiff_t k = 2; k <= need; ++k)
      if (byte(k) < 0x80 || byte(k) > 0xBF) return false;
    p_ += need + 1;
    return true;
  }

  bool string() {  // p_ at the opening quote; afterwards p_ is past the closing quote
    ++p_;
    string_start_ = p_;
    string_escaped_ = false;
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if (special_bytes(w) != 0) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        string_escaped_ = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') ++p_;
    else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else return false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool exponent = false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    // Short plain numbers are always finite; others are read as the JSON reader reads them.
    if (!exponent && p_ - start <= 300) return true;
    return finite(std::string_view(start, static_cast<std::size_t>(p_ - start)));
  }

  // The reader refuses a number that overflows a double and reads one that underflows as zero.
  static bool finite(std::string_view token) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc()) return std::isfinite(value);
    if (ec != std::errc::result_out_of_range) return false;
    // Out of range: decide by the decimal exponent of the first significant digit.
    std::size_t i = token[0] == '-' ? 1 : 0;
    std::size_t int_end = i;
    while (int_end < token.size() && is_digit(token[int_end])) ++int_end;
    std::int64_t first = INT64_MIN;
    for (std::size_t k = i; k < int_end; ++k)
      if (token[k] != '0') {
        first = static_cast<std::int64_t>(int_end - k) - 1;
        break;
      }
    std::size_t k = int_end;
    if (k < token.size() && token[k] == '.') {
      ++k;
      for (std::int64_t n = 1; k < token.size() && is_digit(token[k]); ++k, ++n)
        if (first == INT64_MIN && token[k] != '0') first = -n;
    }
    while (k < token.size() && is_digit(token[k])) ++k;
    std::int64_t written = 0;
    if (k < token.size() && (token[k] == 'e' || token[k] == 'E')) {
      ++k;
      bool negative = k < token.size() && token[k] == '-';
      if (k < token.size() && (token[k] == '+' || token[k] == '-')) ++k;
      for (; k < token.size(); ++k) written = std::min<std::int64_t>(written * 10 + (token[k] - '0'), 1'000'000'000);
      if (negative) written = -written;
    }
    if (first == INT64_MIN) return true;  // zero
    return first + written < 0;           // underflow: read as zero
  }

  const char* p_;
  const char* end_;
  std::size_t max_depth_;
  RecordFields* fields_;
  Field pending_ = Field::none;
  bool payload_open_ = false;
  const char* string_start_ = nullptr;  // the first byte inside the quotes of the last string read
  bool string_escaped_ = false;         // whether that string holds an escape
};

}  // namespace

bool accept_json(std::string_view text, std::size_t max_depth) { return Acceptor(text, max_depth).run(); }

bool accept_json(std::string_view text, RecordFields& fields, std::size_t max_depth) {
  fields = RecordFields{};
  return Acceptor(text, max_depth, &fields).run();
}

}  // namespace history
