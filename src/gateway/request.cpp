/*
 * Carries one operation from its name to its data or error text. request checks the route and
 * payload, takes a note of the session's token and generation, builds the HTTP request and passes
 * it to send_request, which leaves the reading of the answer to read_response. The generation
 * travels along the whole way, so an answer that arrives after the session has changed can't end
 * or replace the newer one. A verified login is stored as the last step before its data is
 * returned.
 */
#include "gateway/request.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/unicode.hpp"
#include "gateway/contracts.hpp"
#include "gateway/decode.hpp"
#include "gateway/error.hpp"
#include "gateway/payload.hpp"

namespace gateway {
namespace {

using common::Json;

// For createKey both failures give the same message, because the key may exist although no answer
// came. The code still tells them apart: "timeout" or "network_error".
std::string transport_error(TransportFailure failure, std::string_view operation) {
  bool timeout = failure == TransportFailure::Timeout;
  std::string_view message = operation == "createKey"
                                 ? "Key creation result is uncertain; refresh the Key list before retrying"
                                 : (timeout ? "Zeptu request timed out" : "Cannot connect to Zeptu");
  return error(timeout ? "timeout" : "network_error", message);
}

// Gives an empty text when no string is found, so the list of secrets can be built without
// conditions.
std::string payload_secret(const Json& payload, std::string_view key) {
  auto v = common::string_member(payload, key);
  return v ? *v : std::string();
}

}  // namespace

std::unique_ptr<Gateway> Gateway::with_store(std::unique_ptr<SessionStore> store) {
  auto client = HttpClient::create(default_http_config());
  // Without a client no operation could be sent, so a failed configuration ends the process at
  // start.
  if (!client) {
    std::fprintf(stderr, "static HTTP client configuration: %s\n", client.error().c_str());
    std::abort();
  }
  return std::make_unique<Gateway>(std::move(store), std::move(*client));
}

common::Result<Json> read_response(HttpResponse response, std::string_view operation, AuthKind auth,
                                   Gateway& gateway, std::uint64_t generation) {
  const bool session_route = is_session_route(operation, auth);
  const std::uint16_t status = response.status;
  // Must come before the body is looked at: send_request lets the client stop at the headers for
  // this status, so there may be no complete body to parse.
  if (session_route && status == 401) return common::fail(gateway.expire_session(generation, status));
  auto retry_after = usable_retry_after(response.retry_after);
  // Starts as a failure, so a body that was cut off takes the same path as one that is not JSON.
  common::Result<Json> body = common::fail(std::string());
  if (response.body_complete) body = common::parse_json(response.body);
  if (!body) return common::fail(error("contract_error", "Zeptu did not return valid JSON", status));
  // An authentication failure can also be told by the body, and it ends the session in the same
  // way as a 401.
  if (session_route && authentication_code(status, *body))
    return common::fail(gateway.expire_session(generation, status));
  // Limited to 2xx so that an error body reaches decode_response in its own shape.
  if (operation == "models" && status >= 200 && status <= 299) *body = normalize_models(std::move(*body));
  auto data = decode_response(status, std::move(*body), is_model_endpoint(auth));
  if (!data && retry_after) return common::fail(with_retry_after(data.error(), *retry_after));
  return data;
}

common::Result<Json> send_request(const HttpRequest& http, std::string_view operation, AuthKind auth, Gateway& gateway,
                                  std::uint64_t generation) {
  const auto& client = gateway.client();
  if (!client) return common::fail(transport_error(TransportFailure::Network, operation));
  // A 401 on a session route ends the session whatever its body says, so the body is not waited for.
  const auto headers_only = is_session_route(operation, auth) ? std::optional<std::uint16_t>(401) : std::nullopt;
  auto response = client->send(http, headers_only);
  if (!response) return common::fail(transport_error(response.error(), operation));
  auto data = read_response(std::move(*response), operation, auth, gateway, generation);
  if (!data) return data;
  // The contract check precedes accept_verified_session, so login data that fails it never reaches
  // the session store.
  if (auto valid = validate_data(operation, *data); !valid) return common::fail(std::move(valid.error()));
  if (operation == "verifyCode") {
    // This call also changes the data: it takes the token out and adds "sessionPersistence", so
    // the caller gets the result without the token.
    if (auto accepted = gateway.accept_verified_session(*data, generation); !accepted)
      return common::fail(std::move(accepted.error()));
  }
  return data;
}

common::Result<Json> request(std::string_view operation, const Json& payload, const std::optional<std::string>& model_key,
                             Gateway& gateway) {
  auto found = route(operation);
  if (!found) return common::fail(std::move(found.error()));
  const Route& r = **found;
  // Has to precede begin_request, which for logout already clears the store and signs out.
  if (auto valid = validate(r.name, payload); !valid) return common::fail(std::move(valid.error()));
  auto note = gateway.begin_request(r.name);
  if (!note) return common::fail(std::move(note.error()));
  // With nobody signed in, the local sign-out is done and there is no token to send, so the answer
  // is null without a network exchange.
  if (r.name == "logout" && !note->token) return Json(nullptr);

  std::optional<std::string> credential;
  switch (r.auth) {
    case AuthKind::None:
      break;
    case AuthKind::OptionalSession:
      // May be empty, in which case the request goes out without a credential.
      credential = note->token;
      break;
    case AuthKind::SessionRequired:
      if (!note->token) return common::fail(error("401", "Login required", 401));
      credential = note->token;
      break;
    case AuthKind::ModelApiKey:
      if (!model_key || common::is_blank(*model_key))
        return common::fail(error("invalid_api_key", "Model API Key required", 401));
      credential = model_key;
      break;
  }

  // From here on only the route's listed keys are used. Query and body are both built from this
  // copy, not from the caller's payload.
  Json forwarded = clean_payload(payload, r.payload_keys);
  HttpRequest http;
  http.method = r.method;
  http.headers.emplace_back("Accept", "application/json");
  http.bearer = std::move(credential);
  const auto& client = gateway.client();
  if (r.name == "profile" && client) http.timeout = client->config().profile_timeout;
  std::string url = client ? client->url(r.path) : std::string(r.path);
  if (r.query) {
    auto pairs = query_pairs(forwarded);
    if (!pairs.empty()) url += "?" + form_urlencode(pairs);
  } else if (r.method == Method::Post && !r.payload_keys.empty()) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = common::to_compact_lossy(forwarded);
  }
  http.url = std::move(url);

  // Passes the generation noted with the token, not the current one, so the answer is matched to
  // the session that sent it.
  auto data = send_request(http, r.name, r.auth, gateway, note->generation);
  if (data) return data;
  // The note still holds its token, because the credential was a copy. Failures from the exchange
  // pass through here, as a service message could echo one of these values.
  const std::vector<std::string> secrets = {
      note->token.value_or(std::string()), model_key.value_or(std::string()), payload_secret(payload, "password"),
      payload_secret(payload, "verificationCode"), payload_secret(payload, "loginChallengeToken")};
  return common::fail(redact_error(data.error(), secrets));
}

common::Result<Json> session_restore(Gateway& gateway) {
  auto loaded = gateway.load_session();
  if (!loaded) return common::fail(std::move(loaded.error()));
  if (!loaded->session) return Json(nullptr);
  // The lock is not held during this call. If the profile request gets a 401, it signs the session
  // out and raises the generation, say from 4 to 5; finish_restore is then given 4, sees the
  // change and answers null.
  common::Result<Json> outcome = request("profile", Json::object(), std::nullopt, gateway);
  return gateway.finish_restore(loaded->generation, outcome);
}

}  // namespace gateway
