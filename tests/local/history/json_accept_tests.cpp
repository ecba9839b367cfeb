// The session-line JSON acceptor answers exactly as the general JSON reader does (its acceptor and its
// parsers, which refuse the same texts).
#include "local/history/json_accept.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace {

// Takes the acceptor's answer as the reference and checks that both parsers give the same one, so
// a split between the three readers shows up here rather than as a mismatch with the history
// acceptor. The checks are EXPECT, not ASSERT, because a fatal assertion cannot be used in a
// function that returns a value.
bool reader_accepts(const std::string& text) {
  const bool accepted = common::json_accept(text);
  EXPECT_EQ(common::parse_json(text).has_value(), accepted) << common::to_compact_lossy(text);
  EXPECT_EQ(common::parse_ordered_json(text).has_value(), accepted) << common::to_compact_lossy(text);
  return accepted;
}

TEST(HistoryJsonAccept, AgreesWithTheReaderOnEdgeCases) {
  // Texts holding a NUL byte are built with an explicit length: from a bare literal the string
  // would end at the first NUL, and "[]\0" with length 3 would shrink to the valid text "[]".
  std::vector<std::string> cases = {
      "", " ", "{}", "[]", " {} ", "{} x", "{}{}", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}",
      "{\"a\" : 1 , \"b\" : [ ] }", "{1:2}", "[\"a\" \"b\"]", "\"\"", "\"abc", "abc", "tru", "true", "truex",
      "false", "null", "nul", "[true,false,null]",
      // numbers
      "0", "-0", "01", "-", "-a", "1.", ".5", "1.5", "1e5", "1E+5", "1e-5", "1e", "1e+", "+1", "0x10", "1.5e3.2",
      "1e308", "1.7976931348623157e308", "1.8e308", "1e309", "-1e309", "1e-400", "0.0000001e-400", "0e99999",
      "123456789012345678901234567890", std::string(320, '9'), std::string(308, '9'), std::string(309, '9'),
      "0." + std::string(400, '0') + "1e400", "0." + std::string(400, '0') + "1e100",
      // strings and escapes
      "\"\\n\\t\\r\\b\\f\\/\\\\\\\"\"", "\"\\x\"", "\"\\u00e9\"", "\"\\u00G9\"", "\"\\u12\"", "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"", "\"\\ude00\"", "\"\\uDBFF\\uDFFF\"", "\"a\tb\"",
      std::string("\"a\0b\"", 5), "\"\x7f\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"\xc3\x28\"", "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xe4\xb8\xad\"", "\"\xf0\x9f\x98\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"", "\"\xff\"", "\"\xe4\xb8\"", "\"abcdefghijklmnop\\\"qrstuvwx\"",
      "\"12345678\"", "\"1234567\x01\"", "[\"" + std::string(100, 'a') + "\xe4\xb8\xad" + std::string(13, 'b') + "\"]",
      // whitespace and other bytes
      "\t[\r\n1\n]\r", "\f[]", "[]\v",
      // not JSON, although a reader that skips a byte-order mark or stops at a NUL byte would take it
      "\xEF\xBB\xBF[]", "\xEF\xBB\xBF{\"a\":1}", std::string("[]\0", 3), std::string("{\"a\":1}\0", 8),
      std::string("{\"a\":1}\0{\"b\":2}", 15), std::string("{\"a\":1}\0garbage", 15), std::string("\0{}", 3),
      std::string(" \0", 2), std::string("[1,\0 2]", 7), std::string("\0", 1),
      // nesting
      std::string(512, '[') + std::string(512, ']'), std::string(513, '[') + std::string(513, ']'),
      std::string(600, '['),
  };
  for (const auto& text : cases) {
    EXPECT_EQ(history::accept_json(text), reader_accepts(text)) << common::to_compact_lossy(text);
    // Agreement alone would still pass if both sides took a byte-order mark or a NUL byte, so for
    // these texts the refusal itself is required.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string::npos) {
      EXPECT_FALSE(reader_accepts(text)) << common::to_compact_lossy(text);
    }
  }
}

// Random damage to realistic lines: every variant gets the reader's answer.
TEST(HistoryJsonAccept, AgreesWithTheReaderOnDamagedLines) {
  const std::vector<std::string> seeds = {
      R"({"timestamp":"2025-05-01T10:00:00.000Z","type":"session_meta","payload":{"id":"0196","model_provider":"x","n":[1,-2.5e3,true,null]}})",
      R"({"type":"response_item","payload":{"content":[{"type":"output_text","text":"caf\u00e9 \"q\" \\n \ud83d\ude00 中文"}]}})",
      R"([{"a":{"b":[[],{},"",0,-0.0,1E-2]}},"\/",false])",
  };
  // The last eight bytes are drawn one at a time, so an edit can plant half of a multi-byte
  // character, such as 0xe4 without its followers, as well as control bytes.
  const std::string alphabet = std::string("{}[]:,\"\\ -+.eE0123456789tfnul") + "\xc3\xa9\xe4\xb8\xad\x01\x7f\xff";
  // The seed is fixed and the numbers are reduced with a plain remainder instead of a library
  // distribution, so each run damages the lines in the same way and a failure can be repeated.
  std::mt19937 rng(7);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the text's size. An insertion there appends, while erasing and
      // overwriting need an existing byte and leave the text as it is, so a round can make fewer
      // changes than it drew.
      std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: if (at < text.size()) text.erase(at, 1); break;
        case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    bool ours = history::accept_json(text);
    accepted += ours ? 1 : 0;
    // Stops at the first disagreement, whose text is printed, instead of reporting up to 20000 of
    // them.
    ASSERT_EQ(ours, reader_accepts(text)) << common::to_compact_lossy(text);
  }
  EXPECT_GT(accepted, 100);  // the damage leaves some lines valid, so both answers are exercised
}

}  // namespace
