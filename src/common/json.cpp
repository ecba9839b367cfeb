// The JSON writer below is our own (see Writer): nlohmann's dump escapes byte by byte.
#include "common/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "common/unicode.hpp"
#include "common/uuid.hpp"

namespace common {
namespace {

// The writer of JSON texts. It writes exactly what nlohmann's dump writes (non-ASCII characters as they
// are, the short escapes \b \t \n \f \r \" \\, other control characters as \u00xx, pretty output with
// "key": value and two-space steps), but into one buffer sized from the value's strings, copying each run
// of characters that need no escape at once: nlohmann's writer goes byte by byte through small appends,
// which matters for preview answers holding megabytes of text. A string that is not valid UTF-8, a
// floating-point number and a binary value are written by nlohmann's own dump, so its replacement rules
// and error texts stay the only ones.
template <class J>
class Writer {
 public:
  Writer(int indent, nlohmann::json::error_handler_t handler) : indent_(indent), handler_(handler) {}

  std::string text(const J& v) {
    // A few escapes and the structure on top of the strings' own bytes; more room is made when needed.
    grow(estimate(v, 0) + 64);
    put(v, 0);
    out_.resize(static_cast<std::size_t>(p_ - out_.data()));
    return std::move(out_);
  }

 private:
  using value_t = nlohmann::json::value_t;

  std::size_t estimate(const J& v, int depth) const {
    const std::size_t line = 4 + (indent_ < 0 ? 0 : 1 + static_cast<std::size_t>(depth + 1) * indent_);
    switch (v.type()) {
      case value_t::object: {
        std::size_t n = line;
        for (const auto& [key, item] : v.template get_ref<const typename J::object_t&>())
          n += line + key.size() + estimate(item, depth + 1);
        return n;
      }
      case value_t::array: {
        std::size_t n = line;
        for (const auto& item : v.template get_ref<const typename J::array_t&>()) n += line + estimate(item, depth + 1);
        return n;
      }
      case value_t::string: {
        const std::size_t size = v.template get_ref<const typename J::string_t&>().size();
        return size + size / 8 + 2;
      }
      default: return 24;
    }
  }

  // Room for at least `n` more bytes after p_.
  void ensure(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]] grow(n);
  }
  void grow(std::size_t n) {
    const std::size_t used = p_ == nullptr ? 0 : static_cast<std::size_t>(p_ - out_.data());
    const std::size_t size = std::max(out_.size() * 2, used + n);
    // The new bytes are written before they are read: no need to clear them.
    out_.resize_and_overwrite(size, [](char*, std::size_t length) { return length; });
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  void copy(std::string_view text) {
    ensure(text.size());
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }

  void newline(int depth) {
    if (indent_ < 0) return;
    const std::size_t blanks = static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent_);
    ensure(blanks + 1);
    *p_++ = '\n';
    std::memset(p_, ' ', blanks);
    p_ += blanks;
  }

  void put(const J& v, int depth) {
    switch (v.type()) {
      case value_t::object: {
        const auto& object = v.template get_ref<const typename J::object_t&>();
        if (object.empty()) return copy("{}");
        copy("{");
        bool first = true;
        for (const auto& [key, item] : object) {
          if (!first) copy(",");
          first = false;
          newline(depth + 1);
          put_string(key);
          copy(indent_ >= 0 ? ": " : ":");
          put(item, depth + 1);
        }
        newline(depth);
        return copy("}");
      }
      case value_t::array: {
        const auto& array = v.template get_ref<const typename J::array_t&>();
        if (array.empty()) return copy("[]");
        copy("[");
        bool first = true;
        for (const auto& item : array) {
          if (!first) copy(",");
          first = false;
          newline(depth + 1);
          put(item, depth + 1);
        }
        newline(depth);
        return copy("]");
      }
      case value_t::string: return put_string(v.template get_ref<const typename J::string_t&>());
      case value_t::boolean: return copy(v.template get<bool>() ? "true" : "false");
      case value_t::null: return copy("null");
      case value_t::number_integer: return number(v.template get<std::int64_t>());
      case value_t::number_unsigned: return number(v.template get<std::uint64_t>());
      default: return copy(v.dump(-1, ' ', false, handler_));
    }
  }

  template <class N>
  void number(N n) {
    char buffer[24];
    const auto done = std::to_chars(buffer, buffer + sizeof buffer, n);
    copy(std::string_view(buffer, static_cast<std::size_t>(done.ptr - buffer)));
  }

  // The bytes written as an escape: control characters, the quote and the backslash.
  static bool escaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

