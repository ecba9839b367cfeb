/*
 * Checks an operation's payload before anything is sent, then reduces it to the entries its route
 * allows. validate runs the operation's own field rules first and the shared pagination and scene
 * rules second, and the first broken rule decides the error. The functions hold no state and leave
 * the payload as it was. Whether null counts as absent depends on the lookup used: given skips it,
 * while present passes it on to the check.
 */
#include "gateway/payload.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/unicode.hpp"
#include "gateway/contracts.hpp"
#include "gateway/error.hpp"
#include "gateway/kinds.hpp"

namespace gateway {
namespace {

using common::Json;

std::unexpected<std::string> bad(std::string_view message) { return common::fail(error("400", message)); }

const Json* present(const Json& payload, std::string_view key) { return common::member(payload, key); }

// Folds null into absent, so an optional entry sent as null skips its check. clean_payload uses
// the same test, so such an entry is not forwarded either.
const Json* given(const Json& payload, std::string_view key) {
  const Json* v = present(payload, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// Accepts the integers 1 to 6. 0, 7, 2.0 and "2" are refused.
bool ticket_category(const Json& v) {
  auto n = unsigned_integer(v);
  return n && *n >= 1 && *n <= 6;
}

// True for an empty text, so callers first require non-blank text or an exact length.
bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Looser than common_rules: a null filter or page is skipped, and a page number only has to be a
// signed 64-bit whole number, so 0 passes here.
common::Result<void> ticket_page_rules(const Json& payload) {
  if (const Json* v = given(payload, "status"); v && !ticket_status(*v)) return bad("Invalid ticket status");
  if (const Json* v = given(payload, "category"); v && !ticket_category(*v)) return bad("Invalid ticket category");
  for (std::string_view key : {"pageNo", "pageSize"})
    if (const Json* v = given(payload, key); v && !whole_number(*v)) return bad("Invalid pagination");
  return {};
}

common::Result<void> common_rules(std::string_view operation, const Json& payload) {
  // Uses present, not given: a pageNo of null reaches unsigned_integer, yields no number and is
  // refused.
  if (const Json* v = present(payload, "pageNo")) {
    auto n = unsigned_integer(*v);
    if (!n || *n == 0) return bad("Invalid pagination");
  }
  if (const Json* v = present(payload, "pageSize")) {
    auto n = unsigned_integer(*v);
    // Both ends are included: 1 and 100 pass, 0 and 101 do not.
    if (!n || *n < 1 || *n > 100) return bad("Invalid pagination");
  }
  if (operation == "wallet") {
    const Json* v = present(payload, "scene");
    if (v && v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      if (s != "pool" && s != "platform") return bad("Invalid wallet scene");
    }
  }
  return {};
}

common::Result<void> own_rules(std::string_view op, const Json& p) {
  if (op == "login") {
    ZEPTU_TRY(string_field(p, "email"));
    ZEPTU_TRY(string_field(p, "password"));
  } else if (op == "sendCode") {
    ZEPTU_TRY(string_field(p, "loginChallengeToken"));
  } else if (op == "verifyCode") {
    ZEPTU_TRY(string_field(p, "loginChallengeToken"));
    ZEPTU_ASSIGN_OR_RETURN(const std::string code, string_field(p, "verificationCode"));
    // size counts bytes, but together with the digits test it means exactly six characters:
    // "012345" passes, and "12345 " fails on the space.
    if (code.size() != 6 || !all_ascii_digits(code)) return bad("Verification code must contain six digits");
  } else if (op == "createKey") {
    ZEPTU_TRY(string_field(p, "keyName"));
  } else if (op == "deleteKey" || op == "keyGroups") {
    ZEPTU_TRY(string_field(p, "apiKeyId"));
  } else if (op == "updateKeyStatus") {
    ZEPTU_TRY(string_field(p, "apiKeyId"));
    const Json* s = present(p, "status");
    // The comparison is exact, so "Active" is refused. This case answers with its own error code
    // instead of "400".
    if (!s || !s->is_string() || (*s != "active" && *s != "disabled"))
      return common::fail(error("API_KEY_004", "Invalid API Key status"));
  } else if (op == "recordDetails") {
    ZEPTU_TRY(string_field(p, "requestId"));
  } else if (op == "ticketDetail") {
    ZEPTU_TRY(string_field(p, "ticketNo"));
  } else if (op == "ticketReply") {
    ZEPTU_TRY(string_field(p, "ticketNo"));
    ZEPTU_TRY(require_ticket_text(p, "contentMarkdown", 5000));
    // The captcha is optional for a reply, but giving either half makes both required.
    if (given(p, "captchaId") || given(p, "captchaCode")) ZEPTU_TRY(validate_ticket_captcha(p));
  } else if (op == "ticketCreate") {
    const Json* category = present(p, "category");
    // Tested with present, so a null category is refused like a missing one.
    if (!category || !ticket_category(*category)) return bad("Choose a ticket category");
    ZEPTU_TRY(require_ticket_text(p, "title", 160));
    ZEPTU_TRY(require_ticket_text(p, "description", 5000));
    ZEPTU_TRY(validate_ticket_captcha(p));
    for (std::string_view key : {"contactEmail", "contactName"})
      if (const Json* v = given(p, key); v && !v->is_string()) return bad(fmt::format("Invalid {}", key));
  }
  return {};
}

}  // namespace

// The text is returned as written: blanks around it are kept, since the test only asks for one
// character that is not blank.
common::Result<std::string> string_field(const Json& payload, std::string_view key) {
  const Json* v = present(payload, key);
  if (!v || !non_blank_text(*v)) return bad(fmt::format("Missing field: {}", key));
  return v->get<std::string>();
}

common::Result<std::string> require_ticket_text(const Json& payload, std::string_view key, std::size_t limit) {
  auto text = string_field(payload, key);
  if (!text) return text;
  // Characters outside the Basic Multilingual Plane count as two units, so a title limit of 160
  // holds 80 such emoji. The limit itself is still allowed.
  if (common::utf16_length(*text) > limit) return bad(fmt::format("{} must be at most {} characters", key, limit));
  return text;
}

common::Result<void> validate_ticket_captcha(const Json& payload) {
  ZEPTU_TRY(string_field(payload, "captchaId"));
  ZEPTU_ASSIGN_OR_RETURN(const std::string code, string_field(payload, "captchaCode"));
  if (!all_ascii_digits(code)) return bad("Enter the digits shown in the image");
  return {};
}

bool nonempty(const Json& object, std::string_view key) {
  const Json* v = common::member(object, key);
  return v != nullptr && non_blank_text(*v);
}

common::Result<void> validate(std::string_view operation, const Json& payload) {
  // Runs before the pagination rules, so a payload with a missing field and a bad page reports the
  // missing field.
  ZEPTU_TRY(own_rules(operation, payload));
  if (operation == "ticketPage") return ticket_page_rules(payload);
  return common_rules(operation, payload);
}

// Works as an allow list: an entry whose key is not listed is dropped silently. With no listed
// keys, or none given, the result is an empty object, never null.
Json clean_payload(const Json& payload, std::span<const std::string_view> keys) {
  Json out = Json::object();
  for (std::string_view key : keys)
    if (const Json* v = given(payload, key)) out[std::string(key)] = *v;
  return out;
}

std::vector<std::pair<std::string, std::string>> query_pairs(const Json& forwarded) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // A payload that is not an object gives no pairs, and the caller then adds no "?" to the URL.
  if (!forwarded.is_object()) return pairs;
  for (const auto& [key, value] : forwarded.items())
    if (value.is_string()) pairs.emplace_back(key, value.get<std::string>());
  return pairs;
}

}  // namespace gateway
