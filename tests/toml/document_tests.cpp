/*
 * Checks that a TOML document can be read, edited and written back without disturbing the text
 * around an edit. Reading tests compare decoded values and error texts; editing tests pair a text
 * before with the exact text expected after, and run() also reads the result again. Two broader
 * tests derive their edits from a corpus: one compares each result with a plain value computed by
 * edited(), the other compares a chain of edits on one document with the same chain reread after
 * every step. The last tests run whole sequences of edits twice to show that the second run
 * changes nothing, and check that verify() refuses a misplaced key.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "toml/document.hpp"
#include "toml/reader_view.hpp"

namespace {

using ztoml::Decoration;
using ztoml::Document;
using ztoml::Kind;
using ztoml::TableForm;
using ztoml::Value;

// A parse failure is recorded with EXPECT, which does not stop the test, and the caller gets an
// empty Document. Callers that go on to dereference an item therefore check it first where the
// text varies from case to case.
Document read(std::string_view text) {
  auto doc = Document::parse(text);
  EXPECT_TRUE(doc) << doc.error();
  return doc ? std::move(*doc) : Document();
}

// A configuration written by hand, with everything a person may put in one.
const std::string kRich =
    "\xEF\xBB\xBF# Codex settings\n"
    "model = \"gpt-5\"   # pinned by hand\n"
    "  'quoted key' = 'literal \\ text'\n"
    "profile = \"work\"\n"
    "numbers = [\n"
    "  1, 0x1F,   # hex\n"
    "  1_000,\n"
    "]\n"
    "when = 1979-05-27 07:32:00Z\n"
    "ratio = -1.5e3\n"
    "tools.web.enabled = true\n"
    "\n"
    "[profiles.work]\n"
    "model = \"o3\"\n"
    "inline = { a = 1, b.c = \"x\" }\n"
    "\n"
    "# providers below\n"
    "[[servers]]\n"
    "name = \"\"\"\n"
    "multi\\\n"
    "   line\"\"\"\n"
    "[[servers]]\n"
    "name = \"second\"\n";

// The text starts with a UTF-8 byte order mark and mixes quoting styles, number notations and
// table forms, so the byte comparison fails if parsing normalises anything: 0x1F and 1_000 have to
// come back as written although they are read as 31 and 1000.
TEST(TomlRead, KeepsEveryByteAndReadsEveryForm) {
  Document doc = read(kRich);
  EXPECT_EQ(doc.to_string(), kRich);

  EXPECT_EQ(*doc.get({"model"})->as_string(), "gpt-5");
  EXPECT_EQ(*doc.get({"quoted key"})->as_string(), "literal \\ text");
  auto numbers = doc.get({"numbers"});
  ASSERT_TRUE(numbers);
  ASSERT_EQ(numbers->kind(), Kind::array);
  ASSERT_EQ(numbers->size(), 3u);
  EXPECT_EQ(numbers->at(1)->as_integer(), 31);
  EXPECT_EQ(numbers->at(2)->as_integer(), 1000);
  EXPECT_EQ(doc.get({"when"})->kind(), Kind::offset_datetime);
  EXPECT_EQ(doc.get({"ratio"})->as_float(), -1500.0);
  // The form tells how a table came to exist: tools only through the dotted key tools.web.enabled,
  // profiles only because [profiles.work] names it, and profiles.work through its own header.
  // Edits depend on this, since a new key is written differently for each form.
  EXPECT_EQ(doc.get({"tools"})->form(), TableForm::dotted);
  EXPECT_EQ(doc.get({"tools", "web", "enabled"})->as_bool(), true);
  EXPECT_EQ(doc.get({"profiles"})->form(), TableForm::implicit);
  EXPECT_EQ(doc.get({"profiles", "work"})->form(), TableForm::header);
  EXPECT_EQ(*doc.get({"profiles", "work", "inline", "b", "c"})->as_string(), "x");
  EXPECT_EQ(doc.get({"profiles", "work", "inline"})->kind(), Kind::inline_table);
  // Keys come in the order of their first appearance in the text, and a table that exists only
  // through a longer key or header takes its place where that key or header stands: tools after
  // ratio, profiles after tools.
  EXPECT_EQ(doc.root().keys(), (std::vector<std::string>{"model", "quoted key", "profile", "numbers", "when", "ratio",
                                                         "tools", "profiles", "servers"}));
  auto servers = doc.get({"servers"});
  ASSERT_EQ(servers->kind(), Kind::array_of_tables);
  ASSERT_EQ(servers->size(), 2u);
  // The line break right after the opening quotes is dropped, and the backslash at the end of
  // "multi" swallows the line break and the spaces before "line", which leaves "multiline".
  EXPECT_EQ(*servers->at(0)->get("name")->as_string(), "multiline");
  EXPECT_EQ(*servers->at(1)->get("name")->as_string(), "second");
  // A path that goes on below a string finds nothing and is no error. The same holds for a key
  // below an array of tables, whose elements are reached by position with at().
  EXPECT_FALSE(doc.get({"model", "deeper"}));
  EXPECT_FALSE(doc.get({"servers", "name"}));
}

// Pairs one spelling with the value it stands for. Less obvious ones: five quotes at the end of a
// multi-line string are two quotes of content and the three that close it, and CRLF inside such a
// string is decoded as a single line feed.
TEST(TomlRead, DecodesStringsAndNumbers) {
  struct Case {
    std::string text;
    Value expected;
  };
  const Case cases[] = {
      {R"(v = "tab\there \u00E9 \U0001F600 \"q\"")", Value("tab\there \xC3\xA9 \xF0\x9F\x98\x80 \"q\"")},
      {"v = '''\nraw '' text'''", Value("raw '' text")},
      {"v = \"\"\"two\"\"\"\"\"", Value("two\"\"")},
      {"v = \"\"\"\r\nfirst\r\nsecond\"\"\"", Value("first\nsecond")},
      {"v = 0o17", Value(15)},
      {"v = 0b101", Value(5)},
      {"v = -9223372036854775808", Value(std::int64_t{INT64_MIN})},
      {"v = +inf", Value(std::numeric_limits<double>::infinity())},
      {"v = 6.02e+23", Value(6.02e23)},
      {"v = false", Value(false)},
  };
  for (const auto& c : cases) {
    Document doc = read(c.text);
    auto item = doc.get({"v"});
    ASSERT_TRUE(item) << c.text;
    EXPECT_TRUE(*item->value() == c.expected) << c.text;
    // Decoding must not touch the stored text: the CRLF that the value above lost, for example, is
    // still there when the document is written.
    EXPECT_EQ(doc.to_string(), c.text);
  }
}

TEST(TomlRead, RefusesWithTheReaderMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"a = ", "Error while parsing key-value pair: encountered end-of-file at line 1, column 5"},
      {"a = 1\na = 2", "Error while parsing key-value pair: cannot redefine existing integer 'a' at line 2, column 5"},
  };
  for (const auto& [text, message] : cases) {
    auto doc = Document::parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error(), message);
  }
  // Here only the presence of a position is required, not the wording. The texts cover a table
  // defined twice, an unclosed string, an empty array element, two pairs on one line, a pair
  // without a key, and a carriage return with no line feed after it.
  for (std::string text : {"[a]\n[a]\n", "a = \"open\n", "x = [1,,2]", "a = 1 b = 2", "= 1", "a = 1\r"}) {
    auto doc = Document::parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_NE(doc.error().find(" at line "), std::string::npos) << doc.error();
  }
}

// TOML 1.1, as the clients read it: kept byte for byte and read as the TOML reader reads it.
TEST(TomlRead, ReadsToml11) {
  struct Case {
    std::string text;
    ztoml::Path path;
    // When it is empty only the kind is compared, so the dates, the times and the array of times
    // need no expected Value built for them.
    std::optional<Value> value;  // none: a date or time of the given kind
    Kind kind;
  };
  // The escapes yield characters, not raw bytes: \xff is U+00FF and so becomes the two UTF-8 bytes
  // C3 BF. The tables in braces try comments, line breaks and a comma before the closing brace,
  // and the times leave out the seconds.
  const Case cases[] = {
      {"set = {\n  A = \"1\", # note\n}\n", {"set", "A"}, Value("1"), Kind::string},
      {"set = {\n  # first\n  A = 1,\n  B = { c = 2, }, # inner\n}\n", {"set", "B", "c"}, Value(2), Kind::integer},
      {"t = { a = [1,\n 2], b.c = 3\n , d = 4 }\n", {"t", "b", "c"}, Value(3), Kind::integer},
      {"t = { a = 1, }\n", {"t", "a"}, Value(1), Kind::integer},
      {"t = {\n  # nothing yet\n}\n", {"t"}, Value::table({}), Kind::inline_table},
      {"e = \"\\x41\\e\\xff\"\n", {"e"}, Value("A\x1B\xC3\xBF"), Kind::string},
      {"e = \"\"\"\\x09\\e\"\"\"\n", {"e"}, Value("\t\x1B"), Kind::string},
      {"tea = 16:30\n", {"tea"}, std::nullopt, Kind::local_time},
      {"d = 1979-05-27T07:32Z\n", {"d"}, std::nullopt, Kind::offset_datetime},
      {"d = 1979-05-27 07:32\n", {"d"}, std::nullopt, Kind::local_datetime},
      {"d = 1979-05-27T07:32-07:00 # offset\n", {"d"}, std::nullopt, Kind::offset_datetime},
      {"l = [16:30, 07:32:00]\n", {"l"}, std::nullopt, Kind::array},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Document doc = read(c.text);
    EXPECT_EQ(doc.to_string(), c.text);
    auto item = doc.get(c.path);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind(), c.kind);
    if (c.value) {
      EXPECT_TRUE(item->to_value() == *c.value);
    }
    EXPECT_TRUE(toml_check::agrees(doc));
    // No edit has been made yet, so this also shows that verify() accepts a document that was only
    // read.
    EXPECT_TRUE(doc.verify());
  }
}

// What TOML 1.1 refuses stays refused, also what the TOML reader's switch for it takes beyond 1.1.
TEST(TomlRead, RefusesWhatToml11Refuses) {
  // Each text is paired with the part of the message that names the reason, so a refusal for some
  // unrelated reason does not pass. The offending text is on the first line in every case, which
  // the position check below relies on.
  const std::pair<std::string, std::string> beyond[] = {
      {"a+b = 1\n", "a bare key holds only ASCII letters"},
      {"[a+b]\n", "a bare key holds only ASCII letters"},
      {"\xD0\xBA\xD0\xBB = 1\n", "a bare key holds only ASCII letters"},
      {"t = { \xC3\xA9 = 1 }\n", "a bare key holds only ASCII letters"},
      {"x = 0x1p3\n", "a hexadecimal float"},
      {"x = 0x1.8P-1\n", "a hexadecimal float"},
  };
  for (const auto& [text, message] : beyond) {
    auto doc = Document::parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_NE(doc.error().find(message), std::string::npos) << doc.error();
    EXPECT_NE(doc.error().find(" at line 1, column "), std::string::npos) << doc.error();
  }
  // Near misses of the new syntax: a doubled or lone comma in braces, a line break between a key
  // and its value, a time with a fraction but no seconds or with a digit too few, and \x with
  // fewer than two digits.
  for (std::string text : {"t = { a = 1,, }\n", "t = { , }\n", "t = {,}\n", "t = { a\n = 1 }\n", "t = { a =\n 1 }\n",
                           "t = 16:30.5\n", "t = 6:30\n", "t = 16:3\n", "e = \"\\x4\"\n", "e = \"\\x\"\n",
                           "e = 'a' \\e\n", "d = 1979-05-27T07\n", "t = { a = 1 }, b = 2\n"}) {
    auto doc = Document::parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_NE(doc.error().find(" at line "), std::string::npos) << doc.error();
  }
}

// Input of extreme depth or size has to end in an error value. A reader that recursed once per
// level without a limit could exhaust the stack on these texts and end the test program instead of
// failing one check.
TEST(TomlRead, HostileInputGivesAnErrorText) {
  const std::string deep_array = "x = " + std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_inline = [] {
    std::string t = "x = ";
    // 200 levels are above the limit of 128 but far fewer than in the array case, as the point is
    // the kind of nesting: tables in braces count towards the same limit as brackets.
    for (int i = 0; i < 200; ++i) t += "{ a = ";
    t += "1";
    for (int i = 0; i < 200; ++i) t += " }";
    return t;
  }();
  std::string long_key;
  // A dotted key makes one table level per part, so a text without a single bracket can nest a
  // million deep.
  for (int i = 0; i < 1000000; ++i) long_key += "a.";
  long_key += "a = 1";
  // Cuts the last four characters, " = 1", off the dotted key and puts the rest in brackets, so
  // the same depth is tried in a table header.
  std::string long_header = "[" + long_key.substr(0, long_key.size() - 4) + "]";
  for (const std::string* text : std::vector<const std::string*>{&deep_array, &deep_inline, &long_key, &long_header}) {
    auto doc = Document::parse(*text);
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().find("TOML nesting deeper than 128 levels at line 1"), std::string::npos) << doc.error();
  }
  // Too many items, however shallow; the same bytes inside a string are fine.
  std::string wide = "x = [";
  // The <= gives one element more than max_items, so the array alone is over the limit whatever
  // else is counted as an item.
  for (std::size_t i = 0; i <= Document::max_items; ++i) wide += "1,";
  wide += "]";
  auto many = Document::parse(wide);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), "TOML document holds more than 262144 items");
  // substr(5) drops "x = [", and the remaining digits and commas go into a literal string. That is
  // a single value, so the same bytes pass: the limit applies to items, not to characters that
  // look like separators.
  EXPECT_TRUE(Document::parse("x = '" + wide.substr(5) + "'"));

  // The text is one long comment and holds no items, so nothing but its size can be the reason for
  // the refusal. It is one byte over the limit.
  auto huge = Document::parse(std::string(Document::max_text_bytes + 1, '#'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "TOML document larger than 16777216 bytes");
  // Strings may hold brackets and dots freely.
  EXPECT_TRUE(Document::parse("x = \"" + std::string(5000, '[') + std::string(5000, '.') + "\""));
}

// ---- edits ------------------------------------------------------------------------------------

struct EditCase {
  // Shown by SCOPED_TRACE in run(), so a failure names the case it came from.
  const char* name;
  std::string before;
  // Works on the document parsed from before, and its result must be a success: run() stops the
  // case on an error, so refused edits are tested elsewhere.
  std::function<common::Result<void>(Document&)> edit;
  std::string after;
};

// Builds an edit for EditCase. remove() has two ways of not removing: an error, and a success
// holding false when nothing is at the path. The second is turned into an error too, so a mistyped
// path in a case is reported as such. The path is captured by value because the function is called
// after removal() has returned.
std::function<common::Result<void>(Document&)> removal(ztoml::Path path) {
  return [path](Document& d) -> common::Result<void> {
    auto removed = d.remove(path);
    if (!removed) return std::unexpected(removed.error());
    if (!*removed) return common::fail("nothing removed");
    return {};
  };
}

// The ASSERT leaves only this function, so the remaining cases of the calling test still run.
void run(const EditCase& c) {
  SCOPED_TRACE(c.name);
  Document doc = read(c.before);
  auto done = c.edit(doc);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(doc.to_string(), c.after);
  // The edited text reads again, as the TOML reader reads it.
  Document again = read(doc.to_string());
  // Parsing and writing the edited text must give the same bytes, which shows that the edit
  // produced valid TOML and not just the expected characters.
  EXPECT_EQ(again.to_string(), doc.to_string());
  EXPECT_TRUE(toml_check::agrees(doc));
}

TEST(TomlEdit, ReplacesValues) {
  // A comment after a value belongs to its place, not to the value: a replacement keeps it unless
  // Decoration::drop is given, and a value copied from another key brings its quotes along but not
  // its comment. When a table gives way to a value, the tables under it go too, and the value
  // joins the root keys above the first header, because below one it would belong to that header's
  // table.
  const EditCase cases[] = {
      {"a string keeps its trailing comment", "model = \"old\"   # pinned\nother = 1\n",
       [](Document& d) { return d.set({}, "model", Value("new")); }, "model = \"new\"   # pinned\nother = 1\n"},
      {"dropping the decoration loses the comment", "  type = 'old' # mine\n",
       [](Document& d) { return d.set({}, "type", Value("openai_responses"), Decoration::drop); },
       "  type = \"openai_responses\"\n"},
      {"a value of another kind keeps the decoration", "effort =   3 # n\n",
       [](Document& d) { return d.set({}, "effort", Value("high")); }, "effort =   \"high\" # n\n"},
      {"an entry of an inline table", "p = { a = 1, b = \"x\" }\n",
       [](Document& d) { return d.set({"p"}, "b", Value("y")); }, "p = { a = 1, b = \"y\" }\n"},
      {"an inline entry dropped whole", "p = { a = 1, b = \"x\"   }\n",
       [](Document& d) { return d.set({"p"}, "b", Value("y"), Decoration::drop); }, "p = { a = 1, b = \"y\" }\n"},
      {"a table gives way to a value in the root", "a = 1\n\n[model]\nname = \"x\"\n\n[model.deep]\nk = 1\n\n[other]\n",
       [](Document& d) { return d.set({}, "model", Value("gpt")); }, "a = 1\nmodel = \"gpt\"\n\n[other]\n"},
      {"a dotted table gives way to a value", "tools.a = 1\ntools.b = 2\nx = 3\n",
       [](Document& d) { return d.set({}, "tools", Value(false)); }, "x = 3\ntools = false\n"},
      {"a value copied from another key keeps its written form", "model = 'lit'  # root\n[profiles.p]\nmodel = \"x\" # p\n",
       [](Document& d) { return d.set({"profiles", "p"}, "model", *d.get({"model"})->value()); },
       "model = 'lit'  # root\n[profiles.p]\nmodel = 'lit' # p\n"},
      {"a multi-line array replaced", "list = [\n  1,\n  2,\n] # end\n",
       [](Document& d) { return d.set({}, "list", Value::array({Value("a"), Value(2.0)})); },
       "list = [\"a\", 2.0] # end\n"},
  };
  for (const auto& c : cases) run(c);
}

TEST(TomlEdit, AddsKeys) {
  // A header claims every key after it, so a root key has to go above the first one, and above the
  // comment block that leads it. Where the parent exists only through [a.b], a header [a] is
  // written first to hold the new key. Indentation and CRLF are taken from the surrounding text, a
  // last line without a line break gets one before the new key, and a key with a blank is quoted.
  const EditCase cases[] = {
      {"a root key goes after the root keys, before the first table", "a = 1\n\n# tables\n[t]\nk = 1\n",
       [](Document& d) { return d.set({}, "model", Value("m")); }, "a = 1\nmodel = \"m\"\n\n# tables\n[t]\nk = 1\n"},
      {"a root key in a file with only tables goes above them with a blank line", "# top\n\n# about t\n[t]\nk = 1\n",
       [](Document& d) { return d.set({}, "model", Value("m")); }, "# top\n\nmodel = \"m\"\n\n# about t\n[t]\nk = 1\n"},
      {"a root key in an empty file", "", [](Document& d) { return d.set({}, "model", Value("m")); },
       "model = \"m\"\n"},
      {"a root key after a last line without a line break", "a = 1",
       [](Document& d) { return d.set({}, "b", Value(2)); }, "a = 1\nb = 2\n"},
      {"a key in a table keeps the indentation of its keys", "[t]\n    k = 1\n\n[u]\n",
       [](Document& d) { return d.set({"t"}, "new key", Value(true)); }, "[t]\n    k = 1\n    \"new key\" = true\n\n[u]\n"},
      {"a key in an empty table", "[t]\n[u]\nx = 1\n", [](Document& d) { return d.set({"t"}, "k", Value(1)); },
       "[t]\nk = 1\n[u]\nx = 1\n"},
      {"a key in an inline table", "p = { a = 1 } # c\n", [](Document& d) { return d.set({"p"}, "b", Value(2)); },
       "p = { a = 1, b = 2 } # c\n"},
      {"a key in an empty inline table", "p = {}\n", [](Document& d) { return d.set({"p"}, "b", Value(2)); },
       "p = { b = 2 }\n"},
      {"a key in a table made by dotted keys", "tools.web = 1\nother = 2\n",
       [](Document& d) { return d.set({"tools"}, "shell", Value(3)); }, "tools.web = 1\ntools.shell = 3\nother = 2\n"},
      {"a key in an implied table gets its header", "[a.b]\nk = 1\n",
       [](Document& d) { return d.set({"a"}, "x", Value(1)); }, "[a]\nx = 1\n\n[a.b]\nk = 1\n"},
      {"a document with CRLF line ends gets CRLF", "a = 1\r\n[t]\r\nk = 1\r\n",
       [](Document& d) { return d.set({}, "b", Value(2)); }, "a = 1\r\nb = 2\r\n[t]\r\nk = 1\r\n"},
  };
  for (const auto& c : cases) run(c);
}

TEST(TomlEdit, EditsAroundToml11Text) {
  const std::string two = "p = {\n  a = 1, # one\n  b = 2, # two\n}\n";
  // Inside braces the comma decides the layout. In "a = 1 # one" it has to go before the comment,
  // which would otherwise swallow it, and a key added to braces holding only a comment goes in
  // front of that comment for the same reason. An entry that ended with a comma is followed by one
  // that does too. A comment after the comma is not part of the value's decoration, so it survives
  // Decoration::drop.
  const EditCase cases[] = {
      {"a key after an entry with its comma, on a line of its own", "p = {\n  a = 1, # one\n}\n",
       [](Document& d) { return d.set({"p"}, "b", Value(2)); }, "p = {\n  a = 1, # one\n  b = 2,\n}\n"},
      {"a key after an entry without a comma", "p = {\n\ta = 1 # one\n}\n",
       [](Document& d) { return d.set({"p"}, "b", Value(2)); }, "p = {\n\ta = 1, # one\n\tb = 2\n}\n"},
      {"a key after a trailing comma on one line", "p = { a = 1, }\n",
       [](Document& d) { return d.set({"p"}, "b", Value(2)); }, "p = { a = 1, b = 2, }\n"},
      {"CRLF line ends inside braces", "p = {\r\n  a = 1,\r\n}\r\n",
       [](Document& d) { return d.set({"p"}, "b", Value(2)); }, "p = {\r\n  a = 1,\r\n  b = 2,\r\n}\r\n"},
      {"a key in braces that hold only a comment", "p = { # none yet\n}\n",
       [](Document& d) { return d.set({"p"}, "b", Value(2)); }, "p = { b = 2 # none yet\n}\n"},
      {"a dotted key in a table across lines", "p = {\n  q.a = 1,\n}\n",
       [](Document& d) { return d.set({"p", "q"}, "b", Value(2)); }, "p = {\n  q.a = 1,\n  q.b = 2,\n}\n"},
      {"an entry on its own line goes with its comment", two, removal({"p", "a"}), "p = {\n  b = 2, # two\n}\n"},
      {"the last entry on its own line", two, removal({"p", "b"}), "p = {\n  a = 1, # one\n}\n"},
      {"the last entry, the comment before it stays", "p = {\n  a = 1, # one\n  b = 2 }\n", removal({"p", "b"}),
       "p = {\n  a = 1, # one\n   }\n"},
      {"a value replaced keeps the comment after its comma", two,
       [](Document& d) { return d.set({"p"}, "a", Value(5), Decoration::drop); },
       "p = {\n  a = 5, # one\n  b = 2, # two\n}\n"},
      {"the whole multi-line table replaced", "x = 1\np = {\n  a = 1, # one\n} # after\ny = 2\n",
       [](Document& d) { return d.set({}, "p", Value::table({{"k", Value("v")}})); },
       "x = 1\np = { k = \"v\" } # after\ny = 2\n"},
      {"root keys around times without seconds and new escapes",
       "tea = 16:30\nesc = \"\\e\\x41\"\nwhen = 1979-05-27 07:32\n\n[t]\nk = { a = 1, }\n",
       [](Document& d) -> common::Result<void> {
         // Three edits on one document: tea changes from a time to a string in its place, model
         // joins the root keys above [t], and n goes below the table in braces that ends with a
         // comma. The first error ends the sequence.
         if (auto r = d.set({}, "tea", Value("17:00")); !r) return r;
         if (auto r = d.set({}, "model", Value("m")); !r) return r;
         return d.set({"t"}, "n", Value(1));
       },
       "tea = \"17:00\"\nesc = \"\\e\\x41\"\nwhen = 1979-05-27 07:32\nmodel = \"m\"\n\n[t]\nk = { a = 1, }\nn = 1\n"},
  };
  for (const auto& c : cases) run(c);
}

// A table made by dotted keys gets a new key right after its last dotted key, in the section of those
// keys, even when a later header defines a table under it.
TEST(TomlEdit, KeyOfADottedTableStaysInItsSection) {
  // At the end of the text the new key would fall under the last header: zeptu.base_url below
  // [providers.zeptu.headers] would be read as providers.zeptu.headers.zeptu.base_url. The prefix
  // written is relative to the enclosing header, so x.y.n is written inside [t], not t.x.y.n.
  const EditCase cases[] = {
      {"a provider written with dotted keys, its headers in a later table",
       "default_model = \"mine\"\n\n[providers]\nzeptu.type = \"openai_responses\"\n\n[providers.zeptu.headers]\n"
       "x-team = \"a\"\n",
       [](Document& d) -> common::Result<void> {
         // The second call has to find the key that the first one wrote as the last dotted key,
         // which is why api_key follows base_url and not type.
         if (auto r = d.set_path({"providers", "zeptu", "base_url"}, Value("https://gw.test/v1")); !r) return r;
         return d.set_path({"providers", "zeptu", "api_key"}, Value("sk-1"));
       },
       "default_model = \"mine\"\n\n[providers]\nzeptu.type = \"openai_responses\"\nzeptu.base_url = "
       "\"https://gw.test/v1\"\nzeptu.api_key = \"sk-1\"\n\n[providers.zeptu.headers]\nx-team = \"a\"\n"},
      {"the root example: a.b and then [a.c]", "a.b = 1\n[a.c]\nd = 2\n",
       [](Document& d) { return d.set({"a"}, "e", Value(3)); }, "a.b = 1\na.e = 3\n[a.c]\nd = 2\n"},
      {"deeper dotted keys in a header table", "[t]\nx.y.z = 1\nother = 2\n[t.x.w]\nq = 1\n",
       [](Document& d) { return d.set({"t", "x", "y"}, "n", Value(4)); },
       "[t]\nx.y.z = 1\nx.y.n = 4\nother = 2\n[t.x.w]\nq = 1\n"},
  };
  for (const auto& c : cases) run(c);
}

TEST(TomlEdit, MissingTablesOnAPathBecomeInlineTables) {
  Document doc;
  // Starts from an empty document, so this call creates both providers and zeptu in braces. The
  // next two find them and only add entries to the inner table.
  ASSERT_TRUE(doc.set_path({"providers", "zeptu", "type"}, Value("openai_responses")));
  ASSERT_TRUE(doc.set_path({"providers", "zeptu", "base_url"}, Value("https://gw.test/v1")));
  ASSERT_TRUE(doc.set_path({"providers", "zeptu", "api_key"}, Value("sk-1")));
  ASSERT_TRUE(doc.set_path({"default_model"}, Value("zeptu_m")));
  ASSERT_TRUE(doc.set_path({"models", "zeptu_m"},
                           Value::table({{"provider", Value("zeptu")}, {"model", Value("m")}, {"max_context_size", Value(200000)}})));
  EXPECT_EQ(doc.to_string(),
            "providers = { zeptu = { type = \"openai_responses\", base_url = \"https://gw.test/v1\", api_key = \"sk-1\" } }\n"
            "default_model = \"zeptu_m\"\n"
            "models = { zeptu_m = { provider = \"zeptu\", model = \"m\", max_context_size = 200000 } }\n");

  // Existing standard tables are edited in place and keep their form.
  Document kept = read("[providers.zeptu]\ntype = \"old\" # c\n\n[models]\n");
  // With drop the comment "# c" goes along with the old value; the header above it is untouched.
  ASSERT_TRUE(kept.set_path({"providers", "zeptu", "type"}, Value("openai_responses"), Decoration::drop));
  ASSERT_TRUE(kept.set_path({"providers", "zeptu", "api_key"}, Value("k")));
  // models has a header of its own, so only zeptu_a is created in braces, as an ordinary key below
  // that header.
  ASSERT_TRUE(kept.set_path({"models", "zeptu_a", "provider"}, Value("zeptu")));
  EXPECT_EQ(kept.to_string(),
            "[providers.zeptu]\ntype = \"openai_responses\"\napi_key = \"k\"\n\n[models]\nzeptu_a = { provider = \"zeptu\" }\n");

  // A value that is not a table is not overwritten to make room for the path. The message names
  // the part of the path that blocks it, here providers, not the whole path.
  Document scalar = read("providers = 1\n");
  auto refused = scalar.set_path({"providers", "zeptu", "type"}, Value("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The TOML key providers is not a table");
  EXPECT_EQ(scalar.to_string(), "providers = 1\n");
}

// An ordered list of pairs: set_table writes the entries in this order, and kManagedBody spells
// out the same five lines. A change to one needs the same change in the other, and a change in
// their number also affects the size check in ConnectionEditsReachAFixedPoint.
const Value::Table kManaged = {{"name", Value("Zeptu Connect")},
                               {"base_url", Value("https://gw.test/v1")},
                               {"wire_api", Value("responses")},
                               {"experimental_bearer_token", Value("sk-1")},
                               {"requires_openai_auth", Value(true)}};
const std::string kManagedBody =
    "name = \"Zeptu Connect\"\nbase_url = \"https://gw.test/v1\"\nwire_api = \"responses\"\n"
    "experimental_bearer_token = \"sk-1\"\nrequires_openai_auth = true\n";

TEST(TomlEdit, PutsStandardTables) {
  // Placement depends on what is there already. A table with its own header is rewritten where it
  // stands, losing its old keys and its header comment; a new one goes after its siblings, or to
  // the end of the text with one blank line before it. An entry in braces cannot become a header
  // table in place, so it is taken out and the header is written below its parent's keys.
  const EditCase cases[] = {
      {"a new table is appended at the end with one blank line before it", "model = \"m\"\n",
       [](Document& d) { return d.set_table({"model_providers"}, "zeptu_connect", kManaged); },
       "model = \"m\"\n\n[model_providers.zeptu_connect]\n" + kManagedBody},
      {"no second blank line after a blank last line", "model = \"m\"\n\n",
       [](Document& d) { return d.set_table({"model_providers"}, "zeptu_connect", kManaged); },
       "model = \"m\"\n\n[model_providers.zeptu_connect]\n" + kManagedBody},
      {"an empty file gets the table alone", "",
       [](Document& d) { return d.set_table({"model_providers"}, "zeptu_connect", kManaged); },
       "[model_providers.zeptu_connect]\n" + kManagedBody},
      {"after the other tables of its parent", "[model_providers.other]\nname = \"o\"\n\n[profiles.x]\nm = 1\n",
       [](Document& d) { return d.set_table({"model_providers"}, "zeptu_connect", kManaged); },
       "[model_providers.other]\nname = \"o\"\n\n[model_providers.zeptu_connect]\n" + kManagedBody +
           "\n[profiles.x]\nm = 1\n"},
      {"a header table is rewritten in its place",
       "[model_providers.zeptu_connect] # mine\nname = \"old\"\n\n# next\n[z]\n",
       [](Document& d) { return d.set_table({"model_providers"}, "zeptu_connect", kManaged); },
       "[model_providers.zeptu_connect]\n" + kManagedBody + "\n# next\n[z]\n"},
      {"an inline provider is replaced by a table", "[model_providers]\nzeptu_connect = { name = \"x\" }\nother = 1\n",
       [](Document& d) { return d.set_table({"model_providers"}, "zeptu_connect", kManaged); },
       "[model_providers]\nother = 1\n\n[model_providers.zeptu_connect]\n" + kManagedBody},
      {"ensure_table adds an empty table once", "a = 1\n",
       [](Document& d) -> common::Result<void> {
         if (auto r = d.ensure_table({"model_providers"}); !r) return r;
         // The second call has to find the table and leave it: a repeated [model_providers] header
         // would make the text unreadable.
         return d.ensure_table({"model_providers"});
       },
       "a = 1\n\n[model_providers]\n"},
  };
  for (const auto& c : cases) run(c);

  // TOML does not let a header add to a table written in braces, so set_table refuses rather than
  // rewrite the parent, and the text stays as it was.
  Document inline_parent = read("model_providers = { a = 1 }\n");
  EXPECT_FALSE(inline_parent.set_table({"model_providers"}, "zeptu_connect", kManaged));
  EXPECT_EQ(inline_parent.to_string(), "model_providers = { a = 1 }\n");
}

TEST(TomlEdit, RemovesItems) {
  // Whatever is removed takes its share of the text along: a comma in braces, the blank line of a
  // table, the comment behind a key. Parts that stand apart go together, such as [t.sub] below the
  // unrelated [u], or tools.a and tools.b with x between them.
  const EditCase cases[] = {
      {"a root key", "a = 1\nopenai_base_url = \"u\" # c\nb = 2\n",
       removal({"openai_base_url"}), "a = 1\nb = 2\n"},
      {"the first inline entry", "p = { a = 1, b = 2 }\n",
       removal({"p", "a"}), "p = { b = 2 }\n"},
      {"the last inline entry", "p = { a = 1, b = 2 }\n",
       removal({"p", "b"}), "p = { a = 1 }\n"},
      {"the only inline entry", "p = { a = 1 }\n",
       removal({"p", "a"}), "p = {}\n"},
      {"a table with the tables under it", "a = 1\n\n[t]\nk = 1\n\n[u]\nx = 1\n\n[t.sub]\ny = 2\n",
       removal({"t"}), "a = 1\n\n[u]\nx = 1\n"},
      {"a first table takes the blank lines after it", "[t]\nk = 1\n\n[u]\n",
       removal({"t"}), "[u]\n"},
      {"an array of tables", "x = 1\n\n[[s]]\nn = 1\n\n[[s]]\nn = 2\n",
       removal({"s"}), "x = 1\n"},
      {"a dotted table", "tools.a = 1\nx = 2\ntools.b = 3\n",
       removal({"tools"}), "x = 2\n"},
      {"a table inside an inline table", "m = { a = { p = 1 }, b = 2 }\n",
       removal({"m", "a"}), "m = { b = 2 }\n"},
  };
  for (const auto& c : cases) run(c);

  Document doc = read("a = 1\n");
  // Nothing at the path is a success that holds false, so callers can remove a key without looking
  // for it first. connect_route relies on this in its second run.
  auto missing = doc.remove({"nothing"});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(doc.to_string(), "a = 1\n");
}

TEST(TomlEdit, RefusedEditsLeaveTheDocumentAlone) {
  Document doc = read("a = 1\n[[s]]\nn = 1\n");
  // Three kinds of refusal: a parent that does not exist, a parent that is an integer, and an
  // empty path, which would mean the root itself. set() does not create parents; set_path() does.
  EXPECT_EQ(doc.set({"missing"}, "k", Value(1)).error(), "The TOML table to edit does not exist");
  EXPECT_FALSE(doc.set({"a"}, "k", Value(1)));
  EXPECT_FALSE(doc.remove({}));
  EXPECT_EQ(doc.to_string(), "a = 1\n[[s]]\nn = 1\n");
}

TEST(TomlValue, RendersNewValuesAsTomlReadsThem) {
  // Each value is written into an empty document and read back, so the check covers rendering and
  // parsing together. The values sit at the edges: infinity, the smallest 64-bit integer, empty
  // containers, and keys that need quotes because they are empty or hold a blank.
  const Value values[] = {
      // Every control character is escaped: the first, the last below the blank, and DEL.
      Value("quote \" back \\ ctl \x01 \x1F del \x7F tab \t nl \n \xC3\xA9"),
      Value(0.1),
      Value(1.0),
      Value(1e300),
      Value(-std::numeric_limits<double>::infinity()),
      Value(std::int64_t{INT64_MIN}),
      Value::array({}),
      Value::table({}),
      Value::table({{"a b", Value::array({Value(1), Value::table({{"c", Value(false)}})})}, {"", Value("e")}}),
  };
  for (const auto& v : values) {
    Document doc;
    ASSERT_TRUE(doc.set({}, "v", v)) << v.render();
    Document again = read(doc.to_string());
    EXPECT_TRUE(again.get({"v"})->to_value() == v) << doc.to_string();
  }
  // New strings are TOML 1.0, which older clients read too: no "\\e" or "\\x" escapes.
  EXPECT_EQ(Value("\x1B\x7F\t").render(), "\"\\u001B\\u007F\\t\"");
  EXPECT_EQ(ztoml::render_key("bare-key_1"), "bare-key_1");
  // Without quotes the dot would split this into two keys, a and b. The empty key can only be
  // written with quotes.
  EXPECT_EQ(ztoml::render_key("a.b"), "\"a.b\"");
  EXPECT_EQ(ztoml::render_key(""), "\"\"");
  // Equality ignores the written form and the order of inline-table keys.
  EXPECT_TRUE(read("v = 0x10").get({"v"})->value() == Value(16));
  EXPECT_TRUE(read("v = { b = 1, a = 'x' }").get({"v"})->value() == read("v = {a=\"x\",b=1}").get({"v"})->value());
}

}  // namespace

namespace {

// The expected value of a whole document after one edit, computed on values.
Value edited(const Value& table, const ztoml::Path& path, std::size_t at, const std::optional<Value>& value) {
  // Works on a copy of the entries, so the table passed in is unchanged. `at` is the position in
  // path of the key to look for in this table: for {"t", "k"} the first call finds t and calls
  // itself with 1, where k is the last part and is changed. The path must not be empty, and its
  // keys must exist, except that the last one may be new when a value is given.
  Value::Table entries = *table.as_table();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == path[at]; });
  if (at + 1 == path.size()) {
    if (!value) {
      // No value means removal. The table stays even when this was its last entry; callers that
      // expect it to go as well have to remove it themselves.
      entries.erase(it);
    } else if (it != entries.end()) {
      it->second = *value;
    } else {
      // A new key goes to the end, wherever the document writes it. The comparison still holds
      // because equality ignores the order of table keys.
      entries.emplace_back(path[at], *value);
    }
  } else {
    it->second = edited(it->second, path, at + 1, value);
  }
  return Value::table(std::move(entries));
}

// Collects the paths of the item and the tables below it, parents before children; called on the
// root it gives the empty path first. path is a shared scratch value: each key is pushed before
// the call and popped after it, so it is back to its old content on return, while out receives
// copies.
void table_paths(const ztoml::Item& item, ztoml::Path& path, std::vector<ztoml::Path>& out) {
  if (!item.is_table_like()) return;
  out.push_back(path);
  for (const auto& key : item.keys()) {
    path.push_back(key);
    table_paths(*item.get(key), path, out);
    path.pop_back();
  }
}

// Every edit of every table of a set of documents changes exactly what it should.
TEST(TomlEdit, EveryEditOfEveryTableChangesOnlyItsTarget) {
  // The texts combine what makes edits hard: CRLF, no line break at the end, headers out of order,
  // headers that skip a level, dotted keys inside braces, tables under an array element and empty
  // tables of different spellings.
  const std::string corpus[] = {
      kRich,
      "a = 1\r\n[t]\r\nb = { c = 1, d.e = 2 }\r\n[t.u.v]\r\nw = 'x'\r\n",
      "# lead\n\n[a.b]\nk = 1\n\n[a]\nj = 2\n[[a.list]]\nn = 1\n[a.c]\nm.n.o = 3   # deep\n",
      "\"quoted.key\" = { 'in ner' = [1, 2], e = {} }\nlast = true",
      "[x]\n[y]\n[z]\n",
      "t.a = 1\nt.b.c = 2\n[s]\nq = \"\"\"\nml\n\"\"\"\n",
      "[[a]]\nn = 1\n[a.sub]\nx = 1\n\n[[a]]\nn = 2\n[ \"b c\" . d ] # header comment\n  k = [\n { i = 1 },\n {},\n { }\n ]\n[e]",
      "[only]\n",
      "x = { }\ny = {a={b={c=1}}}\n",
      "[providers]\nzeptu.type = \"t\"\n\n[providers.zeptu.headers]\nx-team = \"a\"\n",
      "a.b = 1\n[a.c]\nd = 2\n",
      "set = {\n  A = \"1\", # note\n  B.c = 16:30,\n  D = [ 1,\n 2 ] # two\n}\ntea = 16:30\ne = \"\\e\\x41\"\n[t]\nu = { a = 1, }\n",
  };
  const Value replacement = Value::table({{"r", Value("v")}});
  for (const auto& text : corpus) {
    Document doc = read(text);
    // The expected results are all computed from this value, so doc itself is never edited below.
    // Every edit gets a fresh copy.
    const Value whole = doc.root().to_value();
    std::vector<ztoml::Path> tables;
    ztoml::Path scratch;
    table_paths(doc.root(), scratch, tables);
    for (const auto& table : tables) {
      SCOPED_TRACE(text + " @ " + fmt::format("{}", fmt::join(table, ".")));
      ztoml::Path added = table;
      added.push_back("zz_new");
      Document copy = doc;
      auto set = copy.set(table, "zz_new", Value(7));
      // Reports and goes on instead of ending the test, so one run shows all tables whose edit is
      // refused.
      if (!set) {
          ADD_FAILURE() << set.error();
          continue;
        }
      EXPECT_TRUE(copy.root().to_value() == edited(whole, added, 0, Value(7))) << copy.to_string();
      EXPECT_TRUE(toml_check::agrees(copy)) << copy.to_string();
      // set_table is tried for a new name only where a header can be added; the refusal for tables
      // in braces is checked further down.
      if (doc.get(table)->kind() == Kind::table) {
        Document tabled = doc;
        ztoml::Path new_table = table;
        new_table.push_back("zz_tab");
        auto t = tabled.set_table(table, "zz_tab", {{"p", Value(1)}});
        if (!t) {
          ADD_FAILURE() << t.error();
        } else {
          EXPECT_TRUE(tabled.root().to_value() == edited(whole, new_table, 0, Value::table({{"p", Value(1)}})))
              << tabled.to_string();
        }
      }
      for (const auto& key : doc.get(table)->keys()) {
        ztoml::Path path = table;
        path.push_back(key);
        SCOPED_TRACE(key);
        // Both modes must give the same value, since decoration is comments and spacing only. What
        // happens to the text itself is covered by the cases in ReplacesValues.
        for (auto decoration : {Decoration::keep, Decoration::drop}) {
          Document replaced = doc;
          auto r = replaced.set(table, key, replacement, decoration);
          if (!r) {
          ADD_FAILURE() << r.error();
          continue;
        }
          EXPECT_TRUE(replaced.root().to_value() == edited(whole, path, 0, replacement)) << replaced.to_string();
          EXPECT_TRUE(toml_check::agrees(replaced)) << replaced.to_string();
        }
        Document removed = doc;
        auto r = removed.remove(path);
        if (!r) {
          ADD_FAILURE() << r.error();
          continue;
        }
        EXPECT_TRUE(*r);
        // Tables that only dotted keys or deeper headers made go when nothing is left in them.
        Value expected = edited(whole, path, 0, std::nullopt);
        // Climbs from the parent of the removed key towards the root, which is left alone. In "t.a
        // = 1, t.b.c = 2" on two lines, removing t.b.c empties the dotted table t.b, so that goes
        // too; t still holds a, and the climb ends there. A table with its own header stops it at
        // once, because the header remains in the text even with nothing below it.
        for (ztoml::Path up(path.begin(), path.end() - 1); !up.empty(); up.pop_back()) {
          // The form comes from the untouched doc, because the table may no longer exist in the
          // edited copy.
          const auto form = doc.get(up)->form();
          if (form != TableForm::dotted && form != TableForm::implicit) break;
          Value inner = expected;
          for (const auto& k : up) {
            // Copied into next first: the iterator points into inner, and the following line
            // replaces inner.
            Value next = std::find_if(inner.as_table()->begin(), inner.as_table()->end(), [&](const auto& e) { return e.first == k; })->second;
            inner = std::move(next);
          }
          if (!inner.as_table()->empty()) break;
          expected = edited(expected, up, 0, std::nullopt);
        }
        EXPECT_TRUE(removed.root().to_value() == expected) << removed.to_string();
        EXPECT_TRUE(toml_check::agrees(removed)) << removed.to_string();
        // What remains is to put a header table in the place of a value or an array. Keys that
        // already hold a table are skipped here.
        if (doc.get(path)->kind() == Kind::table || doc.get(path)->kind() == Kind::inline_table) continue;
        Document tabled = doc;
        auto t = tabled.set_table(table, key, {{"p", Value(1)}});
        if (doc.get(table)->kind() == Kind::inline_table) {
          EXPECT_FALSE(t);
          continue;
        }
        if (!t) {
          ADD_FAILURE() << t.error();
          continue;
        }
        EXPECT_TRUE(tabled.root().to_value() == edited(whole, path, 0, Value::table({{"p", Value(1)}}))) << tabled.to_string();
      }
    }
  }
}

}  // namespace

namespace {

// The edits of a connection, run once on a hand-written file and once more on the result: the
// second run finds its own text and changes nothing.
common::Result<void> connect_route(Document& doc) {
  // Every step has to be repeatable: setting a value that is already there leaves the text as it
  // is, removing an absent key succeeds, and set_table rewrites its own table in place. The first
  // error ends the sequence and leaves the earlier edits in doc.
  if (auto r = doc.set({}, "model", Value("gpt-5")); !r) return r;
  if (auto r = doc.remove({"openai_base_url"}); !r) return std::unexpected(r.error());
  if (auto r = doc.set_table({"model_providers"}, "zeptu_connect", kManaged); !r) return r;
  if (auto r = doc.set({}, "model_provider", Value("zeptu_connect")); !r) return r;
  if (auto r = doc.set({}, "model_catalog_json", Value("/home/u/.codex/zeptu-models.json")); !r) return r;
  // Keys that the active profile already has follow the root.
  for (const char* key : {"model", "model_provider", "openai_base_url"}) {
    // Runs after the root edits because it copies their results. A key the profile lacks is not
    // added; one it has takes the root's value, or goes if the root has none. For the config in
    // the test below, model becomes "gpt-5" and keeps its comment, model_provider is skipped, and
    // openai_base_url is removed because it has just been removed from the root.
    if (!doc.get({"profiles", "work", key})) continue;
    if (auto root = doc.get({key})) {
      if (auto r = doc.set({"profiles", "work"}, key, *root->value()); !r) return r;
    } else if (auto r = doc.remove({"profiles", "work", key}); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

TEST(TomlUse, ConnectionEditsReachAFixedPoint) {
  const std::string config =
      "# my codex\n"
      "model = \"o3\" # default model\n"
      "openai_base_url = \"https://elsewhere.test/v1\"\n"
      "profile = \"work\"\n"
      "\n"
      "[profiles.work]\n"
      "model = \"o3\"   # work model\n"
      "openai_base_url = \"https://elsewhere.test/v1\"\n"
      "\n"
      "[model_providers.other]\n"
      "name = \"Other\"\n";
  Document doc = read(config);
  auto first = connect_route(doc);
  ASSERT_TRUE(first) << first.error();
  // The new root keys stand after profile, above the blank line before the first header, and in
  // the order of the calls. The new provider table follows the other one of the same parent.
  EXPECT_EQ(doc.to_string(),
            "# my codex\n"
            "model = \"gpt-5\" # default model\n"
            "profile = \"work\"\n"
            "model_provider = \"zeptu_connect\"\n"
            "model_catalog_json = \"/home/u/.codex/zeptu-models.json\"\n"
            "\n"
            "[profiles.work]\n"
            "model = \"gpt-5\"   # work model\n"
            "\n"
            "[model_providers.other]\n"
            "name = \"Other\"\n"
            "\n"
            "[model_providers.zeptu_connect]\n" +
                kManagedBody);
  const std::string applied = doc.to_string();
  // The result of the first run is the input of the second. Equal text shows that no edit adds a
  // blank line, a second key or a second table when its work is already done.
  ASSERT_TRUE(connect_route(doc));
  EXPECT_EQ(doc.to_string(), applied);

  // The managed provider is recognised by reading: a standard table of exactly five keys.
  auto provider = doc.get({"model_providers", "zeptu_connect"});
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->kind(), Kind::table);
  EXPECT_EQ(provider->size(), 5u);
  EXPECT_EQ(provider->get("requires_openai_auth")->as_bool(), true);
  // No [model_providers] header was written: the parent exists only through the headers of the
  // tables in it.
  EXPECT_EQ(doc.get({"model_providers"})->form(), TableForm::implicit);
}

TEST(TomlUse, ManagedEntriesOfAnInlineTableComeAndGo) {
  // The API-key route takes a managed provider out of an inline provider table, leaving the rest.
  Document codex = read("model_providers = { zeptu_connect = { name = \"Zeptu Connect\" }, mine = { name = \"m\" } }\n");
  ASSERT_EQ(codex.get({"model_providers"})->kind(), Kind::inline_table);
  ASSERT_TRUE(codex.remove({"model_providers", "zeptu_connect"}));
  EXPECT_EQ(codex.to_string(), "model_providers = { mine = { name = \"m\" } }\n");

  // Managed model entries are all taken out, then put back in the order of the selection with their
  // contents: a second run gives the same text.
  auto kimi = [](Document& d) -> common::Result<void> {
    // Holds copies of the values, taken before anything is removed. Gathering and removing are
    // separate loops so that models is not walked while the document changes under it.
    std::vector<std::pair<std::string, Value>> remembered;
    if (auto models = d.get({"models"})) {
      for (const auto& key : models->keys()) {
        auto provider = models->get(key)->get("provider");
        // An entry counts as managed only if it has a provider that is a string with this text.
        // The empty entry other has none, so it is left alone and keeps its place.
        if (provider && provider->as_string() && *provider->as_string() == "zeptu") {
          remembered.emplace_back(key, *models->get(key)->value());
        }
      }
    }
    for (const auto& [key, value] : remembered) {
      if (auto r = d.remove({"models", key}); !r) return std::unexpected(r.error());
    }
    // This list sets the final order, since set_path adds a key that is not there at the end of
    // the table. A remembered entry whose key is not in the list is not put back.
    for (const char* key : {"custom", "zeptu_a"}) {
      for (const auto& [k, value] : remembered) {
        if (k == key) {
          if (auto r = d.set_path({"models", key}, value); !r) return r;
        }
      }
      // For an entry just put back this writes the value it already has; for a new one it creates
      // the table in braces that the next step adds to.
      if (auto r = d.set_path({"models", key, "provider"}, Value("zeptu")); !r) return r;
      // The default is filled in only where there is no value, so the 1_000 of custom survives,
      // underscore included.
      if (!d.get({"models", key, "max_context_size"})) {
        if (auto r = d.set_path({"models", key, "max_context_size"}, Value(200000)); !r) return r;
      }
    }
    return {};
  };
  Document doc = read("models = { custom = { provider = \"zeptu\", model = \"m\", max_context_size = 1_000 }, other = {} }\n");
  ASSERT_TRUE(kimi(doc));
  // custom was the only managed entry: it is taken out, which leaves other in front, then added
  // again, and zeptu_a is created after it. The second run remembers both entries, removes them
  // and adds them in the same order, which gives the same text.
  EXPECT_EQ(doc.to_string(),
            "models = { other = {}, custom = { provider = \"zeptu\", model = \"m\", max_context_size = 1_000 }, "
            "zeptu_a = { provider = \"zeptu\", max_context_size = 200000 } }\n");
  const std::string applied = doc.to_string();
  ASSERT_TRUE(kimi(doc));
  EXPECT_EQ(doc.to_string(), applied);
}

}  // namespace

namespace {

// Edits change the index in place: a chain of edits on one document gives the same text, step by step,
// as the same chain on a document read again from the text after every step.
TEST(TomlEdit, EditsInPlaceAgreeWithAFreshRead) {
  const std::string corpus[] = {
      kRich,
      "a = 1\r\n[t]\r\nb = { c = 1, d.e = 2 }\r\n[t.u.v]\r\nw = 'x'\r\n",
      "# lead\n\n[a.b]\nk = 1\n\n[a]\nj = 2\n[[a.list]]\nn = 1\n[a.c]\nm.n.o = 3   # deep\n",
      "[providers]\nzeptu.type = \"t\" # own\n\n[providers.zeptu.headers]\nx-team = \"a\"\n[models.x]\np = 1",
      "set = {\n  A = \"1\", # note\n  B.c = 16:30,\n}\ntea = 16:30\n[t]\nu = { a = 1, }\n[[s]]\n[[s]]\nq = 1\n",
      "\xEF\xBB\xBF# only comments\n\n[x]\n",
  };
  for (const auto& text : corpus) {
    Document doc = read(text);
    std::vector<ztoml::Path> tables;
    ztoml::Path scratch;
    table_paths(doc.root(), scratch, tables);
    // The steps: in every table a new key, a new value for its first key (kept or dropped decoration),
    // and, for standard tables, a new table; then the first key of every table goes.
    std::vector<std::function<common::Result<void>(Document&)>> steps;
    // Alternates the decoration over the tables that have keys: the first one drops it, the second
    // keeps it, and so on.
    std::size_t n = 0;
    for (const auto& table : tables) {
      // The paths and keys are taken from the document before any edit, so by the time a step runs
      // its target may be gone. That is why each step looks again and does nothing if it is.
      const auto keys = doc.get(table)->keys();
      const bool standard = doc.get(table)->kind() == Kind::table;
      steps.push_back([table](Document& d) -> common::Result<void> {
        // For example, in the text with b = { c = 1, d.e = 2 } an earlier step replaces b by { r =
        // 2 }. The table b.d then no longer exists, and its steps are skipped.
        if (!d.get(table)) return {};
        return d.set(table, "zz_new", Value::array({Value(1), Value("two")}));
      });
      if (!keys.empty()) {
        const auto decoration = n++ % 2 ? Decoration::keep : Decoration::drop;
        steps.push_back([table, key = keys.front(), decoration](Document& d) -> common::Result<void> {
          if (!d.get(table) || !d.get(table)->get(key)) return {};
          return d.set(table, key, Value::table({{"r", Value(2)}}), decoration);
        });
      }
      if (standard) {
        steps.push_back([table](Document& d) -> common::Result<void> {
          // The table may still exist but in braces, if an earlier step replaced it or a parent
          // with an inline value. set_table refuses such a parent, so the kind is checked again.
          if (!d.get(table) || d.get(table)->kind() != Kind::table) return {};
          return d.set_table(table, "zz_tab", {{"p", Value(1)}});
        });
      }
    }
    for (const auto& table : tables) {
      steps.push_back([table](Document& d) -> common::Result<void> {
        if (!d.get(table) || d.get(table)->keys().empty()) return {};
        ztoml::Path path = table;
        // The first key is looked up when the step runs, unlike the key captured above, because
        // earlier steps may have replaced the table's content or removed its old first key.
        path.push_back(d.get(table)->keys().front());
        auto removed = d.remove(path);
        if (!removed) return std::unexpected(removed.error());
        return {};
      });
    }
    Document fresh = doc;
    // The same step goes to both documents. doc carries its index through the whole chain, while
    // fresh is parsed anew at the end of each round, so a stale position in the index of doc shows
    // up as a difference at the first step it affects. The ASSERTs end the test there, as later
    // steps would only repeat the damage.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(text + " @ step " + std::to_string(i));
      auto in_place = steps[i](doc);
      ASSERT_TRUE(in_place) << in_place.error() << "\n" << doc.to_string();
      ASSERT_TRUE(steps[i](fresh));
      ASSERT_EQ(doc.to_string(), fresh.to_string());
      // Compares rendered text rather than values, because equality of values ignores the order of
      // keys.
      ASSERT_EQ(doc.root().to_value().render(), fresh.root().to_value().render());  // keys in the same order
      fresh = read(fresh.to_string());
    }
    EXPECT_TRUE(doc.verify());
  }
}

// The read-back check refuses a text that says something else than the edits made, here a new key that
// a faulty edit wrote at the end of the text, inside another table.
TEST(TomlVerify, RefusesATextThatReadsBackOtherwise) {
  const std::string text = "[providers]\nzeptu.type = \"t\"\n\n[providers.zeptu.headers]\nx-team = \"a\"\n";
  Document right = read(text);
  ASSERT_TRUE(right.set_path({"providers", "zeptu", "base_url"}, Value("u")));
  EXPECT_TRUE(right.verify());
  // Taken beforehand, because verified_text() is called on a moved-from-here document, which is
  // not used again afterwards.
  const std::string edited_text = right.to_string();
  auto verified = std::move(right).verified_text();
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, edited_text);
#ifdef ZEPTU_FAULT_POINTS
  ::setenv("ZEPTU_FAULT_FAIL", "toml_key_misplaced", 1);
  Document wrong = read(text);
  // The variable is set only around this one edit and cleared before the first ASSERT, so a
  // failing check cannot leave it set for the tests that run later in the same process.
  auto edited = wrong.set_path({"providers", "zeptu", "base_url"}, Value("u"));
  ::unsetenv("ZEPTU_FAULT_FAIL");
  // The edit itself reports success although the key is in the wrong place, so its result is no
  // help here: only reading the text back shows the difference.
  ASSERT_TRUE(edited) << edited.error();
  // The key stands below [providers.zeptu.headers] and is valid TOML there, but it now means a key
  // inside headers. A check for syntax alone would accept this text.
  EXPECT_EQ(wrong.to_string(), text + "zeptu.base_url = \"u\"\n");
  auto checked = wrong.verify();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "The edited TOML document does not read back as edited");
  // verified_text() gives an error instead of the text, so a caller that writes only its result
  // does not store the misplaced key.
  EXPECT_FALSE(std::move(wrong).verified_text());
#endif
}

}  // namespace
