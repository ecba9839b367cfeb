// The document reads every text the same way as the TOML reader of libtomlplusplus does.
#include <gtest/gtest.h>

#include "toml/reader.hpp"

#include <string>

#include "toml/document.hpp"
#include "toml/reader_view.hpp"

namespace {

using ztoml::Value;
using toml_check::dates_as_marks;
using toml_check::from_reader;

TEST(TomlReaderAgreement, SameValuesAsTheTomlReader) {
  const char* texts[] = {
      "a = 1\nb.c.d = 'x'\nb.e = [1, [2, [3]], { f = 1 }]\n",
      "[t]\n[t.u]\nv = 1\n[[t.list]]\nw = 1\n[[t.list]]\nw = 2\n[t.list.sub]\nx = true\n",
      "\"q.k\" = 1\n'lit' = 2\n\"\" = 3\n\"\\u00e9\" = 4\n[\"head er\".'sub']\nk = 0\n",
      "s1 = \"\"\"\\\n   joined \\\n   words\"\"\"\ns2 = '''\nline\n'''\ns3 = \"esc \\\\ \\\" \\t \\U0001F600\"\n",
      "i = [0xDEAD_BEEF, 0o755, 0b1010, -17, +99, 1_000_000]\n",
      "f = [6.626e-34, -0.0, +1.5, 1e10, 3_141.5927, inf, -inf]\n",
      "d = [1979-05-27T07:32:00Z, 1979-05-27T00:32:00.999999-07:00, 1979-05-27 07:32:00, 1979-05-27, 07:32:00]\n",
      "[a.b.c]\nz = 1\n[a]\ny = 2\n[a.b]\nx = 3\n",
      "x = { a.b = 1, a.c = { d = [] }, e = {} }\n",
      "arr = [\n  # comment\n  1,\n\n  2, # two\n]\n\n[[fruits]]\nname = \"apple\"\n[fruits.physical]\ncolor = \"red\"\n[[fruits.varieties]]\nname = \"red delicious\"\n[[fruits]]\nname = \"banana\"\n",
      "  indented = 1\n\t[ spaced . header ]  # c\n\tk\t=\t2\n",
      "crlf = 1\r\n[t]\r\nk = \"\"\"a\r\nb\"\"\"\r\n",
      // TOML 1.1
      "set = {\n  A = \"1\", # note\n  B = { c = [1,\n 2], },\n}\nempty = {\n  # none\n}\n",
      "e = [\"\\x41\\xe9\\e\", \"\"\"\\x00\\e\"\"\"]\nt = [16:30, 1979-05-27T07:32Z, 1979-05-27 07:32, 07:32:00.5]\n",
      "set = {\r\n  A = 1, # c\r\n}\r\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    toml::table expected;
    try {
      // The libtomlplusplus reading comes first and sets the expected values. toml::parse reports
      // bad syntax by throwing, so the catch turns a fixture that is not valid TOML into a named
      // failure. FAIL returns from the test, so the texts after it are not tried.
      expected = toml::parse(text);
    } catch (const toml::parse_error& e) {
      FAIL() << "the reader refuses the fixture: " << e.description();
    }
    auto doc = ztoml::Document::parse(text);
    // Stops here on a refused text, since the lines below reach through doc.
    ASSERT_TRUE(doc) << doc.error();
    // Both sides put the same marker text in place of a date or time, so 16:30 agrees when both
    // readers see some date or time there; a different hour would not show up.
    EXPECT_TRUE(dates_as_marks(doc->root().to_value()) == from_reader(expected));
    // Without edits the document must give back its text byte for byte, including comments,
    // spacing and carriage returns.
    EXPECT_EQ(doc->to_string(), text);
  }
}

}  // namespace
