#pragma once
// Gateway error texts: one compact JSON object with sorted keys (`code`, `message`, optional `retryAfter`,
// optional `sessionExpired`, `status`), and the removal of request secrets from such a text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace gateway {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// `{"code":…,"message":…,"status":…}`; status null when none is given. Never fails.
std::string error(std::string_view code, std::string_view message, std::optional<std::uint16_t> status = std::nullopt);

// Writes an error object in the one compact form (sorted keys, non-ASCII unescaped).
std::string write_error(const common::Json& object);

// Replaces every secret (empty ones skipped, in list order, left to right without overlaps) by
// "[REDACTED]". The replacement works on the decoded string values of the error object, so a secret that
// holds a quotation mark or a reverse solidus is found although the text stores it escaped, and a short
// secret cannot rewrite key names; the object is written out again afterwards. A text that is not a
// JSON object is redacted as plain text.
std::string redact_error(std::string_view text, std::span<const std::string> secrets);

// The same replacement on one plain text.
std::string redact_text(std::string text, std::span<const std::string> secrets);

}  // namespace gateway
