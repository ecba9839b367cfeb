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
// Bounds of the tree that a list may make once read: values (every reference to a shared object counts
// again), bytes of strings and data (likewise), and levels of nested arrays and dictionaries (of nested
// elements in an XML list).
inline constexpr std::uint64_t kMaxPlistValues = 131'072;
inline constexpr std::uint64_t kMaxPlistPayload = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMaxPlistDepth = 256;

// The value of a key of the top-level dictionary. Fails when the file cannot be read, is not a regular
// file, is larger than kMaxPlistBytes, is not a property list, has no such key, or holds a dictionary or
// an array under it, or makes a tree beyond the bounds above.
common::Result<std::string> plist_value(const std::filesystem::path& file, std::string_view key);

// The same on the bytes of a property list.
common::Result<std::string> plist_value_of(std::string_view bytes, std::string_view key);

// Succeeds when the bytes would make a tree within the bounds above. A binary list must also be sound:
// its trailer, offset table and references inside the file, every reference naming an existing object,
// no object holding itself. An XML list's tags must be closed and unambiguous. Checked before libplist
// reads a list, since libplist builds the whole tree and reads and frees it recursively.
common::Result<void> check_plist_shape(std::string_view bytes);

}  // namespace platform
