/*
 * Checks the way from YAML text to values and back: what scalars, collections and aliases are read
 * as, where errors are placed, which limits stop oversized input, and how values are compared,
 * edited and written. Texts go through the reader, and the results are compared with values built
 * by hand or written out again. Many checks rest on value equality, so that has its own test,
 * including the cases where it must say no. The last test joins both directions by replacing one
 * item inside a larger text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/number_texts.hpp"
#include "yaml/value.hpp"

namespace {

using zyaml::Mapping;
using zyaml::Number;
using zyaml::Sequence;
using zyaml::Type;
using zyaml::Value;

// A refused text is recorded as a failure with its error, and the caller goes on with a null
// value. Tests that then reach through a pointer from it, such as as_mapping(), need their own
// ASSERT first.
Value read_ok(std::string_view text) {
  auto v = zyaml::read(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().text());
  return v ? std::move(*v) : Value();
}

// A refused value is recorded as a failure and gives an empty string, so the comparison in the
// caller fails as well instead of ending the program.
std::string write_ok(const Value& v) {
  auto text = zyaml::write(v);
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text ? *text : std::string();
}

Value map(Mapping entries) { return Value::mapping(std::move(entries)); }
Value seq(Sequence items) { return Value::sequence(std::move(items)); }

// A plain scalar is typed by its spelling, so yes stays text while True is a boolean. Quotes or a
// lone ! make it text, and !!int or !!float force a number even from a quoted scalar. Tags outside
// the core types are kept around the value: !secret 5 still holds the integer 5.
TEST(YamlRead, ScalarsFollowTheCoreSchema) {
  const std::pair<const char*, Value> cases[] = {
      {"~", Value()},
      {"null", Value()},
      {"NULL", Value()},
      {"True", Value(true)},
      {"FALSE", Value(false)},
      {"yes", Value("yes")},
      {"12", Value(12)},
      {"-3", Value(-3)},
      {"0x1F", Value(31)},
      {"0o17", Value(15)},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"1.5", Value(1.5)},
      {"-.5e2", Value(-50.0)},
      {"1e3", Value(1000.0)},
      {".inf", Value(std::numeric_limits<double>::infinity())},
      {"-.Inf", Value(-std::numeric_limits<double>::infinity())},
      {".nan", Value(std::nan(""))},
      {"'12'", Value("12")},
      {"\"tab\\there\"", Value("tab\there")},
      {"1.2.3", Value("1.2.3")},
      {"!!str 5", Value("5")},
      {"!!int \"7\"", Value(7)},
      {"!!float 2", Value(2.0)},
      {"! 5", Value("5")},
      {"!secret 5", Value::tagged("!secret", Value(5))},
      {"!!binary aGk=", Value::tagged("tag:yaml.org,2002:binary", Value("aGk="))},
      {"!<tag:example.com,2000:x> v", Value::tagged("tag:example.com,2000:x", Value("v"))},
  };
  for (const auto& [text, expected] : cases) {
    // The .nan row can pass because value equality treats two NaNs as equal, unlike == on doubles.
    EXPECT_TRUE(read_ok(text) == expected) << text;
  }
  // Integers stay unsigned when not negative, so 1 and the negative-integer kind never mix.
  EXPECT_EQ(read_ok("1").as_number()->kind(), Number::Kind::unsigned_integer);
  EXPECT_EQ(read_ok("1").as_number()->as_u64(), 1u);
  // An integer and a float differ even when they have the same numeric value.
  EXPECT_FALSE(read_ok("1") == read_ok("1.0"));
}

// A number read from a text is written back with that text; none out of range is read as zero.
TEST(YamlRead, NumbersKeepTheirText) {
  for (std::string_view number : testing_support::kKeptNumberTexts) {
    const std::string text = "k: " + std::string(number) + "\n";
    const Value v = read_ok(text);
    ASSERT_TRUE(v.get("k") && v.get("k")->as_number()) << text;
    EXPECT_EQ(write_ok(v), text);
    // The value is a single line, so the item form is the same text behind a dash.
    EXPECT_EQ(*zyaml::write_item(v), "- " + text);
  }
  // These spellings have a shorter or more usual form, or do not fit in 64 bits, so a writer that
  // formatted the parsed number again would change them.
  for (std::string_view number : {"0x1F", "0o17", "+12", ".5", "-.Inf", "0xFFFFFFFFFFFFFFFFFFFF", "0o7777777777777777777777777"}) {
    const std::string text = "k: " + std::string(number) + "\n";
    EXPECT_EQ(write_ok(read_ok(text)), text);
  }
  // Too large a magnitude becomes infinity with the sign kept, while the written text is not
  // affected.
  EXPECT_EQ(read_ok("1e400").as_number()->as_f64(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_ok("-1.5E+999").as_number()->as_f64(), -std::numeric_limits<double>::infinity());
  // This is 1e-403, below the smallest double, so it becomes zero. The next number has an exponent
  // that looks too small by itself, but 1000000e-314 is 1e-308, which a double can hold; the
  // digits and the exponent must be judged together.
  EXPECT_EQ(read_ok("0.0001e-399").as_number()->as_f64(), 0.0);
  EXPECT_EQ(read_ok("1000000e-314").as_number()->as_f64(), 1e-308);

  // Integers beyond 64 bits keep their digits: equal when the digits are, whatever the sign or zeros.
  const Value big = read_ok("123456789012345678901234567890");
  EXPECT_TRUE(big.as_number()->is_integer());
  // It counts as an integer, yet as_u64() is empty, so callers must check the result before using
  // it.
  EXPECT_FALSE(big.as_number()->as_u64());
  EXPECT_TRUE(big == read_ok("+000123456789012345678901234567890"));
  EXPECT_FALSE(big == read_ok("123456789012345678901234567891"));
  // A float close to the same magnitude is still another kind of number. In the next check the
  // digits match and the minus sign alone makes the two differ; a plus sign or leading zeros would
  // not.
  EXPECT_FALSE(big == read_ok("1.2345678901234568e+29"));
  EXPECT_FALSE(read_ok("-18446744073709551616") == read_ok("18446744073709551616"));
  // One followed by sixteen hexadecimal zeros is 2 to the power 64, the first integer past the
  // unsigned 64-bit range.
  EXPECT_EQ(read_ok("0x10000000000000000").as_number()->as_f64(), 18446744073709551616.0);
  // Hexadecimal and octal ones likewise, whatever the zeros after the prefix or the case of the digits.
  EXPECT_TRUE(read_ok("0x1ABCDEF0123456789") == read_ok("0x0001abcdef0123456789"));
  EXPECT_TRUE(read_ok("0o7777777777777777777777777") == read_ok("0o07777777777777777777777777"));
  EXPECT_FALSE(read_ok("0x1ABCDEF0123456789") == read_ok("0x1ABCDEF012345678A"));
  // Equal values are equal whatever their texts; numbers made by a program are written in their shortest form.
  EXPECT_TRUE(read_ok("1E+2") == read_ok("100.0"));
  // Negative zero without a point is an integer, so its sign does not count.
  EXPECT_TRUE(read_ok("-0") == Value(0));
  // The .0 stays because a bare 100 would read back as an integer, which is not equal to the
  // float.
  EXPECT_EQ(write_ok(Value(100.0)), "100.0\n");
  // An integer tagged as a float is written as one.
  EXPECT_EQ(write_ok(read_ok("!!float 2")), "2.0\n");
  // 1E+2 already reads as a float, so its text is kept and needs neither the tag nor an added .0.
  EXPECT_EQ(write_ok(read_ok("!!float 1E+2")), "1E+2\n");
}

TEST(YamlRead, EmptyDocumentsAreNull) {
  // Null is the result for no content, for comments alone, for repeated byte order marks and for
  // bare document markers.
  for (const char* text : {"", "# only a comment\n\n", "\xEF\xBB\xBF\xEF\xBB\xBF", "---\n", "---\n...\n", "null\n"}) {
    EXPECT_TRUE(read_ok(text).is_null()) << text;
  }
  // A view with no data at all, as a default-made one is.
  EXPECT_TRUE(read_ok(std::string_view()).is_null());
}

TEST(YamlRead, CollectionsKeepInsertionOrderAndAliasesCopy) {
  Value v = read_ok(
      "# settings\n"
      "zeta: 1\n"
      "alpha: &shared\n"
      "  list: [a, 'b', {c: ~}]\n"
      "beta: *shared\n"
      "!k tagged key: !flag yes\n"
      "? [complex, key]\n"
      ": value\n"
      "<<: merge keys stay ordinary\n");
  const Mapping* m = v.as_mapping();
  ASSERT_TRUE(m);
  // Six entries: the alias, the tagged key, the sequence key and << each count as one ordinary
  // entry.
  ASSERT_EQ(m->size(), 6u);
  EXPECT_EQ(*(*m)[0].first.as_string(), "zeta");
  EXPECT_EQ(*(*m)[1].first.as_string(), "alpha");
  // The alias gives beta the same content as alpha.
  EXPECT_TRUE(*v.get("beta") == *v.get("alpha"));
  EXPECT_TRUE(*v.get("alpha")->get("list") == seq({Value("a"), Value("b"), map({{Value("c"), Value()}})}));
  // Keys and values are looked at through their tags.
  ASSERT_TRUE(v.get("tagged key"));
  // tag() and inner() show the two halves of the tagged value; get() found it although the key
  // itself carries the tag !k.
  EXPECT_EQ(*v.get("tagged key")->tag(), "!flag");
  EXPECT_TRUE(*v.get("tagged key")->inner() == Value("yes"));
  // The sequence key is the fifth entry and is reached by position, which works because the order
  // of the text is kept.
  EXPECT_TRUE((*m)[4].first == seq({Value("complex"), Value("key")}));
  EXPECT_TRUE(*v.get("<<") == Value("merge keys stay ordinary"));
}

TEST(YamlRead, FailuresAreLocated) {
  struct Case {
    const char* text;
    const char* message;
    std::size_t line, column;
  };
  const Case cases[] = {
      {"a: 1\n b: 2\n", "mapping values are not allowed in this context", 2, 3},
      {"- a\nb: 1\n", "did not find expected '-' indicator while parsing a block collection", 2, 1},
      {"a: 1\n---\nb: 2\n", "more than one YAML document", 2, 1},
      {"a: 1\nb: 2\na: 3\n", "duplicate mapping key", 3, 1},
      {"{x: 1, x: 2}", "duplicate mapping key", 1, 8},
      {"a: *nothing\n", "unknown anchor nothing", 1, 4},
      {"a: !!int abc\n", "invalid value for the tag !!int", 1, 4},
      {"key: \"open\n", "found unexpected end of stream while scanning a quoted scalar", 2, 1},
      {"a: \xFF\n", "invalid leading UTF-8 octet", 1, 4},
  };
  for (const auto& c : cases) {
    auto v = zyaml::read(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
    EXPECT_EQ(v.error().line, c.line) << c.text;
    EXPECT_EQ(v.error().column, c.column) << c.text;
  }
  // text() is the message with the place added behind it.
  EXPECT_EQ(zyaml::read("a: 1\n---\nb: 2\n").error().text(), "more than one YAML document at line 2, column 1");
}

TEST(YamlRead, HostileInputGivesAnErrorText) {
  // Two million bytes are below the text size limit, so it is the nesting limit that has to stop
  // this. The block form reaches 200 levels by indenting two more spaces per key.
  const std::string deep_flow = std::string(1000000, '[') + std::string(1000000, ']');
  std::string deep_block;
  for (int i = 0; i < 200; ++i) deep_block += std::string(i * 2, ' ') + "k:\n";
  // Pointers spare a copy of the two long texts.
  for (const std::string* text : std::vector<const std::string*>{&deep_flow, &deep_block}) {
    auto v = zyaml::read(*text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "YAML nesting deeper than 128 levels");
    EXPECT_EQ(v.error().line.has_value(), true);
  }
  // Aliases that grow tenfold at every level.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list names the one before it ten times, so a1 stands for 100 scalars and a5 already for
  // 1,000,000, although the text stays short. The node limit therefore has to count what aliases
  // expand to, not what is written.
  for (int i = 1; i < 10; ++i) {
    std::string list;
    for (int j = 0; j < 10; ++j) list += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + list + "]\n";
  }
  auto bomb = zyaml::read(laughs);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message, "YAML document holds more than 262144 nodes");

  // One byte over the limit, and blank, so there is no syntax error that could be reported
  // instead. The error text carries no line or column.
  auto huge = zyaml::read(std::string(zyaml::max_text_bytes + 1, ' '));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "YAML text larger than 16777216 bytes");
}

// Key order is ignored at nested levels too, while sequence order, the number of entries and tags
// all count.
TEST(YamlValue, EqualityIgnoresTheOrderOfMappingKeys) {
  EXPECT_TRUE(read_ok("{a: 1, b: [x, {c: 2, d: 3}]}") == read_ok("b:\n- x\n- d: 3\n  c: 2\na: 1\n"));
  EXPECT_FALSE(read_ok("[a, b]") == read_ok("[b, a]"));
  EXPECT_FALSE(read_ok("{a: 1}") == read_ok("{a: 1, b: 2}"));
  EXPECT_FALSE(read_ok("!x 1") == read_ok("!y 1"));
  EXPECT_FALSE(read_ok("!x 1") == read_ok("1"));
  EXPECT_TRUE(read_ok(".nan") == read_ok(".NaN"));
  EXPECT_FALSE(read_ok("-1") == Value(std::uint64_t{1}));
  // Large mappings compare through a key index: same answer.
  std::string forward, backward;
  for (int i = 0; i < 200; ++i) forward += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  for (int i = 199; i >= 0; --i) backward += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  EXPECT_TRUE(read_ok(forward) == read_ok(backward));
  // The extra key must be noticed although all 200 keys of the other side are present and equal.
  EXPECT_FALSE(read_ok(forward) == read_ok(backward + "k0x: 1\n"));
  std::string changed = backward;
  // The searched text occurs once, since k77 and k177 do not have a k right before their last 7.
  // The replacement has the same five characters in length, so one value changes and nothing else.
  changed.replace(changed.find("k7: 7"), 5, "k7: 8");
  EXPECT_FALSE(read_ok(forward) == read_ok(changed));
}

// set() replaces a value where it stands and appends a new key. remove() is not order-keeping:
// taking a from a, b, c, d leaves d, b, c. Use remove_in_order() where the order of the written
// text matters.
TEST(YamlValue, MappingEditsKeepOrVacatePlaces) {
  Value v = read_ok("a: 1\nb: 2\nc: 3\n");
  v.set("b", Value("two"));
  v.set("d", Value(4));
  EXPECT_EQ(write_ok(v), "a: 1\nb: two\nc: 3\nd: 4\n");
  EXPECT_TRUE(v.remove("a"));  // the last entry takes its place
  EXPECT_EQ(write_ok(v), "d: 4\nb: two\nc: 3\n");
  EXPECT_TRUE(v.remove_in_order("b"));
  EXPECT_EQ(write_ok(v), "d: 4\nc: 3\n");
  EXPECT_FALSE(v.remove("missing"));

  Value tagged = read_ok("!box {refs: {A: 1}}");
  ASSERT_TRUE(tagged.get("refs"));
  // get() looks through the tag and points into the value itself, so the edit shows up when refs
  // is fetched again on the next line. On a scalar, set() returns false and get() returns null.
  EXPECT_TRUE(tagged.get("refs")->set("B", Value(2)));
  EXPECT_TRUE(*tagged.get("refs") == read_ok("{A: 1, B: 2}"));
  Value scalar("text");
  EXPECT_FALSE(scalar.set("k", Value(1)));
  EXPECT_EQ(scalar.get("k"), nullptr);
}

// A value takes another by copy or move, also when the other is a part of itself.
TEST(YamlValue, CopiesAndMovesWholeValues) {
  const Value tree = read_ok("a: [1, 'two', {b: !t 3}]\nc: 1E+2\n");
  Value copy = tree;
  EXPECT_TRUE(copy == tree);
  Value moved = std::move(copy);
  EXPECT_TRUE(moved == tree);
  // The number text 1E+2 survives the copy and the move, but the quotes around two do not, since
  // they are not needed.
  EXPECT_EQ(write_ok(moved), "a:\n- 1\n- two\n- b: !t 3\nc: 1E+2\n");

  Value parent = tree;
  // The source lives inside the value being overwritten, so the old content must not be released
  // before the part has been taken out.
  parent = *parent.get("a");  // a copy of a part of itself
  EXPECT_TRUE(parent == read_ok("[1, two, {b: !t 3}]"));
  // Item 2 is the mapping {b: !t 3}; moving it out must also survive the end of the sequence that
  // held it.
  parent = std::move(parent.as_sequence()->at(2));  // a part of itself, moved
  EXPECT_TRUE(parent == read_ok("{b: !t 3}"));
  Value tagged = *parent.get("b");
  tagged = std::move(*tagged.inner());
  EXPECT_TRUE(tagged == Value(3));
  Value kinds[] = {Value(), Value(true), Value("text"), Value(2.5), read_ok("[x]"), read_ok("{k: v}"), read_ok("!t x")};
  for (const Value& from : kinds) {
    // The target is a fresh copy on each turn, so kinds stays unchanged while all 49 pairs of old
    // and new kind are assigned, including a kind onto itself.
    for (Value to : kinds) {
      to = from;
      EXPECT_TRUE(to == from);
    }
  }
}

TEST(YamlWrite, BlockLayout) {
  // A profile item: keys two columns in, nested mappings two further, a sequence at its key's column.
  Value item = map({{Value("id"), Value("llm-pi-ai")},
                    {Value("config"),
                     map({{Value("providers"),
                           map({{Value("zeptu"),
                                 map({{Value("displayName"), Value("Zeptu")},
                                      {Value("apiKeyEnv"), Value("ZEPTU_DSH_API_KEY")},
                                      {Value("api"), Value("openai-completions")},
                                      {Value("baseURL"), Value("https://gw.test/v1")},
                                      {Value("models"), seq({map({{Value("id"), Value("m1")}, {Value("name"), Value("Model One")}}),
                                                             map({{Value("id"), Value("m2")}})})}})}})}})}});
  auto text = zyaml::write_item(item);
  // The error is streamed on failure alone, so error() is not called on a good result.
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "- id: llm-pi-ai\n"
            "  config:\n"
            "    providers:\n"
            "      zeptu:\n"
            "        displayName: Zeptu\n"
            "        apiKeyEnv: ZEPTU_DSH_API_KEY\n"
            "        api: openai-completions\n"
            "        baseURL: https://gw.test/v1\n"
            "        models:\n"
            "        - id: m1\n"
            "          name: Model One\n"
            "        - id: m2\n");
  // The first key shares the line with the dash, and the next one is indented two columns to line
  // up with it.
  EXPECT_EQ(*zyaml::write_item(map({{Value("disabled"), Value(false)}, {Value("id"), Value("credentials")}})),
            "- disabled: false\n  id: credentials\n");
  // A credential document written whole.
  EXPECT_EQ(write_ok(map({{Value("version"), Value(1)},
                          {Value("refs"), map({{Value("ZEPTU_DSH_API_KEY"), Value("sk-1")}})},
                          {Value("records"), map({})}})),
            "version: 1\nrefs:\n  ZEPTU_DSH_API_KEY: sk-1\nrecords: {}\n");
  // Empty collections need the bracket form, as a block form would have no lines to show. The
  // quotes in !secret '5' keep the text a text, because !secret 5 reads as a tagged integer.
  EXPECT_EQ(write_ok(map({{Value("empty"), seq({})}, {Value("none"), Value()}, {Value("tag"), Value::tagged("!secret", Value("5"))}})),
            "empty: []\nnone: null\ntag: !secret '5'\n");
}

TEST(YamlWrite, EveryValueReadsBackEqual) {
  // The texts look like other types, carry YAML signs, or have spaces and line ends at their
  // edges. The one with a zero byte is given a length, as it would otherwise be cut at that byte.
  const Value values[] = {
      Value("true"), Value("12"), Value(""), Value("null"), Value("~"), Value("yes"), Value("Off"), Value("1.2.3"),
      Value("2024-01-01"), Value("1_000"), Value("a: b"), Value("- x"), Value("#c"), Value(" lead"), Value("trail "),
      Value("multi\nline\n"), Value("no end\nline"), Value("kept\n\n\n"), Value("\n lead"), Value("trail \nx"), Value("\xC3\xA9t\xC3\xA9 \xE2\x9C\x93"), Value("quote ' and \" both"), Value("ctl \x01"), Value(std::string("nul \0 inside", 13)),
      Value(1.0), Value(-0.5), Value(1e300), Value(5e-324), Value(std::numeric_limits<double>::infinity()),
      Value(std::nan("")), Value(std::numeric_limits<std::int64_t>::min()), Value(std::numeric_limits<std::uint64_t>::max()),
      Value::tagged("!x", Value("true")), Value::tagged("tag:yaml.org,2002:binary", Value("aGk=")),
      Value::tagged("!list", seq({Value(1)})), map({{seq({Value("complex")}), Value("key")}, {Value(3), Value(true)}}),
      seq({seq({}), map({}), seq({seq({Value("nested")})})}),
  };
  for (const auto& v : values) {
    const std::string text = write_ok(v);
    EXPECT_TRUE(read_ok(text) == v) << text;
    auto item = zyaml::write_item(v);
    ASSERT_TRUE(item);
    // The item form is a sequence of one, so it is compared with the value wrapped in a sequence.
    EXPECT_TRUE(read_ok(*item) == seq({v})) << *item;
  }
  // Texts that would read as something else are quoted; others are not.
  EXPECT_EQ(write_ok(Value("true")), "'true'\n");
  // This reader takes a bare yes as text, but YAML 1.1 readers take it as a boolean; the quotes
  // make both agree.
  EXPECT_EQ(write_ok(Value("yes")), "'yes'\n");
  // With nothing after the colon the value would read as null, so the empty text needs quotes.
  EXPECT_EQ(write_ok(map({{Value("k"), Value("")}})), "k: ''\n");
  // The literal block form keeps one final line end, which is what this text has.
  EXPECT_EQ(write_ok(map({{Value("text"), Value("one\ntwo\n")}})), "text: |\n  one\n  two\n");
  // A colon without a space behind it does not start a mapping value, so no quotes are needed.
  EXPECT_EQ(write_ok(map({{Value("url"), Value("https://x.test/v1")}})), "url: https://x.test/v1\n");
}

TEST(YamlWrite, RefusesWhatYamlCannotHold) {
  // A YAML node can carry one tag, so a tag directly around another has no written form.
  EXPECT_FALSE(zyaml::write(Value::tagged("!a", Value::tagged("!b", Value(1)))));
  EXPECT_FALSE(zyaml::write(Value::tagged("", Value(1))));
  // A mapping built in code may hold the same key twice, so the writer has to find the repeat
  // itself; here it is not next to the first one.
  EXPECT_EQ(zyaml::write(map({{Value("k"), Value(1)}, {Value("j"), Value(2)}, {Value("k"), Value(3)}})).error(),
            "YAML writer failed: a mapping key appears twice");
  EXPECT_EQ(zyaml::write(Value("bad \xFF")).error(), "YAML writer failed: a text or tag that is not UTF-8");
  EXPECT_EQ(zyaml::write(Value::tagged("!\xFF", Value::sequence())).error(), "YAML writer failed: a tag that is not UTF-8");
  Value deep = Value(1);
  // Each turn wraps the value in one more sequence, giving 300 levels against the limit of 128.
  for (int i = 0; i < 300; ++i) deep = seq({deep});
  auto text = zyaml::write(deep);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "YAML value nested deeper than 128 levels");
}

// One item of a root block sequence is replaced in the text, and the edited text reads back to the
// expected items while every other byte stays.
TEST(YamlUse, ReplacingOneRootItemInTextReadsBack) {
  // The anchor is in the first item and its alias in the last, so the edited text can be read only
  // if both neighbours survive the replacement.
  const std::string patch =
      "# profile\n"
      "- id: first\n"
      "  value: &v 1   # kept\n"
      "\n"
      "# about the second\n"
      "- id: llm-pi-ai\n"
      "  config: {}\n"
      "- id: last\n"
      "  ref: *v\n";
  Value before = read_ok(patch);
  ASSERT_EQ(before.as_sequence()->size(), 3u);
  Value replacement = map({{Value("id"), Value("llm-pi-ai")},
                           {Value("config"), map({{Value("providers"), map({{Value("zeptu"), map({{Value("api"), Value("x")}})}})}})}});
  auto rendered = zyaml::write_item(replacement);
  ASSERT_TRUE(rendered);
  // The cut starts at the dash, so the comment above the second item stays, and it ends where the
  // next item begins. The rendered item ends with a line end, which lets the pieces be joined
  // directly.
  const std::size_t start = patch.find("- id: llm-pi-ai");
  const std::size_t end = patch.find("- id: last");
  const std::string edited = patch.substr(0, start) + *rendered + patch.substr(end);
  // A copy, so that before still holds the original items for the carriage-return check below.
  Sequence expected = *before.as_sequence();
  expected[1] = replacement;
  EXPECT_TRUE(read_ok(edited) == seq(expected));
  EXPECT_EQ(edited.substr(0, start), patch.substr(0, start));
  // Carriage-return line ends read the same.
  std::string crlf;
  for (char c : patch) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(read_ok(crlf) == before);
  // A wrong edit is caught by the same comparison.
  const std::string broken = patch.substr(0, start) + *rendered + "  extra: 1\n" + patch.substr(end);
  EXPECT_FALSE(read_ok(broken) == seq(expected));
}

}  // namespace
