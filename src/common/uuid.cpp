/*
 * Makes random UUIDs and parses written ones; both ways end in hyphenate, which needs exactly 32
 * hex digits, and parsing lowers their case first so that two spellings of one UUID give equal
 * text.
 */
#include "common/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "common/sha256.hpp"

namespace common {
namespace {

std::string hyphenate(const std::string& hex32) {
  return hex32.substr(0, 8) + "-" + hex32.substr(8, 4) + "-" + hex32.substr(12, 4) + "-" + hex32.substr(16, 4) +
         "-" + hex32.substr(20, 12);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string uuid_v4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random generator failed");
  // The high half of byte 6 becomes the version digit 4 and the top two bits of byte 8 become
  // binary 10: 0xff turns into 0x4f and 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return hyphenate(to_hex(bytes, sizeof bytes));
}

std::optional<std::string> parse_uuid(std::string_view text) {
  std::string_view body = text;
  // Cutting a wrapper leaves 36 characters (45 - 9 or 38 - 2), so only the hyphenated form may
  // stand inside one; braces around 32 bare digits, 34 characters, are refused.
  if (body.size() == 45 && (body.substr(0, 9) == "urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  std::string hex;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (body[i] != '-') return std::nullopt;
      } else {
        if (hex_value(body[i]) < 0) return std::nullopt;
        hex.push_back(body[i]);
      }
    }
  } else if (body.size() == 32 && body.data() == text.data()) {
    for (char c : body) {
      if (hex_value(c) < 0) return std::nullopt;
      hex.push_back(c);
    }
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return hyphenate(hex);
}

}  // namespace common
