#include "local/storage/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

struct RedactCase {
  const char* name;
  std::string input;
  std::string expected;
};

class RedactTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, MasksSecretLines) { EXPECT_EQ(storage::redact(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Lines, RedactTest,
    ::testing::Values(
        RedactCase{"IndentedTomlKeyKeepsTextUpToEquals", "  openai_api_key = \"sk-123\"",
                   "  openai_api_key = \"" + kMask + "\""},
        RedactCase{"TrailingBlanksBeforeEqualsKept", "api_key   =sk", "api_key   = \"" + kMask + "\""},
        RedactCase{"JsonMemberAnyCaseDropsTrailingComma", "    \"APIKEY\": \"sk-1\",",
                   "    \"APIKEY\": \"" + kMask + "\""},
        RedactCase{"JsonMemberMixedCase", "\"apiKey\": \"x\"", "\"apiKey\": \"" + kMask + "\""},
        RedactCase{"NeitherSeparatorGivesBulletsAlone", "Authorization Bearer sk-abc", kMask},
        RedactCase{"TokenLimitSettingIsMasked", "model_max_output_tokens = 4096",
                   "model_max_output_tokens = \"" + kMask + "\""},
        // The first separator on the line cuts it, so that neither form shows a value holding the other.
        RedactCase{"EarlierColonWinsOverLaterEquals", "\"secret\": \"a=b\"", "\"secret\": \"" + kMask + "\""},
        RedactCase{"EarlierEqualsWinsOverLaterColon", "api_key = \"sk:1\"", "api_key = \"" + kMask + "\""},
        RedactCase{"ClaudeCodeTokenHoldingEquals", "    \"ANTHROPIC_AUTH_TOKEN\": \"zq3=zq4\",",
                   "    \"ANTHROPIC_AUTH_TOKEN\": \"" + kMask + "\""},
        RedactCase{"YamlBase64PaddingHidden", "  api_key: c2stMTIzNDU2Nzg5MA==", "  api_key: \"" + kMask + "\""},
        RedactCase{"TomlBase64PaddingHidden", "token = \"c2stMTIzNDU2Nzg5MA==\"", "token = \"" + kMask + "\""},
        // U+212A KELVIN SIGN lower-cases to "k".
        RedactCase{"UnicodeLowerCasingFindsKeyword", "TO\u212AEN: x", "TO\u212AEN: \"" + kMask + "\""},
        RedactCase{"CrLfAndFinalLineFeed", "model = \"m\"\r\ntoken = \"t\"\r\nname = \"n\"\r\n",
                   "model = \"m\"\ntoken = \"" + kMask + "\"\nname = \"n\""},
        RedactCase{"FinalLineFeedDropped", "a = 1\nb = 2\n", "a = 1\nb = 2"},
        RedactCase{"EmptyLinesInsideKept", "a = 1\n\n\nb = 2", "a = 1\n\n\nb = 2"},
        RedactCase{"LoneCarriageReturnStays", "a = 1\rb\nc", "a = 1\rb\nc"},
        RedactCase{"EmptyText", "", ""},
        RedactCase{"OnlyLineFeed", "\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A secret on the lines after its key must not slip through.
INSTANTIATE_TEST_SUITE_P(
    MultiLine, RedactTest,
    ::testing::Values(
        RedactCase{"BasicMultiLineString", "a = 1\napi_key = \"\"\"\nsk-secret\n\"\"\"\nb = 2",
                   "a = 1\napi_key = \"" + kMask + "\"\n" + kMask + "\n" + kMask + "\nb = 2"},
        RedactCase{"LiteralMultiLineString", "token = '''first\nsk-secret'''\nb = 2",
                   "token = \"" + kMask + "\"\n" + kMask + "\nb = 2"},
        RedactCase{"EscapedQuotesDoNotClose", "secret = \"\"\"a\n\\\"\"\"still\nend\"\"\"\nb = 2",
                   "secret = \"" + kMask + "\"\n" + kMask + "\n" + kMask + "\nb = 2"},
        RedactCase{"MultiLineArray", "tokens = [\n  \"sk-1\",\n  [\"sk-2\"],\n]\nb = 2",
                   "tokens = \"" + kMask + "\"\n" + kMask + "\n" + kMask + "\n" + kMask + "\nb = 2"},
        RedactCase{"BracketsInStringsAndCommentsIgnored", "tokens = [ \"]\" # ]\n  \"sk-1\" ]\nb = 2",
                   "tokens = \"" + kMask + "\"\n" + kMask + "\nb = 2"},
        RedactCase{"JsonArrayOfKeys", "{\n  \"apiKeys\": [\n    \"sk-1\"\n  ],\n  \"model\": \"m\"\n}",
                   "{\n  \"apiKeys\": \"" + kMask + "\"\n" + kMask + "\n" + kMask + "\n  \"model\": \"m\"\n}"},
        RedactCase{"JsonObjectUnderKeyword", "\"authorization\": {\n  \"bearer\": \"sk-1\"\n},\n\"x\": 1",
                   "\"authorization\": \"" + kMask + "\"\n" + kMask + "\n" + kMask + "\n\"x\": 1"},
        RedactCase{"UnclosedMasksToTheEnd", "api_key = \"\"\"\nsk-1\nsk-2", "api_key = \"" + kMask + "\"\n" + kMask +
                                                                               "\n" + kMask},
        RedactCase{"ClosedOnTheSameLineMasksOnlyIt", "api_key = \"\"\"sk\"\"\"\nb = [\n1\n]",
                   "api_key = \"" + kMask + "\"\nb = [\n1\n]"},
        RedactCase{"QuotedColonDoesNotOpen", "\"note\": \"token = [x\",\n\"y\": 2",
                   "\"note\": \"" + kMask + "\"\n\"y\": 2"},
        RedactCase{"ClosingBracketsOfASecretLineDoNotCountBelowZero",
                   "\"token\": \"t\"}],\n\"apiKeys\": [\n  \"sk-1\"\n]",
                   "\"token\": \"" + kMask + "\"\n\"apiKeys\": \"" + kMask + "\"\n" + kMask + "\n" + kMask},
        RedactCase{"UnterminatedStringEndsWithItsLine", "token = \"abc\napi_key = \"\"\"\nsk-secret\n\"\"\"\nb = 2",
                   "token = \"" + kMask + "\"\napi_key = \"" + kMask + "\"\n" + kMask + "\n" + kMask + "\nb = 2"},
        RedactCase{"UnmatchedOpeningWithoutKeywordStaysVisible", "models = [\n  \"a\"\n]",
                   "models = [\n  \"a\"\n]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
