/*
 * Decides whether an operation's data has the fields and value kinds its callers read.
 * validate_data passes the operation name to check, which picks one rule; the rules are built from
 * small predicates that look up one key and test its value, and from row checks that paged and
 * every apply to list items. A lookup that finds nothing gives false, and the first failure ends
 * the test. There is no shared state, and keys that no rule names are ignored.
 */
#include "gateway/contracts.hpp"

#include <initializer_list>

#include "gateway/error.hpp"
#include "gateway/kinds.hpp"
#include "gateway/payload.hpp"

namespace gateway {
namespace {

using common::Json;

const Json* at(const Json& object, std::string_view key) { return common::member(object, key); }

bool texts(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (!nonempty(object, key)) return false;
  return true;
}

// Unlike texts, this accepts an empty string: the key must be there and hold a string, but an
// empty description or message body is valid.
bool text(const Json& object, std::string_view key) {
  const Json* v = at(object, key);
  return v && v->is_string();
}

bool count(const Json& object, std::string_view key) {
  const Json* v = at(object, key);
  return v && unsigned_integer(*v).has_value();
}

// The lookup is tested before the value is read, and zero is refused: a lifetime of 0 seconds
// fails here but would pass count.
bool positive_count(const Json& object, std::string_view key) {
  const Json* v = at(object, key);
  if (!v) return false;
  auto n = unsigned_integer(*v);
  return n && *n != 0;
}

bool category_code(const Json& object, std::string_view key) {
  const Json* v = at(object, key);
  if (!v) return false;
  auto n = unsigned_integer(*v);
  return n && *n >= 1 && *n <= 6;
}

bool amounts(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (!amount(object, key)) return false;
  return true;
}

bool array(const Json& object, std::string_view key) {
  const Json* v = at(object, key);
  return v && v->is_array();
}

// The string test has to come before get_ref, which throws on a value of another type. The
// comparison is exact, so "Active" does not match "active".
bool one_of(const Json& object, std::string_view key, std::initializer_list<std::string_view> allowed) {
  const Json* v = at(object, key);
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  for (auto a : allowed)
    if (s == a) return true;
  return false;
}

bool equals(const Json& object, std::string_view key, std::string_view expected) {
  return one_of(object, key, {expected});
}

// An empty array passes, as no row fails. The array test matters because iterating a JSON object
// would visit its values and could accept a map of valid rows as a list.
bool every(const Json& list, RowCheck row) {
  if (!list.is_array()) return false;
  for (const Json& item : list)
    if (!row(item)) return false;
  return true;
}

bool every_in(const Json& object, std::string_view key, RowCheck row) {
  const Json* v = at(object, key);
  return v && every(*v, row);
}

// The value may be of whatever kind the given check accepts, not just an object: ticket_item uses
// this with ticket_status, which wants a string.
bool object_with(const Json& object, std::string_view key, RowCheck check) {
  const Json* v = at(object, key);
  return v && check(*v);
}

bool ticket_message(const Json& m) {
  return texts(m, {"messageId", "createdAt"}) && one_of(m, "senderType", {"system", "admin", "user"}) &&
         text(m, "contentMarkdown");
}

bool ticket_detail(const Json& d) {
  return object_with(d, "ticket", ticket_item) && text(d, "description") && array(d, "attachments") &&
         every_in(d, "messages", ticket_message);
}

bool catalogue_model(const Json& m) { return texts(m, {"modelId", "modelCode", "modelName"}); }

bool usage_trend_point(const Json& p) {
  return nonempty(p, "date") && count(p, "tokens") && amount(p, "costAmount") && count(p, "requestCount") &&
         array(p, "models");
}

bool category_entry(const Json& c) { return category_code(c, "code") && nonempty(c, "labelEn"); }

bool login_challenge(const Json& c) {
  return texts(c, {"loginChallengeToken", "email"}) && positive_count(c, "expiresInSeconds");
}

bool model_item(const Json& item) { return nonempty(item, "id"); }

bool captcha_image(const Json& object) {
  const Json* v = at(object, "imageBase64");
  if (!v || !v->is_string()) return false;
  constexpr std::string_view prefix = "data:image/png;base64,";
  const auto& s = v->get_ref<const std::string&>();
  // Something must follow the 22-character prefix: the prefix alone fails, one character more
  // passes. The Base64 part itself is not decoded here.
  return s.size() > prefix.size() && s.starts_with(prefix);
}

bool verified_session(const Json& s) { return nonempty(s, "token") && object_with(s, "user", profile); }

// Operation names are matched exactly and one that has no branch falls through to false, so a new
// operation needs a rule here before its data can be accepted.
bool check(std::string_view op, const Json& d) {
  if (op == "keys") return paged(d, api_key);
  if (op == "login") return equals(d, "status", "email_verification_required") && object_with(d, "challenge", login_challenge);
  // Logout carries no data, so null is the one accepted value; an empty object fails.
  if (op == "logout") return d.is_null();
  // This is the shape normalize_models builds. Its {"error": true} marker has no "object" key and
  // fails here.
  if (op == "models") return equals(d, "object", "list") && every_in(d, "data", model_item);
  if (op == "wallet")
    return one_of(d, "scene", {"pool", "platform"}) &&
           amounts(d, {"availableAmount", "totalBalance", "paidAmount", "generalFreeAmount", "poolFreeAmount"});
  if (op == "profile") return profile(d);
  if (op == "balance")
    return amounts(d, {"totalBalance", "availableBalanceAmount", "todayCostAmount", "monthCostAmount", "usagePercent"});
  if (op == "sendCode")
    return nonempty(d, "email") && equals(d, "scene", "login") && positive_count(d, "expiresInSeconds") &&
           count(d, "resendAfterSeconds");
  if (op == "createKey") return object_with(d, "apiKey", api_key) && nonempty(d, "plainApiKey");
  // Either boolean passes: false has the right shape too, and its meaning is left to the caller.
  if (op == "deleteKey") return d.is_boolean();
  if (op == "keyGroups") return count(d, "modelGroupRevision") && array(d, "brands");
  if (op == "verifyCode") return equals(d, "status", "authenticated") && object_with(d, "session", verified_session);
  if (op == "usageTrend") return every(d, usage_trend_point);
  if (op == "modelUsage") return paged(d, model_usage);
  if (op == "keyBalance") return amount(d, "balance") && nonempty(d, "currency");
  if (op == "ticketPage") return paged(d, ticket_item);
  if (op == "codexModels" || op == "publicModels") return every(d, catalogue_model);
  if (op == "consumption") return paged(d, consumption_record);
  if (op == "ticketReply" || op == "ticketDetail" || op == "ticketCreate") return ticket_detail(d);
  if (op == "usageSummary") return count(d, "requestCount") && count(d, "usedTokens") && amount(d, "successRate");
  if (op == "ticketConfig") return every_in(d, "categories", category_entry);
  if (op == "recordDetails")
    return one_of(d, "billingDetailStatus", {"AVAILABLE", "NOT_CHARGED", "LEGACY_SUMMARY", "MISSING_ABNORMAL"}) &&
           array(d, "items");
  if (op == "ticketCaptcha") return nonempty(d, "captchaId") && captcha_image(d);
  if (op == "updateKeyStatus") return api_key(d);
  return false;
}

}  // namespace

// The counts are checked one by one and not against the rows, so a page with total 40 and no
// records is valid.
bool paged(const Json& data, RowCheck row) {
  return count(data, "pageNo") && count(data, "pageSize") && count(data, "total") && every_in(data, "records", row);
}

bool api_key(const Json& row) {
  return texts(row, {"apiKeyId", "keyName", "keyPrefix"}) && one_of(row, "status", {"active", "disabled"});
}

bool model_usage(const Json& row) {
  return nonempty(row, "modelCode") && count(row, "requestCount") && count(row, "usedTokens") &&
         amounts(row, {"costAmount", "successRate"});
}

bool ticket_item(const Json& item) {
  return texts(item, {"ticketNo", "title"}) && category_code(item, "category") &&
         object_with(item, "status", ticket_status) && texts(item, {"createdAt", "lastMessageAt"});
}

bool consumption_record(const Json& row) {
  return texts(row, {"recordId", "requestId", "modelCode"}) && count(row, "tokenCount") && amount(row, "costAmount") &&
         texts(row, {"status", "occurredAt"});
}

bool profile(const Json& object) { return texts(object, {"userId", "email"}); }

bool ticket_status(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return s == "open" || s == "processing" || s == "replied" || s == "closed";
}

bool amount(const Json& object, std::string_view key) {
  const Json* v = at(object, key);
  return v && amount_value(*v);
}

// The error text does not tell which field failed, so a caller sees the same message for a missing
// key and a wrong type.
common::Result<void> validate_data(std::string_view operation, const Json& data) {
  if (check(operation, data)) return {};
  return common::fail(error("contract_error", "Unexpected Zeptu response fields"));
}

}  // namespace gateway
