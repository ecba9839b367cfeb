#include "local/storage/redact.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>

#include "common/unicode.hpp"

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

// The keyword test as the lower-casing defines it: the line's full Unicode lower-casing holds a keyword.
bool lowered_holds_keyword(std::string_view line) {
  const std::string lower = common::to_lower_full(line);
  for (std::string_view keyword : {"api_key", "apikey", "token", "secret", "password", "authorization"})
    if (lower.find(keyword) != std::string::npos) return true;
  return false;
}

// Lines without "=" or ":" and without brackets or quotes are masked whole: the answer is the bullets
// exactly when the line holds a keyword.
std::string masked_or_kept(std::string_view line) { return lowered_holds_keyword(line) ? kMask : std::string(line); }

// The keywords are found without lower-casing a copy of the line; the result must be what the
// lower-casing would find, for the characters outside ASCII that lower-case to ASCII letters too.
TEST(RedactKeywords, AgreeWithUnicodeLowerCasing) {
  struct Case {
    const char* name;
    std::string line;
    bool keyword;
  };
  const Case cases[] = {
      {"KelvinSignInToken", "TO\u212AEN", true},
      {"KelvinSignInApiKey", "api_\u212Aey", true},
      {"KelvinSignInApikeyCapitals", "API\u212AEY", true},
      {"KelvinSignBeforeKeyword", "\u212Atoken", true},
      {"TruncatedKelvinSign", "TO\xE2\x84" "EN", false},
      {"TruncatedKelvinSignBeforeK", "TO\xE2\x84" "KEN", false},
      {"DottedCapitalIBreaksTheWord", "AUTHOR\u0130ZATION", false},
      {"DottedCapitalIInApiKey", "AP\u0130_KEY", false},
      {"DottedCapitalIBeforeKeyword", "\u0130token", true},
      {"AngstromSignIsNoA", "\u212Bpikey", false},
      {"FullwidthLettersAreNoKeyword", "\uFF34\uFF2F\uFF2B\uFF25\uFF2E", false},
      {"CombiningMarkInside", "A\u0301PIKEY", false},
      {"CombiningMarkAfter", "APIKEY\u0301", true},
      {"ZeroWidthSpaceInside", "api_\u200Bkey", false},
      {"InvalidByteInside", "tok\xFF" "en", false},
      {"InvalidBytesAround", "\xC0\xAFsecret\xFF", true},
      {"MixedCase", "SeCrEt", true},
      {"SharpSAndGreek", "stra\u00DFe \u03A3\u039F\u03A6\u0399\u0391 PASSWORD", true},
      {"KeywordSplitByBlank", "pass word", false},
      {"OverlappingPrefix", "tototoken", true},
      {"LongestKeyword", "xAuThOrIzAtIoNx", true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(lowered_holds_keyword(c.line), c.keyword) << c.name << ": the table disagrees with the lower-casing";
    EXPECT_EQ(storage::redact(c.line), c.keyword ? kMask : c.line) << c.name;
  }
}

// The search relies on two characters outside ASCII being the only ones whose lower-casing holds an
// ASCII byte: U+0130 ("i" and U+0307) and U+212A ("k").
TEST(RedactKeywords, OnlyTwoCharactersLowerCaseToAscii) {
  std::vector<char32_t> found;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string lower = common::to_lower_full(common::encode_utf8(c));
    for (unsigned char b : lower) {
      if (b < 0x80) {
        found.push_back(c);
        break;
      }
    }
  }
  EXPECT_EQ(found, (std::vector<char32_t>{0x130, 0x212A}));
  EXPECT_EQ(common::to_lower_full("\u0130"), "i\u0307");
  EXPECT_EQ(common::to_lower_full("\u212A"), "k");
}

// Random lines of keyword pieces, capitals, the two special characters, other letters and broken
// sequences: the search agrees with the lower-casing on every one.
TEST(RedactKeywords, RandomLinesAgreeWithUnicodeLowerCasing) {
  const std::array<std::string_view, 20> pieces = {
      "api", "API_", "ey", "to", "ken", "EN", "se", "CRET", "pass", "WORD", "autho", "RIZATION", "\u212A", "K",
      "\u0130", "\xE2\x84", "\xFF", "\u00E9", "\u0307", " "};
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(1, 8);
  for (int n = 0; n < 50000; ++n) {
    std::string line;
    for (std::size_t k = length(random); k > 0; --k) line += pieces[pick(random)];
    ASSERT_EQ(storage::redact(line), masked_or_kept(line)) << line;
  }
}

// The masked form of a line without quotes or brackets, as the rules give it.
std::string expected_line(std::string_view line) {
  if (!lowered_holds_keyword(line)) return std::string(line);
  const std::size_t cut = line.find_first_of("=:");
  if (cut == std::string_view::npos) return kMask;
  return std::string(line.substr(0, cut)) + (line[cut] == '=' ? "= \"" : ": \"") + kMask + "\"";
}

// Long texts are searched in parts side by side and copied in runs of lines: random texts of many short
// lines (keywords in every form, CR LF endings, empty lines) give the line-by-line answer, wherever
// the parts begin.
TEST(RedactKeywords, LongTextsGiveTheLineByLineAnswer) {
  const std::array<std::string_view, 16> pieces = {"api", "_key", "KEY", "to", "ken", "TO\u212AEN", "SECRET",
                                                   "pass", "word", "x", " = 1", ": v", "\u0130", "\xFF", "\u00E9",
                                                   "AUTHORIZATION"};
  std::mt19937 random(3);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 5), ending(0, 9);
  for (int n = 0; n < 60; ++n) {
    std::string text, expected;
    bool first = true;
    while (text.size() < 20000 + 97 * static_cast<std::size_t>(n)) {
      std::string line;
      for (std::size_t k = length(random); k > 0; --k) line += pieces[pick(random)];
      text += line + (ending(random) == 0 ? "\r\n" : "\n");
      expected += (first ? "" : "\n") + expected_line(line);
      first = false;
    }
    if (n % 2 == 1) text.pop_back();  // no final line feed; a CR before it then stays in its line
    if (n % 2 == 1 && text.back() == '\r') expected = expected.substr(0, expected.rfind('\n') + 1) +
                                                      expected_line(text.substr(text.rfind('\n') + 1));
    ASSERT_EQ(storage::redact(text), expected) << "text " << n;
  }
}

}  // namespace
