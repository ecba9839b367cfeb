#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build parts) and their precedence.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string build;             // ignored by the ordering
};

std::optional<Version> parse_version(std::string_view text);
// Precedence order: pre-releases before their release, numeric identifiers below alphanumeric ones.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace app_update