  // The position of the first escaped byte among the eight at `at`, 8 when there is none. Of the flags
  // the subtractions raise, the lowest is always exact.
  static unsigned first_escaped(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t flags = below_space | zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\'));
    if (flags == 0) return 8;
    if constexpr (std::endian::native == std::endian::little) return static_cast<unsigned>(std::countr_zero(flags)) / 8;
    else return static_cast<unsigned>(std::countl_zero(flags)) / 8;
  }

  // The position of the first escaped byte at or after `i`, or the size.
  static std::size_t next_escaped(const std::string& s, std::size_t i) {
    const std::size_t n = s.size();
    while (i + 8 <= n) {
      const unsigned at = first_escaped(s.data() + i);
      if (at < 8) return i + at;
      i += 8;
    }
    while (i < n && !escaped(static_cast<unsigned char>(s[i]))) ++i;
    return i;
  }

  void put_string(const std::string& s) {
    // nlohmann's rules for what is not UTF-8: an error, or each bad sequence as U+FFFD.
    if (!is_valid_utf8(s)) return copy(J(s).dump(-1, ' ', false, handler_));
    ensure(s.size() + 2);
    *p_++ = '"';
    const char* q = s.data();
    std::size_t run = 0;
    for (std::size_t i = next_escaped(s, 0); i < s.size(); i = next_escaped(s, i + 1)) {
      const auto c = static_cast<unsigned char>(q[i]);
      // The run, this escape (at most six bytes) and the rest of the string with its closing quote.
      ensure(i - run + 6 + (s.size() - i) + 1);
      std::memcpy(p_, q + run, i - run);
      p_ += i - run;
      *p_++ = '\\';
      switch (c) {
        case '"': *p_++ = '"'; break;
        case '\\': *p_++ = '\\'; break;
        case '\b': *p_++ = 'b'; break;
        case '\t': *p_++ = 't'; break;
        case '\n': *p_++ = 'n'; break;
        case '\f': *p_++ = 'f'; break;
        case '\r': *p_++ = 'r'; break;
        default: {
          constexpr char kHex[] = "0123456789abcdef";
          *p_++ = 'u';
          *p_++ = '0';
          *p_++ = '0';
          *p_++ = kHex[c >> 4];
          *p_++ = kHex[c & 0xF];
        }
      }
      run = i + 1;
    }
    ensure(s.size() - run + 1);
    std::memcpy(p_, q + run, s.size() - run);
    p_ += s.size() - run;
    *p_++ = '"';
  }

