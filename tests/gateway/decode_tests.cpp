/*
 * Runs HTTP statuses and parsed JSON bodies through the decoder and compares what comes out,
 * either a payload or a complete error text. Tables of raw bodies go through parse into
 * decode_response, whose last argument switches between the business envelope and the bare body of
 * the model endpoint. normalize_models is checked by itself and then chained into decode_response,
 * because its error marker only turns into an error text there. Errors are compared as whole
 * strings built by gateway::error, so a change to the code, the message or the status each shows
 * up.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "gateway/decode.hpp"
#include "gateway/error.hpp"

namespace {

using common::Json;

// The result is dereferenced without a check, so each text passed in must be valid JSON.
Json parse(const std::string& text) { return *common::parse_json(text); }

// A nested error object wins over the top-level fields even when its own are unusable: with status
// 500 and error {"message":5,"code":7}, the top-level "ignored" values are not used and the code
// becomes "500". An error that is plain text leaves the top-level code and codeMsg in force. An
// empty text code is kept as it is.
TEST(DecodeResponse, FailedStatusesTakeCodeAndMessageFromTheBody) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {500, R"({"error":{"message":"boom","code":"x"}})", "x", "boom"},
      {500, R"({"error":{"message":5,"code":7},"codeMsg":"ignored","code":"ignored"})", "500", "Zeptu request failed"},
      {400, R"({"code":"AUTH_009","codeMsg":"Wrong password"})", "AUTH_009", "Wrong password"},
      {404, R"({"code":404,"codeMsg":null})", "404", "Zeptu request failed"},
      {502, R"([1,2])", "502", "Zeptu request failed"},
      {429, R"({"error":{"code":""}})", "", "Zeptu request failed"},
      {429, R"({"error":"plain","code":"RATE","codeMsg":"slow down"})", "RATE", "slow down"},
      {302, R"({})", "302", "Zeptu request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The endpoint kind must make no difference once the status has failed, so each body is
    // decoded both ways.
    for (bool model : {false, true}) {
      auto r = gateway::decode_response(c.status, parse(c.body), model);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), gateway::error(c.code, c.message, c.status));
    }
  }
}

// The envelope succeeds only with the text code "200" and a data key. The number 200 counts as a
// missing code, while data that is present but null is a valid result. Any other text code becomes
// the error code, with codeMsg as the message or a generic one when codeMsg is absent.
TEST(DecodeResponse, BusinessEnvelope) {
  struct Case {
    std::string body;
    std::optional<std::string> data;  // nothing: fails with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"code":"200","codeMsg":"ok","data":{"a":1}})", R"({"a":1})", ""},
      {R"({"code":"200","data":null})", "null", ""},
      {R"({"code":"200"})", std::nullopt, gateway::error("contract_error", "Missing business response data", 200)},
      {R"({"code":200,"data":{}})", std::nullopt, gateway::error("contract_error", "Missing business response code", 200)},
      {R"({"data":{}})", std::nullopt, gateway::error("contract_error", "Missing business response code", 200)},
      {R"([])", std::nullopt, gateway::error("contract_error", "Missing business response code", 200)},
      {R"({"code":"AUTH_001","data":null})", std::nullopt, gateway::error("AUTH_001", "Zeptu business request failed", 200)},
      {R"({"code":"KEY_9","codeMsg":"名称重复"})", std::nullopt, gateway::error("KEY_9", "名称重复", 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = gateway::decode_response(200, parse(c.body), false);
    if (c.data) {
      // ASSERT leaves the test here on failure, so the next line never dereferences a result that
      // holds an error.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->dump(), *c.data);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// There is no envelope here: the whole object is the payload. The mere presence of an error key
// fails the call, even with a null value, and the actual status (201 here) goes into the error
// text.
TEST(DecodeResponse, ModelEndpointBodyIsTheData) {
  auto ok = gateway::decode_response(200, parse(R"({"balance":1,"currency":"USD"})"), true);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->dump(), R"({"balance":1,"currency":"USD"})");
  auto payload = gateway::decode_response(201, parse(R"({"error":null})"), true);
  EXPECT_EQ(payload.error(), gateway::error("contract_error", "Model API returned an error payload", 201));
  for (const char* body : {"[]", "\"s\"", "1", "true", "null"}) {
    auto r = gateway::decode_response(200, parse(body), true);
    EXPECT_EQ(r.error(), gateway::error("contract_error", "Model API response must be an object", 200)) << body;
  }
}

// Text items become objects with an id. An object without an id takes its name as id, or null when
// it has no name either; an existing id stays, even the number 5. Items that are neither text nor
// objects pass through unchanged.
TEST(NormalizeModels, BuildsAListOfItemsWithIds) {
  struct Case {
    std::string body, expected;
  };
  // The list comes from a bare array, from data if that is an array, or else from models; other
  // keys such as total are dropped. A body without a list comes back as it was. If a code is
  // present it must be "200" or the integer 200: 200.0 and null both give the error marker.
  const std::vector<Case> cases = {
      {R"(["a","b"])", R"({"data":[{"id":"a"},{"id":"b"}],"object":"list"})"},
      {R"({"models":[{"name":"m"}],"total":1})", R"({"data":[{"id":"m","name":"m"}],"object":"list"})"},
      {R"({"object":"list","data":[]})", R"({"data":[],"object":"list"})"},
      {R"({"data":[{"id":5,"name":"x"},{"other":1},3,null,[1]],"code":200})",
       R"({"data":[{"id":5,"name":"x"},{"id":null,"other":1},3,null,[1]],"object":"list"})"},
      {R"({"data":"no","models":["c"],"code":"200"})", R"({"data":[{"id":"c"}],"object":"list"})"},
      {R"({"data":{"x":1}})", R"({"data":{"x":1}})"},
      {R"("plain")", R"("plain")"},
      {R"({"error":{"message":"no"},"data":[]})", R"({"error":true})"},
      {R"({"code":"500","data":[]})", R"({"error":true})"},
      {R"({"code":200.0,"data":[]})", R"({"error":true})"},
      {R"({"code":null,"data":[]})", R"({"error":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(gateway::normalize_models(parse(c.body)).dump(), c.expected);
  }
  // The marker fails as an error payload on the model endpoint.
  auto r = gateway::decode_response(200, gateway::normalize_models(parse(R"({"code":"500"})")), true);
  EXPECT_EQ(r.error(), gateway::error("contract_error", "Model API returned an error payload", 200));
}

// A tab is accepted inside the value, but a carriage return or a byte outside ASCII discards the
// whole value instead of being cut out.
TEST(RetryAfter, KeptAsTextWhenVisibleAscii) {
  EXPECT_EQ(gateway::usable_retry_after("120"), "120");
  EXPECT_EQ(gateway::usable_retry_after("Wed, 21 Oct 2026 07:28:00 GMT"), "Wed, 21 Oct 2026 07:28:00 GMT");
  EXPECT_EQ(gateway::usable_retry_after("1\t2"), "1\t2");
  EXPECT_EQ(gateway::usable_retry_after(std::nullopt), std::nullopt);
  EXPECT_EQ(gateway::usable_retry_after("12\r"), std::nullopt);
  EXPECT_EQ(gateway::usable_retry_after("\xc3\xa9"), std::nullopt);
  // The new key lands in sorted position between message and status, and its value is escaped as
  // JSON text. An input that is not JSON is returned untouched.
  EXPECT_EQ(gateway::with_retry_after(gateway::error("RATE", "slow", 503), "120"),
            R"({"code":"RATE","message":"slow","retryAfter":"120","status":503})");
  EXPECT_EQ(gateway::with_retry_after(gateway::error("x", "m", 503), "1\t\"2\""),
            R"({"code":"x","message":"m","retryAfter":"1\t\"2\"","status":503})");
  EXPECT_EQ(gateway::with_retry_after("not json", "5"), "not json");
}

// Both conditions must hold: a listed status and a text code that matches exactly. AUTH_001 counts
// with 200 and 403 but not with 404 or 500; the number 401 and the lower-case auth_001 do not
// count at all.
TEST(AuthenticationCode, OnlyTextCodesWithTheListedStatuses) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool expires;
  };
  for (const auto& c : std::vector<Case>{{200, R"({"code":"AUTH_001"})", true},
                                         {204, R"({"code":"401"})", true},
                                         {400, R"({"code":"401"})", true},
                                         {403, R"({"code":"AUTH_001"})", true},
                                         {200, R"({"code":401})", false},
                                         {500, R"({"code":"AUTH_001"})", false},
                                         {404, R"({"code":"AUTH_001"})", false},
                                         {200, R"({"code":"auth_001"})", false},
                                         {200, R"(["AUTH_001"])", false}}) {
    // The same body appears with several statuses, so the trace needs both to identify a case.
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    EXPECT_EQ(gateway::authentication_code(c.status, parse(c.body)), c.expires);
  }
}

}  // namespace
