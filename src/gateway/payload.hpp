#pragma once
// Payload rules of the service operations, and the part of a payload that may leave the application.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace gateway {

// The operation's own rules, then the pagination and wallet-scene rules (not for `ticketPage`).
// The error is a gateway error text with status null.
common::Result<void> validate(std::string_view operation, const common::Json& payload);

// A new object with a copy of each listed key's value that is given (present and not null).
common::Json clean_payload(const common::Json& payload, std::span<const std::string_view> keys);

// (name, value) pairs of the forwarded payload's string entries, in key order.
std::vector<std::pair<std::string, std::string>> query_pairs(const common::Json& forwarded);

// The key's value when it is non-blank text, else "Missing field: {key}".
common::Result<std::string> string_field(const common::Json& payload, std::string_view key);
// string_field, then at most `limit` UTF-16 code units.
common::Result<std::string> require_ticket_text(const common::Json& payload, std::string_view key, std::size_t limit);
// `captchaId` and `captchaCode` as non-blank text, and the code made of ASCII digits only.
common::Result<void> validate_ticket_captcha(const common::Json& payload);
// Whether the object has the key with non-blank text.
bool nonempty(const common::Json& object, std::string_view key);

}  // namespace gateway
