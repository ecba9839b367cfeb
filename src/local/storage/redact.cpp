// Line-based masking of secrets in preview texts. The continuation tracking below is a small lexer of
// our own (strings, comments and brackets of TOML and JSON lines): no library parses a single line of a
// document that may itself be incomplete. The keyword search is our own too (see KeywordMatcher).
#include "local/storage/redact.hpp"

#include <array>
#include <cstdint>

namespace storage {
namespace {

constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr std::array<std::string_view, 6> kKeywords = {"api_key", "apikey", "token", "secret", "password",
                                                       "authorization"};

// Finds the keywords in a line as they would appear in its full Unicode lower-casing, without making
// the lower-cased copy: one pass of a keyword automaton (our own; no library matches several words in
// one pass over bytes) over the line's bytes, with the ASCII capitals folded. Only two characters outside
// ASCII lower-case to ASCII letters: U+212A KELVIN SIGN to "k" and U+0130 LATIN CAPITAL LETTER I WITH DOT
// ABOVE to "i" followed by U+0307; every other character outside ASCII, and every byte of an invalid
// sequence (the lower-casing keeps those as they are), matches no keyword letter.
class KeywordMatcher {
 public:
  KeywordMatcher() {
    // The keyword trie.
    std::size_t states = 1;
    std::array<std::array<int, 128>, kMaxStates> child{};
    for (auto& row : child) row.fill(-1);
    std::array<bool, kMaxStates> ends{};
    for (std::string_view keyword : kKeywords) {
      std::size_t s = 0;
      for (char c : keyword) {
        auto& to = child[s][static_cast<unsigned char>(c)];
        if (to < 0) to = static_cast<int>(states++);
        s = static_cast<std::size_t>(to);
      }
      ends[s] = true;
    }
    // Breadth first: each state's transitions are those of its trie children, else those of its longest
    // proper suffix that is a state; a state is accepting when a keyword ends in it or in that suffix.
    std::array<std::size_t, kMaxStates> suffix{}, order{};
    std::array<bool, kMaxStates> accepting{};
    std::array<std::array<std::uint8_t, 128>, kMaxStates> to{};
    std::size_t head = 0, tail = 0;
    order[tail++] = 0;
    while (head < tail) {
      const std::size_t s = order[head++];
      accepting[s] = ends[s] || (s != 0 && accepting[suffix[s]]);
      for (std::size_t c = 0; c < 128; ++c) {
        if (child[s][c] >= 0) {
          const auto t = static_cast<std::size_t>(child[s][c]);
          suffix[t] = s == 0 ? 0 : to[suffix[s]][c];
          to[s][c] = static_cast<std::uint8_t>(t);
          order[tail++] = t;
        } else {
          to[s][c] = s == 0 ? 0 : to[suffix[s]][c];
        }
      }
    }
    for (std::size_t s = 0; s < states; ++s) {
      for (std::size_t b = 0; b < 256; ++b) {
        std::uint8_t next = 0;
        if (b < 128) {
          const std::size_t folded = b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b;
          next = accepting[to[s][folded]] ? kFound : to[s][folded];
        } else if (b == 0xC4 || b == 0xE2) {
          next = kSpecial;  // the lead byte of U+0130 or U+212A
        }
        next_[s][b] = next;
      }
    }
  }

  bool any(std::string_view line) const {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const std::size_t n = line.size();
    std::uint8_t s = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t t = next_[s][p[i]];
      if (t >= kFound) [[unlikely]] {
        if (t == kFound) return true;
        if (p[i] == 0xE2 && i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA) {
          t = next_[s]['k'];
          i += 2;
        } else if (p[i] == 0xC4 && i + 1 < n && p[i + 1] == 0xB0) {
          t = next_[s]['i'];
          ++i;
          if (t != kFound) t = 0;  // the U+0307 after the "i" matches nothing
        } else {
          t = 0;
        }
        if (t == kFound) return true;
      }
      s = t;
    }
    return false;
  }

 private:
  static constexpr std::size_t kMaxStates = 64;
  static constexpr std::uint8_t kFound = 254;    // a keyword ends here
  static constexpr std::uint8_t kSpecial = 255;  // a lead byte to decode
  std::array<std::array<std::uint8_t, 256>, kMaxStates> next_{};
};

bool has_keyword(std::string_view line) {
  static const KeywordMatcher matcher;
  return matcher.any(line);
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
  std::size_t start = 0;
  while (start < text.size()) {
    std::string_view line;
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      const std::size_t end = lf > start && text[lf - 1] == '\r' ? lf - 1 : lf;
      line = text.substr(start, end - start);
      start = lf + 1;
    }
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
