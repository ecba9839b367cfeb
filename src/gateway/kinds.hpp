#pragma once
// Kinds of JSON values judged by the way the JSON text wrote them: the parser keeps a number written with
// digits only (no fraction, no exponent) as an integer, so 1.0 and 1e3 are not integers here.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace gateway {

// A whole number without sign in the unsigned 64-bit range (0 included).
std::optional<std::uint64_t> unsigned_integer(const common::Json& value);
// A whole number (negative values and zero included) that fits a signed 64-bit integer.
bool whole_number(const common::Json& value);
// A string with at least one character that is not Unicode White_Space.
bool non_blank_text(const common::Json& value);
// Any JSON number, or a text that is as a whole a finite decimal floating-point number.
bool amount_value(const common::Json& value);
// The decimal number grammar of an amount text: optional sign, digits with an optional fraction or a
// fraction alone, optional exponent; the value must be finite.
bool decimal_text(std::string_view text);

}  // namespace gateway
