#pragma once
// One top-level value of a property-list file (XML or binary, read with libplist), in the "raw" text form
// of the bundle-property tool: a string as its text, an integer in decimal, a real number in its shortest
// form, a boolean as "true" or "false", a date as "YYYY-MM-DDTHH:MM:SSZ", data as base64.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace platform {

// Largest property-list file that is read.
inline constexpr std::uintmax_t kMaxPlistBytes = 4 * 1024 * 1024;

// The value of a key of the top-level dictionary. Fails when the file cannot be read, is not a regular
// file, is larger than kMaxPlistBytes, is not a property list, has no such key, or holds a dictionary or
// an array under it.
common::Result<std::string> plist_value(const std::filesystem::path& file, std::string_view key);

// The same on the bytes of a property list.
common::Result<std::string> plist_value_of(std::string_view bytes, std::string_view key);

}  // namespace platform
