#pragma once
// The latest published version of a client, found in a release document that the caller fetched: a
// directory listing (the greatest semantic-version folder name), a store catalogue (the greatest x64
// package version) or a document with a "version" key (registry and cask documents).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace latest {

using common::Json;

// The version in a release document; none when the document fits no form or holds no usable version.
std::optional<std::string> release(const Json& document);

// A strict semantic version: three numbers without leading zeros, optional pre-release and build
// identifiers; no "v", no blanks.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};
std::optional<SemVer> parse_semver(std::string_view text);
// Semantic-version precedence, then build metadata as the last tie-break (none below any; identifiers
// compared like pre-release ones, equal numbers by their text). Negative, zero or positive.
int compare(const SemVer& a, const SemVer& b);

}  // namespace latest