  int indent_;
  nlohmann::json::error_handler_t handler_;
  std::string out_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

template <class J>
Result<std::string> write(const J& value, int indent, nlohmann::json::error_handler_t handler) {
  try {
    return Writer<J>(indent, handler).text(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// What the parser would take for JSON although it is not: it skips a leading byte-order mark and ends
// the input at the first NUL byte, so that "{}\0anything" would read as "{}" and the rest be lost.
std::optional<std::string> not_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return "parse error: byte-order mark before the JSON text";
  if (auto at = text.find('\0'); at != std::string_view::npos)
    return "parse error at byte " + std::to_string(at + 1) + ": NUL byte in the JSON text";
  return std::nullopt;
}

template <class J>
Result<J> parse_as(std::string_view text, std::size_t max_depth) {
  if (auto refused = not_json(text)) return fail(std::move(*refused));
  if (json_nesting_depth(text) > max_depth) return fail("recursion limit exceeded");
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

constexpr auto kStrict = nlohmann::json::error_handler_t::strict;
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

Result<std::string> to_pretty(const Json& value) { return write(value, 2, kStrict); }
Result<std::string> to_pretty(const OrderedJson& value) { return write(value, 2, kStrict); }
Result<std::string> to_compact(const Json& value) { return write(value, -1, kStrict); }
Result<std::string> to_compact(const OrderedJson& value) { return write(value, -1, kStrict); }

namespace {

// With the replacing handler nothing throws but an allocation failure; that one is the caller's like any.
template <class J>
std::string compact_lossy(const J& value) {
  auto text = write(value, -1, kReplace);
  return text ? std::move(*text) : value.dump(-1, ' ', false, kReplace);
}

}  // namespace

std::string to_compact_lossy(const Json& value) { return compact_lossy(value); }
std::string to_compact_lossy_ordered(const OrderedJson& value) { return compact_lossy(value); }

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

Result<Json> parse_json(std::string_view text, std::size_t max_depth) { return parse_as<Json>(text, max_depth); }

// The tree builder of the parser, with each number that the tree would not write back as it was read
// kept as a stand-in.
class ExactBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  ExactBuilder(Json& root, ExactNumbers& numbers) : json_sax_dom_parser(root), numbers_(numbers) {}
  bool number_float(double, const std::string& text) {
    std::string stand_in = numbers_.stand_in(text);
    return string(stand_in);
  }
  // The parser gives a negative integer here and a non-negative one to number_unsigned: a zero here was
  // written "-0".
  bool number_integer(std::int64_t value) {
    if (value != 0) return json_sax_dom_parser::number_integer(value);
    std::string stand_in = numbers_.stand_in("-0");
    return string(stand_in);
  }

 private:
  ExactNumbers& numbers_;
};

// A control character first: the writer escapes it, so the stand-in cannot be mistaken for a text that a
// document holds unescaped.
ExactNumbers::ExactNumbers() : marker_("\x01" + uuid_v4() + "#") {}

std::string ExactNumbers::stand_in(const std::string& text) {
  auto [at, added] = index_.try_emplace(text, texts_.size());
  if (added) texts_.push_back(text);
  return marker_ + std::to_string(at->second);
}

namespace {

// The whole token is one number as JSON writes it: -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
bool json_number(std::string_view token) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
    return at - from;
  };
  if (at < token.size() && token[at] == '-') ++at;
  if (at < token.size() && token[at] == '0') ++at;
  else if (digits() == 0) return false;
  if (at < token.size() && token[at] == '.' && (++at, digits() == 0)) return false;
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == token.size();
}

}  // namespace

std::string ExactNumbers::quoted_beyond_doubles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false, escaped = false;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (in_string || !(c == '-' || (c >= '0' && c <= '9'))) {
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      }
      out.push_back(c);
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr) ++end;
    const std::string_view token = text.substr(at, end - at);
    double value = 0;
    // A token that is no number is left to the parser to refuse.
    if (json_number(token) &&
        std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc::result_out_of_range) {
      // The stand-in as a JSON string: its first character written as an escape.
      out += "\"\\u0001" + stand_in(std::string(token)).substr(1) + "\"";
    } else {
      out.append(token);
    }
    at = end;
  }
  return out;
}

Result<Json> ExactNumbers::parse(std::string_view text, std::size_t max_depth) {
  if (auto refused = not_json(text)) return fail(std::move(*refused));
  if (json_nesting_depth(text) > max_depth) return fail("recursion limit exceeded");
  auto read = [&](std::string_view input) -> Json {
    Json root;
    ExactBuilder builder(root, *this);
    Json::sax_parse(input.begin(), input.end(), &builder);
    return root;
  };
  try {
    try {
      return read(text);
    } catch (const Json::out_of_range& e) {
      // A number beyond the range of a double, which the parser refuses: read again with such numbers
      // as stand-ins in the text itself.
      if (e.id != 406) throw;
    }
    return read(quoted_beyond_doubles(text));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> ExactNumbers::to_pretty(const Json& value) const {
  auto text = common::to_pretty(value);
  if (!text || texts_.empty()) return text;
  // The stand-in as the writer quotes it: "\u0001<uuid>#<index>".
  const std::string quoted = "\"\\u0001" + marker_.substr(1);
  std::string out;
  out.reserve(text->size());
  std::size_t at = 0;
  for (std::size_t found; (found = text->find(quoted, at)) != std::string::npos;) {
    std::size_t end = found + quoted.size();
    std::size_t index = 0;
    const std::size_t digits = end;
    while (end < text->size() && (*text)[end] >= '0' && (*text)[end] <= '9')
      index = index * 10 + static_cast<std::size_t>((*text)[end++] - '0');
    if (end == digits || end >= text->size() || (*text)[end] != '"' || index >= texts_.size()) {
      out.append(*text, at, end - at);
      at = end;
      continue;
    }
    out.append(*text, at, found - at);
    out += texts_[index];
    at = end + 1;
  }
  out.append(*text, at, std::string::npos);
  return out;
}
Result<OrderedJson> parse_ordered_json(std::string_view text, std::size_t max_depth) {
  return parse_as<OrderedJson>(text, max_depth);
}

bool json_accept(std::string_view text, std::size_t max_depth) {
  if (not_json(text) || json_nesting_depth(text) > max_depth) return false;
  return Json::accept(text.begin(), text.end());
}

std::string json_error_without_input(std::string_view message) {
  const std::size_t at = message.find("; last read: '");
  return std::string(message.substr(0, at));
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace common
