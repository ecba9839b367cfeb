// Line-based masking of secrets in preview texts. The continuation tracking below is a small lexer of
// our own (strings, comments and brackets of TOML and JSON lines): no library parses a single line of a
// document that may itself be incomplete.
#include "local/storage/redact.hpp"

#include <array>
#include <vector>

#include "common/unicode.hpp"

namespace storage {
namespace {

constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr std::array<std::string_view, 6> kKeywords = {"api_key", "apikey", "token", "secret", "password",
                                                       "authorization"};

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

bool has_keyword(std::string_view line) {
  const std::string lower = common::to_lower_full(line);
  for (auto keyword : kKeywords) {
    if (lower.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// What is still open at the end of the text scanned so far.
struct Continuation {
  enum class String { none, basic, literal, multi_basic, multi_literal };
  String string = String::none;
  int depth = 0;  // open "[" and "{" outside strings

  bool open() const { return depth > 0 || string == String::multi_basic || string == String::multi_literal; }

  // Scans one line. Single-line strings and comments end with the line.
  void scan(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
      char c = line[i];
      switch (string) {
        case String::basic:
        case String::multi_basic:
          if (c == '\\') {
            i += 2;
            continue;
          }
          if (string == String::basic && c == '"') {
            string = String::none;
          } else if (string == String::multi_basic && line.substr(i, 3) == "\"\"\"") {
            string = String::none;
            i += 3;
            continue;
          }
          ++i;
          continue;
        case String::literal:
          if (c == '\'') string = String::none;
          ++i;
          continue;
        case String::multi_literal:
          if (line.substr(i, 3) == "'''") {
            string = String::none;
            i += 3;
            continue;
          }
          ++i;
          continue;
        case String::none:
          break;
      }
      if (line.substr(i, 3) == "\"\"\"") {
        string = String::multi_basic;
        i += 3;
        continue;
      }
      if (line.substr(i, 3) == "'''") {
        string = String::multi_literal;
        i += 3;
        continue;
      }
      if (c == '"') string = String::basic;
      else if (c == '\'') string = String::literal;
      else if (c == '#') break;
      else if (c == '[' || c == '{') ++depth;
      else if ((c == ']' || c == '}') && depth > 0) --depth;
      ++i;
    }
    if (string == String::basic || string == String::literal) string = String::none;
  }
};

}  // namespace

std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  Continuation open;
  for (std::string_view line : split_lines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    if (open.open()) {
      // Inside a masked value that spans lines: hide the whole line, closing delimiter included.
      open.scan(line);
      out.append(kMask);
      continue;
    }
    if (!has_keyword(line)) {
      out.append(line);
      continue;
    }
    // The whole line is lexed, so that a "=" or ":" inside a quoted key or value cannot fake an opening.
    open.scan(line);
    // The first separator of either form cuts the line: a TOML value may hold ":" and a JSON or YAML
    // value "=" (Base64 padding), and neither may show through.
    const std::size_t cut = line.find_first_of("=:");
    const std::string_view separator = cut != std::string_view::npos && line[cut] == ':' ? ": \"" : "= \"";
    if (cut == std::string_view::npos) {
      out.append(kMask);
      continue;
    }
    out.append(line.substr(0, cut));
    out.append(separator);
    out.append(kMask);
    out.push_back('"');
  }
  return out;
}

}  // namespace storage
