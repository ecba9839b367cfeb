/*
 * Compares the gateway's operation table with a second copy of it written out here, so a change to
 * a name, verb, path, key list or auth kind has to be made in both places. The first test walks
 * this copy and looks each name up through the gateway. The second checks that near-miss names
 * fail with one fixed error. The third runs the session predicate over the gateway's own list and
 * compares the names that pass with a fixed set. The tests share nothing but the constant table
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gateway/routes.hpp"

namespace {

using gateway::AuthKind;
using gateway::Method;

struct Expected {
  std::string name;
  Method method;
  std::string path;
  // Compared as a vector, so the order of the keys counts as well as their spelling.
  std::vector<std::string> keys;
  AuthKind auth;
  // True only for publicModels, which is also the one GET in the table with a payload key; the
  // other GETs have empty key lists.
  bool query;
};

const std::vector<Expected> kTable = {
    {"login", Method::Post, "/client/account/login", {"email", "password"}, AuthKind::None, false},
    {"sendCode", Method::Post, "/client/account/login/email-verification-code", {"loginChallengeToken"}, AuthKind::None, false},
    {"verifyCode", Method::Post, "/client/account/login/verify-email-code", {"loginChallengeToken", "verificationCode"}, AuthKind::None, false},
    {"logout", Method::Post, "/client/account/logout", {}, AuthKind::SessionRequired, false},
    {"profile", Method::Get, "/client/dashboard/profile", {}, AuthKind::SessionRequired, false},
    {"balance", Method::Get, "/client/dashboard/balance-summary", {}, AuthKind::SessionRequired, false},
    {"wallet", Method::Post, "/client/wallet/overview", {"scene"}, AuthKind::SessionRequired, false},
    {"keys", Method::Post, "/client/apikeys/page", {"pageNo", "pageSize", "status"}, AuthKind::SessionRequired, false},
    {"createKey", Method::Post, "/client/apikeys/create", {"keyName"}, AuthKind::SessionRequired, false},
    {"deleteKey", Method::Post, "/client/apikeys/delete", {"apiKeyId"}, AuthKind::SessionRequired, false},
    {"keyGroups", Method::Post, "/client/apikeys/model-groups/detail", {"apiKeyId"}, AuthKind::SessionRequired, false},
    {"updateKeyStatus", Method::Post, "/client/apikeys/status/update", {"apiKeyId", "status"}, AuthKind::SessionRequired, false},
    {"usageTrend", Method::Get, "/client/usage/trend", {}, AuthKind::SessionRequired, false},
    {"usageSummary", Method::Post, "/client/usage/summary", {"startDate", "endDate"}, AuthKind::SessionRequired, false},
    {"modelUsage", Method::Post, "/client/usage/model-usage/page", {"startDate", "endDate", "pageNo", "pageSize"}, AuthKind::SessionRequired, false},
    {"consumption", Method::Post, "/client/usage/consumption-records/page",
     {"startDate", "endDate", "pageNo", "pageSize", "requestId", "apiKeyName", "modelCode", "status"}, AuthKind::SessionRequired, false},
    {"recordDetails", Method::Post, "/client/usage/consumption-records/details", {"requestId"}, AuthKind::SessionRequired, false},
    {"codexModels", Method::Get, "/client/models/codex", {}, AuthKind::None, false},
    {"publicModels", Method::Get, "/client/models", {"modelName"}, AuthKind::OptionalSession, true},
    {"models", Method::Get, "/v1/models", {}, AuthKind::ModelApiKey, false},
    {"keyBalance", Method::Get, "/v1/user/balance", {}, AuthKind::ModelApiKey, false},
    {"ticketConfig", Method::Get, "/client/support/tickets/config", {}, AuthKind::SessionRequired, false},
    {"ticketCaptcha", Method::Get, "/client/support/tickets/captcha", {}, AuthKind::SessionRequired, false},
    {"ticketPage", Method::Post, "/client/support/tickets/page", {"status", "category", "pageNo", "pageSize"}, AuthKind::SessionRequired, false},
    {"ticketDetail", Method::Post, "/client/support/tickets/detail", {"ticketNo"}, AuthKind::SessionRequired, false},
    {"ticketCreate", Method::Post, "/client/support/tickets/create",
     {"captchaId", "captchaCode", "category", "title", "description", "contactEmail", "contactName"}, AuthKind::SessionRequired, false},
    {"ticketReply", Method::Post, "/client/support/tickets/messages/create", {"ticketNo", "contentMarkdown", "captchaId", "captchaCode"},
     AuthKind::SessionRequired, false},
};

TEST(Routes, EveryOperationTravelsAsTheTableSays) {
  // ASSERT stops the test here if the copy itself has the wrong length, before the per-row checks.
  // A new operation needs a row in kTable and the three 27s in this test raised.
  ASSERT_EQ(kTable.size(), 27u);
  EXPECT_EQ(gateway::all_routes().size(), 27u);
  std::set<std::string> seen;
  for (const Expected& e : kTable) {
    SCOPED_TRACE(e.name);
    auto r = gateway::route(e.name);
    ASSERT_TRUE(r.has_value());
    // The first star unwraps the result, the second follows what it holds to the route. The ASSERT
    // above must come first, because a failed lookup has nothing to unwrap.
    const gateway::Route& route = **r;
    EXPECT_EQ(route.name, e.name);
    EXPECT_EQ(route.method, e.method);
    EXPECT_EQ(route.path, e.path);
    // Copied into strings so that both sides have the same type for the comparison and gtest can
    // print the differing keys.
    std::vector<std::string> keys(route.payload_keys.begin(), route.payload_keys.end());
    EXPECT_EQ(keys, e.keys);
    EXPECT_EQ(route.auth, e.auth);
    EXPECT_EQ(route.query, e.query);
    seen.insert(e.name);
  }
  // Catches a row pasted twice into kTable: 27 rows with one name repeated would give 26 here, and
  // the operation it displaced would otherwise go untested.
  EXPECT_EQ(seen.size(), 27u);
}

TEST(Routes, UnknownNamesAreRefusedExactly) {
  // Lookup neither folds case nor trims nor converts naming styles: "Login", "login " and
  // "ticket_page" all miss, although login and ticketPage exist. The empty name is an ordinary
  // miss too.
  for (const std::string name : {"", "Login", "LOGIN", " login", "login ", "keys\n", "ticket_page", "verify-code"}) {
    SCOPED_TRACE(name);
    auto r = gateway::route(name);
    ASSERT_FALSE(r.has_value());
    // The message is the same for each refused name and does not repeat the name asked for.
    EXPECT_EQ(r.error(), R"({"code":"unsupported_operation","message":"Unsupported Zeptu operation","status":null})");
  }
}

TEST(Routes, SessionRoutesAreTheSessionRequiredOnesExceptLogout) {
  // 20 rows of kTable are SessionRequired; without logout 19 remain, and those are listed here.
  // The optional-session, API-key and unauthenticated operations must not appear.
  const std::set<std::string> expected = {"keys", "wallet", "profile", "balance", "createKey", "deleteKey", "keyGroups",
                                          "usageTrend", "modelUsage", "ticketPage", "consumption", "ticketReply",
                                          "usageSummary", "ticketDetail", "ticketConfig", "ticketCreate",
                                          "recordDetails", "ticketCaptcha", "updateKeyStatus"};
  // A set, so the order in which the gateway lists its routes does not matter to the comparison.
  std::set<std::string> actual;
  for (const auto& r : gateway::all_routes())
    if (gateway::is_session_route(r.name, r.auth)) actual.insert(std::string(r.name));
  EXPECT_EQ(actual, expected);
}

}  // namespace
