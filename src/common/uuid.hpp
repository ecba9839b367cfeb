#pragma once
// Version-4 UUIDs from OpenSSL's random generator, and parsing of the standard text forms.
#include <optional>
#include <string>
#include <string_view>

namespace common {

// A fresh version-4 UUID in the hyphenated lower-case form.
std::string uuid_v4();

// Parses the standard forms: hyphenated (8-4-4-4-12), simple (32 hex digits), braced ("{…}") and URN
// ("urn:uuid:…"), digits in either case. Answers the hyphenated lower-case form.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace common
