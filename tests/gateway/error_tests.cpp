/*
 * Fixes the exact text of gateway errors, which other tests compare character by character, and
 * the removal of secrets from it. Texts are built with gateway::error, passed through redact_error
 * with a list of secrets, and then compared whole or parsed again. Whatever goes in, the output
 * has to remain valid JSON with its keys and status intact.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "gateway/error.hpp"

namespace {

TEST(ErrorText, IsCompactSortedAndEscapedTheJsonWay) {
  struct Case {
    std::string code, message;
    std::optional<std::uint16_t> status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"401", "Login required", 401, R"({"code":"401","message":"Login required","status":401})"},
      {"400", "Missing field: email", std::nullopt, R"({"code":"400","message":"Missing field: email","status":null})"},
      {"x", "say \"hi\"", 500, R"({"code":"x","message":"say \"hi\"","status":500})"},
      {"x", "C:\\path\\file", 0, R"({"code":"x","message":"C:\\path\\file","status":0})"},
      {"x", "line one\nline two\ttab", std::nullopt, R"({"code":"x","message":"line one\nline two\ttab","status":null})"},
      {"x", "服务暂时不可用", 503, R"({"code":"x","message":"服务暂时不可用","status":503})"},
      {"x", "a/b", 65535, R"({"code":"x","message":"a/b","status":65535})"},
      {"x", std::string("nul\x01", 4), std::nullopt, R"({"code":"x","message":"nul\u0001","status":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(gateway::error(c.code, c.message, c.status), c.expected);
  }
}

// The byte 0xff can never occur in UTF-8. Only the validity of the result is checked, not what
// stands in place of the byte.
TEST(ErrorText, InvalidUtf8NeverBreaksTheText) {
  std::string text = gateway::error("x", "bad \xff byte");
  EXPECT_TRUE(common::json_accept(text));
}

// Secrets are applied in list order, each to the result of the one before: "abc" without "b" is
// "a[REDACTED]c", and the next secret "[REDACTED]c" then matches, leaving "a[REDACTED]". Code,
// message and retryAfter are all covered.
TEST(Redaction, ReplacesEverySecretInTheDecodedValues) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two occurrences", gateway::error("x", "pw hunter2 and hunter2", 400), {"hunter2"},
       R"({"code":"x","message":"pw [REDACTED] and [REDACTED]","status":400})"},
      {"empty secrets change nothing", gateway::error("x", "keep me", 400), {"", ""},
       R"({"code":"x","message":"keep me","status":400})"},
      {"secret in the code", gateway::error("tok-123", "m", 401), {"", "tok-123"},
       R"({"code":"[REDACTED]","message":"m","status":401})"},
      {"later secret sees earlier result", gateway::error("x", "abc", 1), {"b", "[REDACTED]c"},
       R"({"code":"x","message":"a[REDACTED]","status":1})"},
      {"retryAfter value", R"({"code":"x","message":"m","retryAfter":"S3CRET","status":503})", {"S3CRET"},
       R"({"code":"x","message":"m","retryAfter":"[REDACTED]","status":503})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gateway::redact_error(c.text, c.secrets), c.expected);
  }
}

TEST(Redaction, SecretsWithQuotesBackslashesOrOneLetterLeaveValidJsonWithoutTheSecret) {
  const std::vector<std::string> secrets = {"p\"a\\ss\nw", "a", "e", "s"};
  // The letter e also occurs in the key names code and message, so replacing it in the raw text
  // would destroy the keys. The first secret holds a quote, a backslash and a newline, which look
  // different once escaped.
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    std::string text = gateway::error("AUTH_009", "wrong password " + secret + " for account", 400);
    // Empty entries around the secret must be skipped without ending the search.
    std::vector<std::string> list = {"", "", secret, "", ""};
    std::string out = gateway::redact_error(text, list);
    auto parsed = common::parse_json(out);
    ASSERT_TRUE(parsed.has_value()) << out;
    ASSERT_TRUE(parsed->is_object());
    // Key names and the status survive a one-letter secret.
    EXPECT_TRUE(parsed->contains("code"));
    EXPECT_TRUE(parsed->contains("message"));
    EXPECT_EQ((*parsed)["status"], 400);
    // The one-letter secrets are lower case and the marker is upper case, so the marker cannot
    // cause a false match here.
    EXPECT_EQ((*parsed)["message"].get<std::string>().find(secret), std::string::npos);
    EXPECT_NE((*parsed)["message"].get<std::string>().find("[REDACTED]"), std::string::npos);
  }
  // The escaped form of a secret with a quotation mark is found as well.
  std::string text = gateway::error("x", "echo: pa\"ss", 400);
  std::vector<std::string> list = {"pa\"ss"};
  EXPECT_EQ(gateway::redact_error(text, list), R"({"code":"x","message":"echo: [REDACTED]","status":400})");
}

}  // namespace
