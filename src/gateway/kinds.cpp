/*
 * Classifies JSON values and amount texts without changing them, as a base for the payload checks.
 * JSON numbers are judged by the integer or floating kind the parser gave them, and texts by a
 * hand-written scan followed by a conversion.
 */
#include "gateway/kinds.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <string>

#include "common/unicode.hpp"

namespace gateway {

std::optional<std::uint64_t> unsigned_integer(const common::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Values built in code from signed integers (not parsed) are held as signed.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

bool whole_number(const common::Json& value) {
  // The unsigned test comes first because an unsigned value also counts as an integer.
  // 9223372036854775807 passes, while 9223372036854775808 is refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return value.is_number_integer();
}

bool non_blank_text(const common::Json& value) {
  return value.is_string() && !common::is_blank(value.get_ref<const std::string&>());
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

locale_t c_locale() {
  // Created once on first use and kept for the life of the process.
  static locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool decimal_text(std::string_view text) {
  std::size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(text[i])) ++i, ++int_digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++frac_digits;
  }
  // "5." and ".5" pass with one digit run, while "." or "+" stops here.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != n) return false;
  // strtod_l needs a terminated string, which a string_view doesn't promise.
  std::string copy(text);
  char* end = nullptr;
  // The scan above already refused forms strtod would take, such as "0x10", "inf" or a leading
  // space. The fixed locale keeps '.' as the decimal point whatever the process locale is. "1e999"
  // fits the grammar but converts to infinity, so it is refused.
  double v = ::strtod_l(copy.c_str(), &end, c_locale());
  return end == copy.c_str() + copy.size() && std::isfinite(v);
}

bool amount_value(const common::Json& value) {
  if (value.is_number()) return true;
  return value.is_string() && decimal_text(value.get_ref<const std::string&>());
}

}  // namespace gateway
