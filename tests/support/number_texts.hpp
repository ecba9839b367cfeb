#pragma once
// Number texts that a writer must give back exactly as it read them where the connection does not own the
// value: integers beyond 64 bits, a negative zero, exponents in capitals, trailing zeros, and values
// beyond the range of a double. Each text is valid in JSON and in YAML.
#include <array>
#include <string>
#include <string_view>

namespace testing_support {

inline constexpr std::array<std::string_view, 12> kKeptNumberTexts = {
    "123456789012345678901234567890", "-98765432109876543210987654321", "18446744073709551616", "-0",
    "1E+2", "0.1000", "2.50", "-0.0", "1e400", "-1e400", "1e-400", "0.1000000000000000055511151231257827",
};

// Whether a JSON or YAML text holds the number text as a whole value right after `before` (a key and
// its separator, or an indentation): followed by a comma, a line break or the end.
inline bool holds_number(std::string_view text, std::string_view before, std::string_view number) {
  const std::string wanted = std::string(before) + std::string(number);
  for (std::size_t at = text.find(wanted); at != std::string_view::npos; at = text.find(wanted, at + 1)) {
    const std::size_t end = at + wanted.size();
    if (end == text.size() || text[end] == ',' || text[end] == '\n') return true;
  }
  return false;
}

// A JSON array holding every text of the table.
inline std::string json_number_list() {
  std::string list = "[";
  for (std::string_view number : kKeptNumberTexts) list += (list.size() > 1 ? "," : "") + std::string(number);
  return list + "]";
}

}  // namespace testing_support
