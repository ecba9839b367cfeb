// Line-based masking of secrets in preview texts. The continuation tracking below is a small lexer of
// our own (strings, comments and brackets of TOML and JSON lines): no library parses a single line of a
// document that may itself be incomplete. The keyword search is our own too (see KeywordMatcher).
#include "local/storage/redact.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace storage {
namespace {

constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr std::array<std::string_view, 6> kKeywords = {"api_key", "apikey", "token", "secret", "password",
                                                       "authorization"};

// Finds the keywords in a text as they would appear in its full Unicode lower-casing, without making a
// lower-cased copy: a keyword automaton (our own; no library matches several words in one pass over
// bytes) over the bytes with the ASCII capitals folded. Only two characters outside ASCII lower-case to
// ASCII letters: U+212A KELVIN SIGN to "k" and U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE to "i"
// followed by U+0307; every other character outside ASCII, and every byte of an invalid sequence (the
// lower-casing keeps those as they are), matches no keyword letter. A line feed matches none either, so a
// keyword never spans lines.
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
          next = static_cast<std::uint8_t>(to[s][folded] | (accepting[to[s][folded]] ? kFound : 0));
        } else if (b == 0xC4 || b == 0xE2) {
          next = kSpecial;  // the lead byte of U+0130 or U+212A
        }
        next_[s][b] = next;
      }
    }
  }

  // The position of the last byte of every keyword in the text, in order. Four parts of a long text are
  // searched side by side (each from a few bytes before its start, more than the longest keyword, so
  // that its state is exact where its part begins), which keeps the processor busy while each step waits
  // for its table load.
  std::vector<std::size_t> ends(std::string_view text) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    constexpr std::size_t kParts = 4, kLeadIn = 32;
    const std::size_t parts = n >= kParts * 4096 ? kParts : 1;
    std::array<std::size_t, kParts> begin{}, end{}, at{};
    std::array<std::uint8_t, kParts> state{};
    std::array<std::vector<std::size_t>, kParts> found;
    for (std::size_t k = 0; k < parts; ++k) {
      begin[k] = n * k / parts;
      end[k] = n * (k + 1) / parts;
      at[k] = begin[k] >= kLeadIn ? begin[k] - kLeadIn : 0;
    }
    if (parts == kParts) {
      // Local copies, so that the four positions and states stay in registers.
      std::size_t i0 = at[0], i1 = at[1], i2 = at[2], i3 = at[3];
      std::uint8_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      while (i0 < end[0] && i1 < end[1] && i2 < end[2] && i3 < end[3]) {
        step(p, n, i0, s0, begin[0], end[0], found[0]);
        step(p, n, i1, s1, begin[1], end[1], found[1]);
        step(p, n, i2, s2, begin[2], end[2], found[2]);
        step(p, n, i3, s3, begin[3], end[3], found[3]);
      }
      at = {i0, i1, i2, i3};
      state = {s0, s1, s2, s3};
    }
    std::vector<std::size_t> all;
    for (std::size_t k = 0; k < parts; ++k) {
      std::size_t i = at[k];
      std::uint8_t s = state[k];
      while (i < end[k]) step(p, n, i, s, begin[k], end[k], found[k]);
      all.insert(all.end(), found[k].begin(), found[k].end());
    }
    return all;
  }

 private:
  static constexpr std::size_t kMaxStates = 64;
  static constexpr std::uint8_t kState = 0x3F;    // the state in a table entry
  static constexpr std::uint8_t kSpecial = 0x40;  // a lead byte to decode
  static constexpr std::uint8_t kFound = 0x80;    // a keyword ends here

  // One character from byte i: the next state, a keyword end recorded when it lies in [begin, end).
  [[gnu::always_inline]] void step(const unsigned char* p, std::size_t n, std::size_t& i, std::uint8_t& state,
                                   std::size_t begin, std::size_t end, std::vector<std::size_t>& found) const {
    std::uint8_t t = next_[state][p[i]];
    if ((t & (kSpecial | kFound)) != 0) [[unlikely]] t = slow_step(p, n, i, state, t, begin, end, found);
    state = t & kState;
    ++i;
  }

  [[gnu::noinline]] std::uint8_t slow_step(const unsigned char* p, std::size_t n, std::size_t& i, std::uint8_t state,
                                           std::uint8_t t, std::size_t begin, std::size_t end,
                                           std::vector<std::size_t>& found) const {
    std::size_t last = i;
    bool dotted_i = false;
    if ((t & kSpecial) != 0) {
      if (p[i] == 0xE2 && i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA) {
        t = next_[state]['k'];
        last = i + 2;
      } else if (p[i] == 0xC4 && i + 1 < n && p[i + 1] == 0xB0) {
        t = next_[state]['i'];
        last = i + 1;
        dotted_i = true;
      } else {
        t = 0;
      }
    }
    if ((t & kFound) != 0 && last >= begin && last < end) found.push_back(last);
    i = last;
    return dotted_i ? 0 : t;  // the U+0307 after the dotted capital's "i" matches nothing
  }

  std::array<std::array<std::uint8_t, 256>, kMaxStates> next_{};
};

