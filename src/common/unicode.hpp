#pragma once
// Unicode helpers on UTF-8 text: decoding, White_Space, control characters, UTF-16 lengths and full
// lower-casing (through ICU).
#include <optional>
#include <string>
#include <string_view>

namespace common {

bool is_valid_utf8(std::string_view text);
// Code points of a UTF-8 text; nothing when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);
std::string encode_utf8(char32_t code_point);
std::string encode_utf8(std::u32string_view code_points);
// The bytes as UTF-8 text: each maximal subpart of an invalid sequence becomes one U+FFFD (the usual
// decoder rule), valid sequences are kept as they are.
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// C0 controls (U+0000..U+001F), DEL (U+007F) and C1 controls (U+0080..U+009F).
bool is_control(char32_t c);
bool has_control(std::string_view utf8);

// Removes leading and trailing White_Space characters (invalid UTF-8 is left as it is).
std::string_view trim_white_space(std::string_view utf8);
// trim_white_space, then every leading byte-order mark (U+FEFF) removed, then trim_white_space again:
// the text a tool printed or a file held, as a version or an identifier is read from it.
std::string_view trim_white_space_and_bom(std::string_view utf8);
// True when the text is empty or only White_Space.
bool is_blank(std::string_view utf8);

// Number of UTF-16 code units of a valid UTF-8 text.
std::size_t utf16_length(std::string_view utf8);

// Full Unicode lower-casing (special casings included), language-independent.
std::string to_lower_full(std::string_view utf8);

}  // namespace common
