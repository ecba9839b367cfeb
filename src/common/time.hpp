#pragma once
// RFC 3339 time texts in UTC.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace common {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-03-01T08:15:02.120+00:00": offset always "+00:00", sub-second digits only when the fraction is not
// zero, as 3, 6 or 9 digits (the fewest that show it exactly).
std::string rfc3339_utc(SystemTime when);
std::string rfc3339_now();

// Reads an RFC 3339 text with any offset ("Z" or ±hh:mm) and up to nine fraction digits.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace common