const KeywordMatcher& matcher() {
  static const KeywordMatcher instance;
  return instance;
}

// Appends whole lines of the text (from a line's start to just after a line feed, or to the text's end)
// with each line ending in one line feed: a carriage return before a line feed goes with it.
void append_lines(std::string& out, std::string_view lines) {
  if (lines.empty()) return;
  for (std::size_t cr; (cr = lines.find("\r\n")) != std::string_view::npos;) {
    out.append(lines.substr(0, cr));
    lines.remove_prefix(cr + 1);
  }
  out.append(lines);
  if (lines.back() != '\n') out.push_back('\n');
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
  const std::vector<std::size_t> keywords = matcher().ends(text);
  std::string out;
  out.reserve(text.size() + 1);
  // The line that starts at `at` (without its line feed and a carriage return before it), and where the
  // next one starts.
  const auto line_at = [&](std::size_t at) {
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) return std::pair{text.substr(at), text.size()};
    const std::size_t end = lf > at && text[lf - 1] == '\r' ? lf - 1 : lf;
    return std::pair{text.substr(at, end - at), lf + 1};
  };
  // Every line is written with a line feed after it; the last one is taken off at the end.
  Continuation open;
  std::size_t start = 0, next = 0;
  while (start < text.size()) {
    while (next < keywords.size() && keywords[next] < start) ++next;
    if (next == keywords.size()) {
      append_lines(out, text.substr(start));
      break;
    }
    // The lines before the next one with a keyword stay as they are.
    const std::size_t lf = text.rfind('\n', keywords[next]);
    const std::size_t masked = lf == std::string_view::npos ? 0 : lf + 1;
    append_lines(out, text.substr(start, masked - start));
    const auto [line, after] = line_at(masked);
    start = after;
    // The whole line is lexed, so that a "=" or ":" inside a quoted key or value cannot fake an opening.
    open.scan(line);
    // The first separator of either form cuts the line: a TOML value may hold ":" and a JSON or YAML
    // value "=" (Base64 padding), and neither may show through.
    const std::size_t cut = line.find_first_of("=:");
    if (cut == std::string_view::npos) {
      out.append(kMask);
    } else {
      out.append(line.substr(0, cut));
      out.append(line[cut] == ':' ? ": \"" : "= \"");
      out.append(kMask);
      out.push_back('"');
    }
    out.push_back('\n');
    // Inside a masked value that spans lines: each line is hidden whole, closing delimiter included.
    while (open.open() && start < text.size()) {
      const auto [inside, following] = line_at(start);
      open.scan(inside);
      out.append(kMask);
      out.push_back('\n');
      start = following;
    }
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace storage
