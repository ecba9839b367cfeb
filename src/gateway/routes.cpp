/*
 * Holds the fixed list of operations and finds a route by its name. Each row ties a name to a
 * path, the payload keys that may be forwarded, a method and a credential kind, and the request
 * code follows the row without knowing the operation. The table is constant and lives as long as
 * the program, so pointers and spans into it stay valid and need no lock.
 */
#include "gateway/routes.hpp"

#include <array>

#include "gateway/error.hpp"

namespace gateway {
namespace {

using K = std::string_view;

// Also decides the body: a POST route with no keys, such as logout, is sent without a body or
// content type.
constexpr std::array<K, 0> kNone{};
// The key arrays are the allow lists of clean_payload. A new payload entry must be added here as
// well as to the checks, otherwise it is validated but never sent. They must keep static storage,
// because the routes hold only spans to them.
constexpr std::array<K, 2> kLogin{"email", "password"};
constexpr std::array<K, 1> kSendCode{"loginChallengeToken"};
constexpr std::array<K, 2> kVerifyCode{"loginChallengeToken", "verificationCode"};
constexpr std::array<K, 1> kWallet{"scene"};
constexpr std::array<K, 3> kKeys{"pageNo", "pageSize", "status"};
constexpr std::array<K, 1> kCreateKey{"keyName"};
constexpr std::array<K, 1> kApiKeyId{"apiKeyId"};
constexpr std::array<K, 2> kUpdateKeyStatus{"apiKeyId", "status"};
constexpr std::array<K, 2> kUsageSummary{"startDate", "endDate"};
constexpr std::array<K, 4> kModelUsage{"startDate", "endDate", "pageNo", "pageSize"};
constexpr std::array<K, 8> kConsumption{"startDate", "endDate",    "pageNo",    "pageSize",
                                        "requestId", "apiKeyName", "modelCode", "status"};
constexpr std::array<K, 1> kRecordDetails{"requestId"};
// Travels as a query string, where query_pairs keeps string values only.
constexpr std::array<K, 1> kPublicModels{"modelName"};
constexpr std::array<K, 4> kTicketPage{"status", "category", "pageNo", "pageSize"};
constexpr std::array<K, 1> kTicketDetail{"ticketNo"};
// The contact entries are optional: when absent or null they are left out of the body.
constexpr std::array<K, 7> kTicketCreate{"captchaId",   "captchaCode",  "category",   "title",
                                         "description", "contactEmail", "contactName"};
constexpr std::array<K, 4> kTicketReply{"ticketNo", "contentMarkdown", "captchaId", "captchaCode"};

using enum Method;
using enum AuthKind;

// Fields follow the order of Route: name, path, keys, method, credential, query. The size must
// equal the number of rows. Too many rows do not compile, but too few leave empty routes at the
// end, and an empty operation name would then match one of them. Names must be unique, since the
// lookup stops at the first match.
constexpr std::array<Route, 27> kRoutes{{
    {"login", "/client/account/login", kLogin, Post, None, false},
    {"sendCode", "/client/account/login/email-verification-code", kSendCode, Post, None, false},
    {"verifyCode", "/client/account/login/verify-email-code", kVerifyCode, Post, None, false},
    {"logout", "/client/account/logout", kNone, Post, SessionRequired, false},
    {"profile", "/client/dashboard/profile", kNone, Get, SessionRequired, false},
    {"balance", "/client/dashboard/balance-summary", kNone, Get, SessionRequired, false},
    {"wallet", "/client/wallet/overview", kWallet, Post, SessionRequired, false},
    {"keys", "/client/apikeys/page", kKeys, Post, SessionRequired, false},
    {"createKey", "/client/apikeys/create", kCreateKey, Post, SessionRequired, false},
    {"deleteKey", "/client/apikeys/delete", kApiKeyId, Post, SessionRequired, false},
    {"keyGroups", "/client/apikeys/model-groups/detail", kApiKeyId, Post, SessionRequired, false},
    {"updateKeyStatus", "/client/apikeys/status/update", kUpdateKeyStatus, Post, SessionRequired, false},
    {"usageTrend", "/client/usage/trend", kNone, Get, SessionRequired, false},
    {"usageSummary", "/client/usage/summary", kUsageSummary, Post, SessionRequired, false},
    {"modelUsage", "/client/usage/model-usage/page", kModelUsage, Post, SessionRequired, false},
    {"consumption", "/client/usage/consumption-records/page", kConsumption, Post, SessionRequired, false},
    {"recordDetails", "/client/usage/consumption-records/details", kRecordDetails, Post, SessionRequired, false},
    {"codexModels", "/client/models/codex", kNone, Get, None, false},
    {"publicModels", "/client/models", kPublicModels, Get, OptionalSession, true},
    {"models", "/v1/models", kNone, Get, ModelApiKey, false},
    {"keyBalance", "/v1/user/balance", kNone, Get, ModelApiKey, false},
    {"ticketConfig", "/client/support/tickets/config", kNone, Get, SessionRequired, false},
    {"ticketCaptcha", "/client/support/tickets/captcha", kNone, Get, SessionRequired, false},
    {"ticketPage", "/client/support/tickets/page", kTicketPage, Post, SessionRequired, false},
    {"ticketDetail", "/client/support/tickets/detail", kTicketDetail, Post, SessionRequired, false},
    {"ticketCreate", "/client/support/tickets/create", kTicketCreate, Post, SessionRequired, false},
    {"ticketReply", "/client/support/tickets/messages/create", kTicketReply, Post, SessionRequired, false},
}};

}  // namespace

// Scans the table from the top. The pointer refers to the table itself, so the caller must not
// free it and may keep it.
common::Result<const Route*> route(std::string_view operation) {
  for (const Route& r : kRoutes)
    if (r.name == operation) return &r;
  return common::fail(error("unsupported_operation", "Unsupported Zeptu operation"));
}

std::span<const Route> all_routes() { return kRoutes; }

// logout is left out because begin_request has already ended the local session before the request
// is sent. A 401 to it is therefore read as an ordinary error answer.
bool is_session_route(std::string_view operation, AuthKind auth) {
  return auth == AuthKind::SessionRequired && operation != "logout";
}

// Anything other than Get is named "POST", so a new Method value needs its own case here.
std::string_view method_name(Method method) { return method == Method::Get ? "GET" : "POST"; }

}  // namespace gateway
