/*
 * Checks, decodes, encodes, trims and measures UTF-8 text, and sorts characters into white space
 * and controls. Most readers share one strict decoder that moves the position only on success, so
 * each caller decides whether a bad sequence ends the work or is stepped over by one byte. The
 * lossy conversion does its own byte checks, because it must know how much of a broken sequence to
 * replace. Lower-casing is left to ICU.
 */
#include "common/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/casemap.h>
#include <unicode/errorcode.h>
#include <unicode/stringpiece.h>
#include <unicode/bytestream.h>

namespace common {
namespace {

// Decodes one code point at pos; answers false on an invalid sequence.
bool next_code_point(std::string_view s, std::size_t& pos, char32_t& out) {
  // The caller must make sure that pos is inside the text.
  auto b0 = static_cast<unsigned char>(s[pos]);
  int len;
  char32_t cp;
  if (b0 < 0x80) {
    out = b0;
    ++pos;
    return true;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    // Ends up here for a stray continuation byte, for 0xC0 and 0xC1, which could only start
    // overlong forms, and for 0xF5 and above, which would exceed 0x10FFFF.
    return false;
  }
  if (pos + len > s.size()) return false;
  for (int i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule out overlong three- and four-byte forms, surrogates or values
  // past the Unicode range.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return false;
  out = cp;
  pos += len;
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    // Runs of ASCII eight bytes at a time.
    while (pos + 8 <= text.size()) {
      std::uint64_t word;
      // Copied with memcpy since the position need not be aligned for a 64-bit load. The mask
      // tests the top bit of all eight bytes, so byte order does not matter.
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      pos += 8;
    }
    if (pos >= text.size()) break;
    // Takes one code point from a word that holds non-ASCII bytes, or from a tail shorter than
    // eight bytes, before the fast loop is tried again.
    if (!next_code_point(text, pos, cp)) return false;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    if (!next_code_point(text, pos, cp)) return std::nullopt;
    out.push_back(cp);
  }
  return out;
}

// Picks the length by magnitude alone, so the caller must pass a valid scalar value. 0x20AC takes
// the three-byte branch and gives E2 82 AC.
std::string encode_utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) out += encode_utf8(c);
  return out;
}

// The zero-width space (0x200B) and the byte order mark (0xFEFF) are not in this set, which is why
// the mark has a trimming function of its own.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp;
    if (!next_code_point(utf8, pos, cp)) {
      // Invalid bytes are skipped and not counted as controls: a lone 0x85 byte is passed over,
      // while C2 85 decodes to the control 0x85.
      ++pos;
      continue;
    }
    if (is_control(cp)) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t pos = begin;
    char32_t cp;
    if (!next_code_point(s, pos, cp) || !is_white_space(cp)) break;
    begin = pos;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Walks back over continuation bytes to a possible lead byte: for a text ending in C2 A0 it
    // stops at C2.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    char32_t cp;
    // The decoded character must end exactly at end; otherwise the tail holds stray bytes and
    // trimming stops there.
    if (!next_code_point(s, pos, cp) || pos != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Narrowing the second byte for some leads excludes overlong forms (E0, F0), surrogates (ED)
    // and values above 0x10FFFF (F4) before the sequence is complete.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xEE && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // k counts the bytes that fit so far, and one replacement character stands for all of them. In
    // E2 82 41 the first two bytes become one replacement, and 41 is then read afresh as "A".
    std::size_t k = 1;
    for (; k < length && i + k < bytes.size(); ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) break;
    }
    if (k == length) out.append(bytes.substr(i, length));
    else out += "\xEF\xBF\xBD";
    i += k;
  }
  return out;
}

std::string_view trim_white_space_and_bom(std::string_view utf8) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  // Trimming runs before and after the mark is removed, since white space may stand on either side
  // of it.
  utf8 = trim_white_space(utf8);
  while (utf8.starts_with(bom)) utf8.remove_prefix(bom.size());
  return trim_white_space(utf8);
}

bool is_blank(std::string_view utf8) { return trim_white_space(utf8).empty(); }

std::size_t utf16_length(std::string_view utf8) {
  std::size_t n = 0, pos = 0;
  while (pos < utf8.size()) {
    char32_t cp;
    if (!next_code_point(utf8, pos, cp)) {
      // An invalid byte counts as one unit, the same as a single replacement character would.
      ++pos;
      ++n;
      continue;
    }
    // Code points from 0x10000 up need a surrogate pair in UTF-16.
    n += cp >= 0x10000 ? 2 : 1;
  }
  return n;
}

std::string to_lower_full(std::string_view utf8) {
  std::string out;
  // Lower-casing can change the byte length, so ICU appends to a growing string.
  icu::StringByteSink<std::string> sink(&out);
  icu::ErrorCode status;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), sink,
                            nullptr, status);
  // On failure the input comes back unchanged and whatever was written to out is dropped.
  if (status.isFailure()) return std::string(utf8);
  return out;
}

}  // namespace common
