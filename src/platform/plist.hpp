#pragma once
// One top-level value of a property-list file, in the "raw" text form of the bundle-property tool: a
// string as its text, an integer or real number as written, a boolean as "true" or "false", a date as
// written, data as base64. XML property lists only (parsed with libxml2, no network, no external DTD);
// a binary property list is refused like any other file that cannot be read.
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
