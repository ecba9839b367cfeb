#pragma once
// Decoding of the service's answers: the business envelope of the "/client/" endpoints, the plain bodies
// of the model endpoints, the normalisation of the model list and the Retry-After text of an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace gateway {

// The data of a response, or a gateway error text carrying the HTTP status.
common::Result<common::Json> decode_response(std::uint16_t status, common::Json body, bool model_endpoint);

// A successful `models` body as {"data": [...], "object": "list"}; {"error": true} when the body is an
// error payload; the body unchanged when it holds no list.
common::Json normalize_models(common::Json body);

// The Retry-After value when every byte is visible ASCII or a tab; nothing otherwise.
std::optional<std::string> usable_retry_after(std::optional<std::string_view> header);

// The error text with `retryAfter` set to the given text; unchanged when it is not a JSON object.
std::string with_retry_after(const std::string& error_text, std::string_view retry_after);

// Whether an answer of a session route tells that its session is no longer valid: a status of 200 to
// 299, 400 or 403 with a body whose `code` is the text "AUTH_001" or "401".
bool authentication_code(std::uint16_t status, const common::Json& body);

}  // namespace gateway
