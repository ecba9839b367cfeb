/*
 * Checks the validation of gateway answers from a table that gives, for each operation, a document
 * that passes, edits that keep it valid and edits that break it. One test applies each edit to a
 * fresh parse of the good document, then goes through the gateway's routes to see that each was
 * covered. Two smaller tests take the answers that are a bare null or boolean and the place of the
 * user in a login answer. A route added to the gateway fails the coverage check until its
 * operation is named here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "gateway/contracts.hpp"
#include "gateway/routes.hpp"

namespace {

using common::Json;

Json parse(const std::string& text) {
  auto j = common::parse_json(text);
  // Bad JSON in the table is reported with its text, and the test goes on with a null document
  // instead of reading an empty result.
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// A JSON document with one member replaced (a null value removes it).
Json edit(const std::string& base, const std::string& pointer, const std::string& value) {
  Json doc = parse(base);
  Json::json_pointer ptr(pointer);
  // The marker is compared as text before any parsing. The value null isn't a removal: it is
  // parsed and puts a JSON null in the member's place.
  if (value == "<remove>") {
    // The last token is passed as a key, so this removes members of objects and not elements of
    // arrays.
    doc[ptr.parent_pointer()].erase(ptr.back());
  } else {
    // Indexing with a pointer creates an object member that isn't there, so a misspelt name adds a
    // field and leaves the intended one unchanged.
    doc[ptr] = parse(value);
  }
  return doc;
}

// The member extra shows that unknown fields don't make a document fail.
const std::string kKeyRow = R"({"apiKeyId":"k1","keyName":"main","keyPrefix":"sk-ab","status":"active","extra":1})";
const std::string kProfile = R"({"userId":"u1","email":"a@b.c","nickname":"n"})";
const std::string kTicket =
    R"({"ticketNo":"T1","title":"Help","category":3,"status":"open","createdAt":"2026-01-01","lastMessageAt":"2026-01-02"})";
const std::string kMessage = R"({"messageId":"m1","createdAt":"2026-01-01","senderType":"admin","contentMarkdown":""})";
// The detail is joined from the texts above when the program starts. Objects in one file are set
// up in the order they are written, so those pieces must stay above this line, and all of them
// above the table.
const std::string kDetail = R"({"ticket":)" + kTicket + R"(,"description":"","attachments":[],"messages":[)" + kMessage + "]}";
const std::string kCatalogue = R"([{"modelId":"1","modelCode":"gpt","modelName":"GPT"}])";
// ROW isn't JSON, so this text can only be parsed after page() has put a record in its place.
const std::string kPage = R"({"pageNo":1,"pageSize":10,"total":1,"records":[ROW]})";

std::string page(const std::string& row) {
  std::string p = kPage;
  // The 3 is the length of ROW. The change is made to a copy, so the template can be used again.
  p.replace(p.find("ROW"), 3, row);
  return p;
}

// Operation, the passing document, and edits that must each make it fail.
struct Contract {
  std::string operation;
  std::string good;
  // Each edit is applied alone to the good document, so a refusal can be put down to that one
  // change.
  std::vector<std::pair<std::string, std::string>> breaking;  // pointer, new value or "<remove>"
  std::vector<std::pair<std::string, std::string>> passing = {};
};

// Whole-number fields refuse 1.0, 60.0 and 1e0, though the values are whole. Amounts may be
// numbers or numeric text: .5, 1. and +3E-2 pass, and so does 1e-400, which is too small for a
// double, while 1e400 is too large and fails. Hex, NaN, inf, a percent sign and a leading space
// are refused. Blank required text fails, also when it is just U+3000, but a ticket's description
// and a message's content may be empty. Category codes 0 and 7 fail while 6 passes, and status
// words are compared with case.
const std::vector<Contract> kContracts = {
    {"keys", page(kKeyRow),
     {{"/total", "-1"}, {"/records/0/status", "\"Active\""}, {"/records/0/keyPrefix", "\" \""}, {"/pageNo", "1.0"},
      {"/records", "{}"}},
     {{"/records", "[]"}, {"/records/0/status", "\"disabled\""}}},
    {"login",
     R"({"status":"email_verification_required","challenge":{"loginChallengeToken":"c","email":"a@b.c","expiresInSeconds":300}})",
     {{"/status", "\"authenticated\""}, {"/challenge/expiresInSeconds", "0"}, {"/challenge/loginChallengeToken", "<remove>"}}},
    {"models", R"({"object":"list","data":[{"id":"m"}]})",
     {{"/object", "\"List\""}, {"/data/0", "5"}, {"/data/0/id", "\" \""}, {"/data", "<remove>"}},
     {{"/data", "[]"}}},
    {"wallet",
     R"({"scene":"pool","availableAmount":1,"totalBalance":"2.5","paidAmount":-3,"generalFreeAmount":0.5,"poolFreeAmount":"1e3"})",
     {{"/scene", "\"Pool\""}, {"/paidAmount", "null"}, {"/totalBalance", "\"\""}},
     {{"/scene", "\"platform\""}}},
    {"profile", kProfile, {{"/email", "<remove>"}, {"/userId", "\"\\u3000\""}, {"/userId", "1"}}},
    {"balance",
     R"({"totalBalance":1,"availableBalanceAmount":1,"todayCostAmount":0,"monthCostAmount":0,"usagePercent":12.5})",
     {{"/usagePercent", "\"\""}, {"/usagePercent", "\" 12\""}, {"/usagePercent", "\"12%\""}, {"/usagePercent", "\"NaN\""},
      {"/usagePercent", "\"inf\""}, {"/usagePercent", "\"1e400\""}, {"/usagePercent", "\"0x10\""},
      {"/usagePercent", "\"1e\""}, {"/usagePercent", "\".\""}, {"/usagePercent", "true"}},
     {{"/usagePercent", "\"12.5\""}, {"/usagePercent", "\"-0.25\""}, {"/usagePercent", "\".5\""},
      {"/usagePercent", "\"+3E-2\""}, {"/usagePercent", "\"1.\""}, {"/usagePercent", "\"1e-400\""}}},
    {"sendCode", R"({"email":"a@b.c","scene":"login","expiresInSeconds":60,"resendAfterSeconds":30})",
     {{"/expiresInSeconds", "0"}, {"/expiresInSeconds", "60.0"}, {"/expiresInSeconds", "\"60\""}, {"/scene", "\"Login\""},
      {"/resendAfterSeconds", "-1"}},
     {{"/resendAfterSeconds", "0"}}},
    {"createKey", R"({"apiKey":)" + kKeyRow + R"(,"plainApiKey":"sk-full"})",
     {{"/plainApiKey", "\"\""}, {"/apiKey/status", "\"gone\""}}},
    {"keyGroups", R"({"modelGroupRevision":0,"brands":[]})", {{"/modelGroupRevision", "1e0"}, {"/brands", "{}"}}},
    {"verifyCode", R"({"status":"authenticated","session":{"token":"t","user":)" + kProfile + "}}",
     {{"/session/user", "<remove>"}, {"/session/token", "\" \""}, {"/status", "\"email_verification_required\""},
      {"/session/user/email", "\"\""}}},
    {"modelUsage",
     page(R"({"modelCode":"gpt","requestCount":3,"usedTokens":0,"costAmount":"0.01","successRate":99.5})"),
     {{"/records/0/requestCount", "3.5"}, {"/records/0/successRate", "\"high\""}}},
    {"keyBalance", R"({"balance":"12.30","currency":"CNY"})", {{"/currency", "\"\""}, {"/balance", "null"}}},
    {"ticketPage", page(kTicket),
     {{"/records/0/status", "\"Open\""}, {"/records/0/category", "7"}, {"/records/0/lastMessageAt", "<remove>"}},
     {{"/records/0/status", "\"processing\""}}},
    {"codexModels", kCatalogue, {{"/0/modelName", "\"\""}, {"/0", "\"gpt\""}}, {{"", "[]"}}},
    {"publicModels", kCatalogue, {{"/0/modelId", "1"}}, {{"", "[]"}}},
    {"consumption",
     page(R"({"recordId":"r","requestId":"q","modelCode":"m","tokenCount":10,"costAmount":1,"status":"ok","occurredAt":"t"})"),
     {{"/records/0/tokenCount", "-10"}, {"/records/0/status", "\"\""}}},
    {"ticketReply", kDetail,
     {{"/messages/0/messageId", "\"\""}, {"/messages/0/createdAt", "\"  \""}, {"/messages/0/senderType", "\"bot\""},
      {"/description", "null"}, {"/attachments", "<remove>"}, {"/ticket/status", "\"OPEN\""}},
     {{"/messages", "[]"}}},
    {"ticketDetail", kDetail, {{"/messages", "{}"}}},
    {"ticketCreate", kDetail, {{"/ticket", "<remove>"}}},
    {"usageSummary", R"({"requestCount":1,"usedTokens":2,"successRate":"1"})", {{"/usedTokens", "\"2\""}}},
    {"ticketConfig", R"({"categories":[{"code":6,"labelEn":"Other"}],"other":true})",
     {{"/categories/0/code", "0"}, {"/categories/0/code", "7"}, {"/categories/0/code", "3.0"}, {"/categories/0/code", "\"3\""},
      {"/categories", "<remove>"}, {"/categories/0/labelEn", "\"\""}},
     {{"/categories", "[]"}}},
    {"recordDetails", R"({"billingDetailStatus":"NOT_CHARGED","items":[]})",
     {{"/billingDetailStatus", "\"available\""}, {"/items", "null"}}},
    {"ticketCaptcha", R"({"captchaId":"c","imageBase64":"data:image/png;base64,AAAA"})",
     {{"/imageBase64", "\"data:image/png;base64,\""}, {"/imageBase64", "\"data:image/jpeg;base64,AAAA\""},
      {"/captchaId", "\"\""}}},
    {"updateKeyStatus", kKeyRow, {{"/status", "\"deleted\""}, {"/keyName", "<remove>"}}},
    {"usageTrend", R"([{"date":"2026-01-01","tokens":5,"costAmount":"0.5","requestCount":1,"models":[]}])",
     {{"/0/tokens", "5.0"}, {"/0/models", "<remove>"}, {"/0", "null"}},
     {{"", "[]"}}},
};

TEST(Contracts, EveryOperationAcceptsItsDocumentAndRefusesItsMainBreaks) {
  // These two answer with a bare null or boolean, which the table's edits can't describe. They
  // count as covered here because the next test checks them.
  std::set<std::string> covered = {"logout", "deleteKey"};
  for (const Contract& c : kContracts) {
    SCOPED_TRACE(c.operation);
    covered.insert(c.operation);
    auto good = gateway::validate_data(c.operation, parse(c.good));
    EXPECT_TRUE(good.has_value()) << c.good;
    for (const auto& [pointer, value] : c.passing) {
      // An empty pointer stands for the whole document, so the value replaces it entirely; this is
      // how an empty list is tried where the answer is itself an array.
      Json doc = pointer.empty() ? parse(value) : edit(c.good, pointer, value);
      EXPECT_TRUE(gateway::validate_data(c.operation, doc).has_value()) << doc.dump();
    }
    for (const auto& [pointer, value] : c.breaking) {
      Json doc = edit(c.good, pointer, value);
      auto bad = gateway::validate_data(c.operation, doc);
      // This is an assertion because the next line reads the error, which exists only if
      // validation failed.
      ASSERT_FALSE(bad.has_value()) << doc.dump();
      // Each break gives the same text, so the error doesn't tell which field was wrong. It is
      // compared byte for byte, so the order of its members counts too.
      EXPECT_EQ(bad.error(), R"({"code":"contract_error","message":"Unexpected Zeptu response fields","status":null})");
    }
    // Data of another shape altogether.
    EXPECT_FALSE(gateway::validate_data(c.operation, Json(nullptr)).has_value());
    EXPECT_FALSE(gateway::validate_data(c.operation, Json("text")).has_value());
  }
  // A failed assertion in the loop leaves the test before this line, so a missing route is
  // reported only once the breaks above are all refused.
  for (const auto& r : gateway::all_routes()) EXPECT_TRUE(covered.contains(std::string(r.name))) << r.name;
}

TEST(Contracts, NullAndBooleanAnswers) {
  struct Case {
    std::string operation, data;
    bool passes;
  };
  // For deleteKey both true and false are valid data, so false is an answer and not a contract
  // error, but the quoted word is refused. An unknown operation fails even with null, the one
  // value that logout accepts.
  for (const Case& c : std::vector<Case>{{"logout", "null", true},
                                         {"logout", "{}", false},
                                         {"logout", "true", false},
                                         {"deleteKey", "false", true},
                                         {"deleteKey", "true", true},
                                         {"deleteKey", "null", false},
                                         {"deleteKey", "\"true\"", false},
                                         {"noSuchOperation", "null", false}}) {
    SCOPED_TRACE(c.operation + " " + c.data);
    EXPECT_EQ(gateway::validate_data(c.operation, parse(c.data)).has_value(), c.passes);
  }
}

TEST(Contracts, VerifiedUserMustSitInsideTheSession) {
  // The session and the user are each well formed, but the user stands next to the session. Only
  // its place differs from the document that verifyCode accepts.
  Json beside = parse(R"({"status":"authenticated","session":{"token":"t"},"user":)" + kProfile + "}");
  EXPECT_FALSE(gateway::validate_data("verifyCode", beside).has_value());
  // This has a complete session and also a valid challenge, and unknown members do no harm. What
  // login refuses is the status, which must be email_verification_required.
  Json immediate = parse(R"({"status":"authenticated","session":{"token":"t","user":)" + kProfile +
                         R"(},"challenge":{"loginChallengeToken":"c","email":"a@b.c","expiresInSeconds":1}})");
  EXPECT_FALSE(gateway::validate_data("login", immediate).has_value());
}

}  // namespace
