#pragma once
// The table of the service operations: method, path under the API origin, forwarded payload keys,
// credential kind and whether the forwarded payload travels as a query string.
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace gateway {

enum class Method { Get, Post };

enum class AuthKind {
  None,             // never a credential
  OptionalSession,  // the session token when signed in
  SessionRequired,  // the session token; refused without one
  ModelApiKey,      // the caller's model key
};

struct Route {
  std::string_view name;
  std::string_view path;
  std::span<const std::string_view> payload_keys;
  Method method;
  AuthKind auth;
  bool query;
};

// The route of an operation (exact, case-sensitive match), or the "unsupported_operation" error text.
common::Result<const Route*> route(std::string_view operation);

// All routes, in table order.
std::span<const Route> all_routes();

// Session-required routes other than `logout`: the ones whose authentication failures end the session.
bool is_session_route(std::string_view operation, AuthKind auth);
// Routes whose body is plain JSON without the business envelope.
inline bool is_model_endpoint(AuthKind auth) { return auth == AuthKind::ModelApiKey; }

std::string_view method_name(Method method);

}  // namespace gateway
