#pragma once
// The request pipeline of the service operations, the session restore and the support-ticket upload.
// Every function blocks its calling thread for the network exchange; the session state is locked only
// for the short steps before sending and after the answer, never across the wait.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "gateway/http_client.hpp"
#include "gateway/routes.hpp"
#include "gateway/session_state.hpp"

namespace gateway {

// Request headers of a command invocation, as (name, value) pairs.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One service operation: route, payload checks, session note, credential, the forwarded payload, one
// HTTPS exchange, decoding, contract and secrets removed from any error text. Answers the operation's
// data (null included) or a gateway error text.
common::Result<common::Json> request(std::string_view operation, const common::Json& payload,
                                     const std::optional<std::string>& model_key, Gateway& gateway);

// The saved session at start: the user object refreshed from the service, or null when nobody is
// signed in; a gateway error text when the session cannot be read.
common::Result<common::Json> session_restore(Gateway& gateway);

// A support ticket with attachments: `body` is the raw multipart body of the invocation (none when the
// command was invoked with a JSON argument instead), sent unchanged under the boundary of the header
// "x-zeptu-boundary". Answers the created ticket or a gateway error text.
common::Result<common::Json> create_ticket_with_attachments(const std::optional<std::string>& body,
                                                            const HeaderList& headers, Gateway& gateway);

// The prepared upload request, or the boundary and form-data error texts.
common::Result<HttpRequest> ticket_upload_request(const HttpClient& client, const std::string& token,
                                                  const HeaderList& headers, const std::optional<std::string>& body);

// The response stage: sends once and turns the outcome into the data or an error text (not redacted).
common::Result<common::Json> send_request(const HttpRequest& http, std::string_view operation, AuthKind auth,
                                          Gateway& gateway, std::uint64_t generation);
// The part of send_request from the HTTP status on; the data before its contract check.
common::Result<common::Json> read_response(HttpResponse response, std::string_view operation, AuthKind auth,
                                           Gateway& gateway, std::uint64_t generation);

}  // namespace gateway
