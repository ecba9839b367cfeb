#include "common/json.hpp"

#include <charconv>
#include <cstring>

#include "common/uuid.hpp"

namespace common {
namespace {

template <class J>
Result<std::string> dump(const J& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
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

Result<std::string> to_pretty(const Json& value) { return dump(value, 2); }
Result<std::string> to_pretty(const OrderedJson& value) { return dump(value, 2); }
Result<std::string> to_compact(const Json& value) { return dump(value, -1); }
Result<std::string> to_compact(const OrderedJson& value) { return dump(value, -1); }

std::string to_compact_lossy(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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
    if (std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc::result_out_of_range) {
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
