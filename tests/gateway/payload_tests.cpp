/*
 * Checks which payloads an operation accepts, and what is left of a payload once it is cleaned or
 * turned into query pairs. The validation tests are tables handed to run, which calls
 * gateway::validate and compares either success or the exact error text. The expected texts also
 * fix the order of the checks, because a payload with several faults must report one particular
 * fault. The last tests use the route table, both to find operations that need fields and to get
 * the keys that cleaning keeps.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "gateway/error.hpp"
#include "gateway/payload.hpp"
#include "gateway/routes.hpp"

namespace {

using common::Json;

// times counts units, not bytes or characters of the result. Zero or a negative count gives an
// empty string.
std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Covers the refusals with code 400. An invalid key status has its own code and is built
// separately.
std::string bad(const std::string& message) { return gateway::error("400", message); }

// The payload is a Json value rather than text, so that a case can also hold strings assembled in
// code, such as long repeats.
struct Case {
  std::string operation;
  Json payload;
  std::string expected;  // empty: passes
};

// Has to return void, because the ASSERT macros leave the function with a plain return. If a
// payload is accepted that should be refused, the remaining cases of that call are not run.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.payload.dump());
    auto result = gateway::validate(c.operation, c.payload);
    if (c.expected.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

// Numbers keep their written form: 1.0 and 1e2 arrive as floating-point values, which the integer
// rules below depend on. The text must be valid JSON, since the result is dereferenced directly.
Json parse(const std::string& text) { return *common::parse_json(text); }

// A required field must be text with at least one character that is not whitespace; null and
// numbers count as missing. Fields are reported in a fixed order, email before password and the
// token before the code. A payload that is not an object behaves like one without fields.
TEST(PayloadChecks, SignInRules) {
  // These and U+2028 are whitespace outside ASCII. A password made only of them is blank, so a
  // check for ASCII spaces alone would let it through.
  const std::string nbsp = "\u00a0", ideographic = "\u3000";
  // The verification code is exactly six ASCII digits and is not trimmed: " 123456" fails, and so
  // do six full-width digits. As a number, 123456 is reported as missing instead. Surrounding
  // spaces in the challenge token are accepted. The pagination rule applies to login too, although
  // login has no pages.
  run({
      {"login", parse(R"({"email":"a@b.c","password":"pw"})"), ""},
      {"login", parse(R"({"email":"a@b.c","password":"   "})"), bad("Missing field: password")},
      {"login", Json{{"email", "a@b.c"}, {"password", nbsp + ideographic + "\u2028"}}, bad("Missing field: password")},
      {"login", parse(R"({"email":"a@b.c","password":5})"), bad("Missing field: password")},
      {"login", parse(R"({"email":null,"password":"pw"})"), bad("Missing field: email")},
      {"login", parse(R"(["email","password"])"), bad("Missing field: email")},
      {"login", parse(R"("text")"), bad("Missing field: email")},
      {"login", Json(nullptr), bad("Missing field: email")},
      {"login", parse(R"({"email":"a@b.c","password":"pw","pageNo":0})"), bad("Invalid pagination")},
      {"sendCode", parse(R"({})"), bad("Missing field: loginChallengeToken")},
      {"sendCode", parse(R"({"loginChallengeToken":" t "})"), ""},
      {"verifyCode", parse(R"({"loginChallengeToken":"t","verificationCode":"123456"})"), ""},
      {"verifyCode", parse(R"({"loginChallengeToken":"t"})"), bad("Missing field: verificationCode")},
      {"verifyCode", parse(R"({"verificationCode":"123456"})"), bad("Missing field: loginChallengeToken")},
      {"verifyCode", parse(R"({"loginChallengeToken":"t","verificationCode":" 123456"})"), bad("Verification code must contain six digits")},
      {"verifyCode", parse(R"({"loginChallengeToken":"t","verificationCode":"12345a"})"), bad("Verification code must contain six digits")},
      {"verifyCode", parse(R"({"loginChallengeToken":"t","verificationCode":"12345"})"), bad("Verification code must contain six digits")},
      {"verifyCode", parse(R"({"loginChallengeToken":"t","verificationCode":"1234567"})"), bad("Verification code must contain six digits")},
      {"verifyCode", Json{{"loginChallengeToken", "t"}, {"verificationCode", "\uff11\uff12\uff13\uff14\uff15\uff16"}},
       bad("Verification code must contain six digits")},
      {"verifyCode", parse(R"({"loginChallengeToken":"t","verificationCode":123456})"), bad("Missing field: verificationCode")},
  });
}

// The key id is checked before the status, so a payload with only a valid status reports the
// missing apiKeyId. An absent status, a number and a wrong letter case all give the same status
// error.
TEST(PayloadChecks, KeyRules) {
  const std::string status = gateway::error("API_KEY_004", "Invalid API Key status");
  run({
      {"createKey", parse(R"({"keyName":"k"})"), ""},
      {"createKey", parse(R"({"keyName":""})"), bad("Missing field: keyName")},
      {"deleteKey", parse(R"({"apiKeyId":"id"})"), ""},
      {"deleteKey", parse(R"({})"), bad("Missing field: apiKeyId")},
      {"keyGroups", parse(R"({"apiKeyId":7})"), bad("Missing field: apiKeyId")},
      {"updateKeyStatus", parse(R"({"apiKeyId":"id","status":"active"})"), ""},
      {"updateKeyStatus", parse(R"({"apiKeyId":"id","status":"disabled"})"), ""},
      {"updateKeyStatus", parse(R"({"apiKeyId":"id","status":"Active"})"), status},
      {"updateKeyStatus", parse(R"({"apiKeyId":"id","status":"deleted"})"), status},
      {"updateKeyStatus", parse(R"({"apiKeyId":"id"})"), status},
      {"updateKeyStatus", parse(R"({"apiKeyId":"id","status":1})"), status},
      {"updateKeyStatus", parse(R"({"status":"active"})"), bad("Missing field: apiKeyId")},
      {"recordDetails", parse(R"({"requestId":"\t"})"), bad("Missing field: requestId")},
      {"ticketDetail", parse(R"({"ticketNo":"T1"})"), ""},
      {"ticketDetail", parse(R"({"ticketNo":null})"), bad("Missing field: ticketNo")},
  });
}

// pageNo starts at 1 and accepts even 18446744073709551615, the largest unsigned 64-bit value;
// pageSize runs from 1 to 100. Both must be written as integers, so 1.0 and 1E1 fail despite their
// whole values. An absent field passes, but null does not.
TEST(PayloadChecks, PaginationAndWalletScene) {
  // The scene is checked only for wallet and only when it is text: "" and "POOL" fail, while 7 and
  // null pass. The same field with an unknown value does not trouble balance.
  run({
      {"keys", parse(R"({"pageNo":1,"pageSize":100})"), ""},
      {"keys", parse(R"({"pageSize":1})"), ""},
      {"keys", parse(R"({"pageNo":18446744073709551615})"), ""},
      {"keys", parse(R"({"pageSize":101})"), bad("Invalid pagination")},
      {"keys", parse(R"({"pageSize":0})"), bad("Invalid pagination")},
      {"keys", parse(R"({"pageNo":0})"), bad("Invalid pagination")},
      {"keys", parse(R"({"pageNo":null})"), bad("Invalid pagination")},
      {"keys", parse(R"({"pageNo":-1})"), bad("Invalid pagination")},
      {"keys", parse(R"({"pageNo":1.0})"), bad("Invalid pagination")},
      {"keys", parse(R"({"pageNo":1e2})"), bad("Invalid pagination")},
      {"keys", parse(R"({"pageNo":"1"})"), bad("Invalid pagination")},
      {"keys", parse(R"({"pageSize":1E1})"), bad("Invalid pagination")},
      {"modelUsage", parse(R"({"pageNo":2,"pageSize":50})"), ""},
      {"wallet", parse(R"({"scene":"pool"})"), ""},
      {"wallet", parse(R"({"scene":"platform"})"), ""},
      {"wallet", parse(R"({"scene":"POOL"})"), bad("Invalid wallet scene")},
      {"wallet", parse(R"({"scene":""})"), bad("Invalid wallet scene")},
      {"wallet", parse(R"({"scene":7})"), ""},
      {"wallet", parse(R"({"scene":null})"), ""},
      {"wallet", parse(R"({})"), ""},
      {"balance", parse(R"({"scene":"nowhere"})"), ""},
  });
}

// Lengths are counted in UTF-16 units. The CJK character takes one, so 160 of them just fit; the
// emoji takes two, so 80 make 160 and pass, while 81 make 162 and fail. In the reply, 2501 emoji
// make 5002 units, over the limit of 5000.
TEST(PayloadChecks, TicketRules) {
  const std::string cjk160 = repeat("\u5de5", 160);
  const std::string emoji81 = repeat("\U0001F600", 81);
  const std::string emoji80 = repeat("\U0001F600", 80);
  // This payload is valid as it stands. Cases derived from it change one field, so the expected
  // error can only come from that change.
  Json create = parse(R"({"category":2,"title":"t","description":"d","captchaId":"c","captchaCode":"0123"})");
  // Works on a copy, so the cases do not affect each other. Passing nullptr keeps the key with a
  // null value, which is a different case from removing it.
  auto with = [&](const char* key, Json value) {
    Json p = create;
    p[key] = std::move(value);
    return p;
  };
  auto without = [&](const char* key) {
    Json p = create;
    p.erase(key);
    return p;
  };
  // Category is checked first, so an empty payload reports it; it must be an integer from 1 to 6,
  // and 3.0 is refused. Trailing spaces count towards the length: 4999 characters plus a space
  // fit, 5000 plus a space do not. Captcha digits may be as few as one. In a reply the two captcha
  // fields come as a pair: both absent or null passes, one alone reports the other.
  run({
      {"ticketCreate", create, ""},
      {"ticketCreate", parse(R"({})"), bad("Choose a ticket category")},
      {"ticketCreate", without("category"), bad("Choose a ticket category")},
      {"ticketCreate", with("category", nullptr), bad("Choose a ticket category")},
      {"ticketCreate", with("category", parse("3.0")), bad("Choose a ticket category")},
      {"ticketCreate", with("category", 0), bad("Choose a ticket category")},
      {"ticketCreate", with("category", 7), bad("Choose a ticket category")},
      {"ticketCreate", with("category", "3"), bad("Choose a ticket category")},
      {"ticketCreate", with("category", 6), ""},
      {"ticketCreate", with("title", cjk160), ""},
      {"ticketCreate", with("title", cjk160 + "x"), bad("title must be at most 160 characters")},
      {"ticketCreate", with("title", emoji80), ""},
      {"ticketCreate", with("title", emoji81), bad("title must be at most 160 characters")},
      {"ticketCreate", with("title", " "), bad("Missing field: title")},
      {"ticketCreate", with("description", repeat("d", 5000)), ""},
      {"ticketCreate", with("description", repeat("d", 4999) + " "), ""},
      {"ticketCreate", with("description", repeat("d", 5000) + " "), bad("description must be at most 5000 characters")},
      {"ticketCreate", without("captchaId"), bad("Missing field: captchaId")},
      {"ticketCreate", without("captchaCode"), bad("Missing field: captchaCode")},
      {"ticketCreate", with("captchaCode", "12a4"), bad("Enter the digits shown in the image")},
      {"ticketCreate", with("captchaCode", " 1234"), bad("Enter the digits shown in the image")},
      {"ticketCreate", with("captchaCode", "1"), ""},
      {"ticketCreate", with("contactEmail", nullptr), ""},
      {"ticketCreate", with("contactEmail", ""), ""},
      {"ticketCreate", with("contactEmail", 5), bad("Invalid contactEmail")},
      {"ticketCreate", with("contactName", false), bad("Invalid contactName")},
      {"ticketCreate", with("pageSize", 0), bad("Invalid pagination")},
      {"ticketReply", parse(R"({"ticketNo":"T","contentMarkdown":"hi"})"), ""},
      {"ticketReply", parse(R"({"ticketNo":"T","contentMarkdown":"hi","captchaCode":"12"})"), bad("Missing field: captchaId")},
      {"ticketReply", parse(R"({"ticketNo":"T","contentMarkdown":"hi","captchaId":"c"})"), bad("Missing field: captchaCode")},
      {"ticketReply", parse(R"({"ticketNo":"T","contentMarkdown":"hi","captchaId":null,"captchaCode":null})"), ""},
      {"ticketReply", parse(R"({"ticketNo":"T","contentMarkdown":"hi","captchaId":"c","captchaCode":"x"})"),
       bad("Enter the digits shown in the image")},
      {"ticketReply", Json{{"ticketNo", "T"}, {"contentMarkdown", repeat("\U0001F600", 2501)}},
       bad("contentMarkdown must be at most 5000 characters")},
      {"ticketReply", parse(R"({"contentMarkdown":"hi"})"), bad("Missing field: ticketNo")},
  });
}

// Unlike the common rule, this one accepts 0, negative numbers and large sizes, and treats null as
// absent. A page value must still be an integer that fits in signed 64 bits: 9223372036854775807
// passes and the next number fails. Status is checked before category, so a payload with both
// wrong reports the status.
TEST(PayloadChecks, TicketPageHasItsOwnPageRules) {
  run({
      {"ticketPage", parse(R"({})"), ""},
      {"ticketPage", parse(R"({"pageNo":0,"pageSize":1000})"), ""},
      {"ticketPage", parse(R"({"pageNo":-1})"), ""},
      {"ticketPage", parse(R"({"pageNo":null,"status":null,"category":null})"), ""},
      {"ticketPage", parse(R"({"pageNo":1.5})"), bad("Invalid pagination")},
      {"ticketPage", parse(R"({"pageNo":"1"})"), bad("Invalid pagination")},
      {"ticketPage", parse(R"({"pageSize":9223372036854775808})"), bad("Invalid pagination")},
      {"ticketPage", parse(R"({"pageSize":9223372036854775807})"), ""},
      {"ticketPage", parse(R"({"status":"replied","category":6})"), ""},
      {"ticketPage", parse(R"({"status":"Open"})"), bad("Invalid ticket status")},
      {"ticketPage", parse(R"({"status":1})"), bad("Invalid ticket status")},
      {"ticketPage", parse(R"({"category":0})"), bad("Invalid ticket category")},
      {"ticketPage", parse(R"({"category":2.0})"), bad("Invalid ticket category")},
      {"ticketPage", parse(R"({"status":"bad","category":0})"), bad("Invalid ticket status")},
  });
}

// Walks the whole route table, so a new route is covered at once. If it has required fields, its
// name must be added to the set below.
TEST(PayloadChecks, OperationsWithoutOwnRulesOnlyGetTheCommonOnes) {
  for (const auto& r : gateway::all_routes()) {
    SCOPED_TRACE(std::string(r.name));
    auto empty = gateway::validate(r.name, Json::object());
    const std::set<std::string_view> needs_fields = {"login", "sendCode", "verifyCode", "createKey", "deleteKey",
                                                     "keyGroups", "updateKeyStatus", "recordDetails", "ticketDetail",
                                                     "ticketReply", "ticketCreate"};
    // Tests both directions: a listed route must refuse an empty object, and an unlisted one must
    // accept it.
    EXPECT_EQ(empty.has_value(), !needs_fields.contains(r.name));
  }
}

// Null values are dropped only at the top level; the null inside title's array survives. Keys the
// route does not list disappear, a route without keys gives an empty object, and so does a payload
// that is not an object.
TEST(CleanPayload, KeepsOnlyGivenRouteKeys) {
  // The first dereference opens the lookup result and the arrow then reaches the route, so the
  // name must be one that exists in the table.
  auto keys = (*gateway::route("keys"))->payload_keys;
  Json out = gateway::clean_payload(parse(R"({"pageNo":1,"pageSize":null,"other":"x"})"), keys);
  EXPECT_EQ(out.dump(), R"({"pageNo":1})");
  auto ticket = (*gateway::route("ticketCreate"))->payload_keys;
  Json nested = gateway::clean_payload(parse(R"({"title":{"a":[1,null]},"captchaId":"c","extra":1})"), ticket);
  EXPECT_EQ(nested.dump(), R"({"captchaId":"c","title":{"a":[1,null]}})");
  auto none = (*gateway::route("logout"))->payload_keys;
  EXPECT_EQ(gateway::clean_payload(parse(R"({"pageNo":1})"), none).dump(), "{}");
  EXPECT_EQ(gateway::clean_payload(parse(R"([1,2])"), keys).dump(), "{}");
}

// Numbers and booleans are left out rather than turned into text. The pairs come back sorted by
// key, so b before a in the payload still gives a first, and values stay unencoded: the space,
// slash and ü are unchanged.
TEST(QueryPairs, TakeOnlyStringEntries) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(gateway::query_pairs(parse(R"({"modelName":"gpt 5/ü"})")), (Pairs{{"modelName", "gpt 5/ü"}}));
  EXPECT_EQ(gateway::query_pairs(parse(R"({"modelName":5})")), Pairs{});
  EXPECT_EQ(gateway::query_pairs(parse(R"({"b":"2","a":"1","c":true})")), (Pairs{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
