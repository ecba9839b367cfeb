// The profile patch engine: reading patches, finding items, the shapes the connection relies on, the
// reference scan, and one-item edits that keep every other byte.
#include "local/dsh_config/profile.hpp"
#include "support/check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dsh_config::Profile;
using zyaml::Value;

// Feeds short YAML texts to the dsh_config functions and compares items, routes, errors or the
// complete edited text with literals. Replacement items are built as zyaml values with map, seq
// and item, so no test depends on the parser to make its input. Edits go through change, which
// parses the text, runs Profile::change_patch and folds every outcome into one string. The lookup
// tests come first because the edits build on the same rules: ids are matched on strings, and a
// repeated id is a conflict.
Value map(zyaml::Mapping entries) { return Value::mapping(std::move(entries)); }
Value seq(zyaml::Sequence items) { return Value::sequence(std::move(items)); }
// Makes a two-key item with id first. The defaults give `v: 1`, so item("a") equals the parsed
// form of `- {v: 1, id: a}`.
Value item(std::string id, std::string key = "v", Value value = Value(1)) {
  return map({{Value("id"), Value(std::move(id))}, {Value(std::move(key)), std::move(value)}});
}

using testing_support::error_of;

// change_patch on a text, answering the new text or the error.
std::string change(const std::string& text, const std::string& id, std::optional<Value> replacement) {
  auto profile = Profile::parse(text);
  // The prefixes "parse: " and "error: " show which stage refused the text, so a row that expects
  // a failed edit cannot be satisfied by a failed parse.
  if (!profile) return "parse: " + profile.error();
  auto edited = Profile::change_patch(*profile, id, replacement);
  return edited ? *edited : "error: " + edited.error();
}

TEST(DshText, Utf8AndDocuments) {
  // A file that does not exist reads as empty text, so callers need no separate path for it.
  EXPECT_EQ(*dsh_config::config_text(std::nullopt), "");
  EXPECT_EQ(error_of(dsh_config::config_text(std::string("a\xFF"))),
            "invalid_config: DeepSeek Harness configuration must be UTF-8");

  struct Case {
    std::string text;
    std::string error;  // "ok" for a readable profile
    std::size_t items;
  };
  const Case cases[] = {
      {"", "ok", 0},
      {"# only a comment\n\n", "ok", 0},
      {"null\n", "ok", 0},
      {"~", "ok", 0},
      {"[]\n", "ok", 0},
      {"\xEF\xBB\xBF\xEF\xBB\xBF- id: a\n", "ok", 1},
      {"- id: a\n- id: b\n", "ok", 2},
      {"id: a\n", "invalid_config: DeepSeek Harness profile must contain a YAML sequence", 0},
      {"plain\n", "invalid_config: DeepSeek Harness profile must contain a YAML sequence", 0},
      {"!tag [1]\n", "invalid_config: DeepSeek Harness profile must contain a YAML sequence", 0},
      {"- a\n---\n- b\n", "invalid_config: Invalid DeepSeek Harness profile YAML at line 2, column 1", 0},
      {"- id: [a\n", "invalid_config: Invalid DeepSeek Harness profile YAML at line 2, column 1", 0},
  };
  for (const auto& c : cases) {
    auto profile = Profile::parse(c.text);
    EXPECT_EQ(error_of(profile), c.error) << c.text;
    // The item count is checked for readable rows only; the 0 in the error rows is a filler.
    if (profile) {
      EXPECT_EQ(profile->items.size(), c.items) << c.text;
    }
  }
  // The label passed to parse ends up in the message, so the same function reports profiles and
  // credential files under different names. Only the text before the line number is compared.
  EXPECT_EQ(error_of(dsh_config::parse("a: [", dsh_config::kCredentialLabel)).rfind("invalid_config: Invalid DeepSeek Harness credential file YAML at line ", 0), 0u);
}

TEST(DshProfile, FindsItemsByIdAndRefusesDuplicates) {
  // Items without an id, or with one that is not text, still take up a position: b is the fifth
  // item and has index 4. A tag on the id does not hide it.
  auto profile = Profile::parse(
      "- id: a\n- id: !t llm-pi-ai\n- name: no id\n- id: 5\n- id: b\n");
  ASSERT_TRUE(profile);
  EXPECT_EQ(Profile::index(profile->items, "llm-pi-ai").value(), 1u);
  EXPECT_EQ(Profile::index(profile->items, "b").value(), 4u);
  // `id: 5` is a number, so looking for the text "5" finds nothing. An id that is absent is a
  // successful result holding nullopt, not an error.
  EXPECT_EQ(Profile::index(profile->items, "5").value(), std::nullopt);
  // item reports absence as a null pointer inside a successful result, so callers must check for
  // the error first and then for null.
  EXPECT_EQ(*Profile::item(profile->items, "missing"), nullptr);

  // The second entry differs from the first and is disabled, yet it still counts as a duplicate.
  // provider must refuse as well, since choosing either entry could read the wrong route.
  auto twice = Profile::parse("- id: llm-pi-ai\n- id: x\n- id: llm-pi-ai\n  disabled: true\n");
  ASSERT_TRUE(twice);
  for (auto error : {error_of(Profile::index(twice->items, "llm-pi-ai")), error_of(Profile::item(twice->items, "llm-pi-ai")),
                     error_of(Profile::provider(twice->items))}) {
    EXPECT_EQ(error, "dsh_config_conflict: Duplicate llm-pi-ai patch");
  }
}

TEST(DshProfile, RouteAndItsShapes) {
  struct Case {
    std::string text;
    std::string answer;  // "none", "route", or the error
  };
  // Shared by the rows in which an inserted plugin already serves the zeptu route.
  const std::string plugin_conflict =
      "dsh_config_conflict: DeepSeek Harness already defines the zeptu route in a provider plugin";
  // A missing or null config or providers means no route, while any other value that is not a
  // mapping is an error. Tags on the mappings are looked through. The route's own value is not
  // examined: `zeptu: 3` still counts as a route. A plugin conflicts only if the name and
  // `provider: zeptu` belong to the same insert entry, so the last row, which splits them over two
  // entries, gives "none". List entries that are not mappings, such as 7, are passed over.
  const Case cases[] = {
      {"- id: other\n", "none"},
      {"- id: llm-pi-ai\n", "none"},
      {"- id: llm-pi-ai\n  config: null\n", "none"},
      {"- id: llm-pi-ai\n  config:\n    providers: ~\n", "none"},
      {"- id: llm-pi-ai\n  config:\n    providers:\n      other: {}\n", "none"},
      {"- id: llm-pi-ai\n  config:\n    providers:\n      zeptu: {api: x}\n", "route"},
      {"- id: llm-pi-ai\n  config: !cfg\n    providers: !p\n      zeptu: 3\n", "route"},
      {"- id: llm-pi-ai\n  config: [1]\n", "invalid_config: DeepSeek Harness llm-pi-ai config must be a mapping"},
      {"- id: llm-pi-ai\n  config:\n    providers: text\n", "invalid_config: DeepSeek Harness providers must be a mapping"},
      // A provider plugin that routes to zeptu, in any item, even without a route in llm-pi-ai.
      {"- id: plugins\n  insert:\n  - name: '@deepseek-ai/dsh-llm-pi-ai/provider'\n    config:\n      provider: zeptu\n",
       plugin_conflict},
      {"- id: llm-pi-ai\n- id: p\n  insert: !list\n  - 7\n  - name: '@deepseek-ai/dsh-llm-pi-ai/provider'\n    config: !c {provider: !s zeptu}\n",
       plugin_conflict},
      {"- id: p\n  insert:\n  - name: '@deepseek-ai/dsh-llm-pi-ai/provider'\n    config: {provider: other}\n  - name: x\n    config: {provider: zeptu}\n",
       "none"},
  };
  for (const auto& c : cases) {
    auto profile = Profile::parse(c.text);
    ASSERT_TRUE(profile) << c.text;
    auto route = Profile::provider(profile->items);
    // Three outcomes become one string: the error itself, "route" for a pointer that is set,
    // "none" for null.
    std::string answer = !route ? route.error() : (*route ? "route" : "none");
    EXPECT_EQ(answer, c.answer) << c.text;
  }
}

TEST(DshProfile, ReferenceScan) {
  struct Case {
    std::string text;
    bool references;
  };
  // The scan works on text, not on parsed YAML, and prefers to report too much. It skips
  // whole-line comments but not trailing ones, so `# see &x` after an item counts. `v:*x` counts
  // too, although YAML reads it as plain text. A mark inside a word, as in 'a&b*c!d', does not
  // count.
  const Case cases[] = {
      {"- id: a\n  v: 1\n", false},
      {"# &anchor *alias !tag <<: in a whole-line comment\n  # indented too\n", false},
      {"- id: a\n  v: &x 1\n", true},
      {"- id: a\n  v: *x\n", true},
      {"- id: a\n  v: !secret x\n", true},
      {"- id: a\n  v: !!str 1\n", true},
      {"- id: a\n  <<: {b: 1}\n", true},
      {"- id: a\n  v:*x\n", true},
      {"- id: a\n  v:&x 1\n", true},
      {"- id: a  # see &x\n", true},
      {"- id: a\r\n  v: 'a&b*c!d'\r\n", false},
      {"- id: a\n  url: http://x/#frag\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dsh_config::has_yaml_references(c.text), c.references) << c.text;
}

TEST(DshPatch, EditsOneItemAndKeepsEveryOtherByte) {
  // The form in which the writer puts out the replacement: block style, id first, closed by a
  // newline. Rows join it with the kept text around it.
  const std::string rendered_a = "- id: a\n  v: 2\n";
  struct Case {
    std::string name;
    std::string text;
    std::string id;
    // nullopt removes the item. A value replaces the item with that id, or is appended if there is
    // none.
    std::optional<Value> replacement;
    std::string expected;
  };
  // An item's span runs from its dash to its last indented line. In "replace keeps comments
  // between items" the indented "# inside" goes with the old item, while the blank line and "#
  // about b" in the first column stay. Appending to an empty document drops its null, [] or ---
  // but keeps comments beside them. Additions go before a "..." marker, since text after it is no
  // longer part of the document. Only the new item gets plain newlines; other lines keep their
  // carriage returns. References matter only inside the edited item.
  const Case cases[] = {
      {"append to empty", "", "a", item("a", "v", Value(2)), rendered_a},
      {"append after comments", "# head\n\n  # note", "a", item("a", "v", Value(2)), "# head\n\n  # note\n" + rendered_a},
      {"null dropped", "# c\nnull\n", "a", item("a", "v", Value(2)), "# c\n" + rendered_a},
      {"flow empty dropped", "[]\n", "a", item("a", "v", Value(2)), rendered_a},
      {"marker dropped", "---\n~\n", "a", item("a", "v", Value(2)), rendered_a},
      {"comment beside null kept", "~ # my note\n", "a", item("a", "v", Value(2)), "# my note\n" + rendered_a},
      {"comment beside an empty list kept", "# head\n--- # doc\n[]\t# empty for now\r\n", "a", item("a", "v", Value(2)),
       "# head\n# doc\n# empty for now\r\n" + rendered_a},
      {"append without final newline", "- id: b\n  v: 1", "a", item("a", "v", Value(2)), "- id: b\n  v: 1\n" + rendered_a},
      {"append before end marker", "- id: b\n...\n# tail\n", "a", item("a", "v", Value(2)),
       "- id: b\n" + rendered_a + "...\n# tail\n"},
      {"replace keeps comments between items", "- id: a\n  v: 1\n  # inside\n\n# about b\n- id: b\n", "a",
       item("a", "v", Value(2)), rendered_a + "\n# about b\n- id: b\n"},
      {"remove keeps comments between items", "# top\n- id: a\n  v: 1\n# about b\n- id: b\n", "a", std::nullopt,
       "# top\n# about b\n- id: b\n"},
      {"replace last item", "- id: b # keep\n- id: a\n  v: 1\n\n# end\n", "a", item("a", "v", Value(2)),
       "- id: b # keep\n" + rendered_a + "\n# end\n"},
      {"remove last item before marker", "- id: b\n- id: a\n...\n", "a", std::nullopt, "- id: b\n...\n"},
      {"replace last item before a commented end marker", "- id: b\n- id: a\n  v: 1\n... # note\n# tail\n", "a",
       item("a", "v", Value(2)), "- id: b\n" + rendered_a + "... # note\n# tail\n"},
      {"append before a commented end marker", "- id: b\n... # note\n", "a", item("a", "v", Value(2)),
       "- id: b\n" + rendered_a + "... # note\n"},
      {"byte-order mark on the first item", "\xEF\xBB\xBF- id: a\n  v: 1\n- id: b\n", "b", item("b", "v", Value(2)),
       "\xEF\xBB\xBF- id: a\n  v: 1\n- id: b\n  v: 2\n"},
      {"byte-order mark kept when the first item is replaced", "\xEF\xBB\xBF- id: a\n  v: 1\n- id: b\n", "a",
       item("a", "v", Value(2)), "\xEF\xBB\xBF" + rendered_a + "- id: b\n"},
      {"byte-order marks kept when the first item is removed", "\xEF\xBB\xBF\xEF\xBB\xBF- id: a\n- id: b\n", "a",
       std::nullopt, "\xEF\xBB\xBF\xEF\xBB\xBF- id: b\n"},
      {"carriage returns kept outside the item", "- id: a\r\n  v: 1\r\n-\r\n  id: b\r\n# c\r\n", "b",
       item("b", "v", Value(2)), "- id: a\r\n  v: 1\r\n- id: b\n  v: 2\n# c\r\n"},
      {"equal item is no change", "- {v: 1, id: a}   # odd layout\n", "a", item("a"), "- {v: 1, id: a}   # odd layout\n"},
      {"removing a missing id is no change", "- id: b\n", "a", std::nullopt, "- id: b\n"},
      {"references elsewhere are left alone", "- id: a\n  v: 1\n- id: b\n  v: &x 3\n  w: *x\n", "a",
       item("a", "v", Value(2)), rendered_a + "- id: b\n  v: &x 3\n  w: *x\n"},
      {"flow root refused", "[{id: a}, {id: b}]\n", "a", item("a", "v", Value(2)),
       "error: invalid_config: Use a block YAML sequence for DeepSeek Harness profile patches"},
      {"indented root refused", "  - id: a\n  - id: b\n", "a", std::nullopt,
       "error: invalid_config: Use a block YAML sequence for DeepSeek Harness profile patches"},
      {"anchor in the item", "- id: a\n  v: &x 1\n- id: b\n", "a", std::nullopt,
       "error: invalid_config: Edit the DeepSeek Harness patch containing YAML tags or references in its native settings"},
      {"alias glued to a colon", "- id: b\n- id: a\n  w: x:*y\n", "a", item("a", "v", Value(2)),
       "error: invalid_config: Edit the DeepSeek Harness patch containing YAML tags or references in its native settings"},
      {"reference in a trailing comment", "- id: a  # was &x\n- id: b\n", "a", item("a", "v", Value(2)),
       "error: invalid_config: Edit the DeepSeek Harness patch containing YAML tags or references in its native settings"},
      {"merge key", "- id: a\n  <<: {v: 1}\n", "a", item("a", "v", Value(2)),
       "error: invalid_config: Edit the DeepSeek Harness patch containing YAML tags or references in its native settings"},
      {"duplicate", "- id: a\n- id: a\n", "a", std::nullopt, "error: dsh_config_conflict: Duplicate a patch"},
      // A number whose text says another number is written as that text: the read-back sees it.
      {"read back differs", "- id: a\n  v: 1\n- id: b\n", "a",
       item("a", "v", Value::number_read_as(zyaml::Number(std::uint64_t{2}), "0x3")),
       "error: invalid_config: The edited DeepSeek Harness patch changes unrelated YAML"},
  };
  // The complete text is compared, so a lost or added byte anywhere outside the item fails the
  // row.
  for (const auto& c : cases) EXPECT_EQ(change(c.text, c.id, c.replacement), c.expected) << c.name;
}

// Several changes are made on the text one after the other and proved by one read-back of the result.
TEST(DshPatch, SeveralChangesReadBackOnce) {
  auto profile = Profile::parse("# top\n- id: a\n  v: 1\n# about b\n- id: b\n");
  ASSERT_TRUE(profile);
  // The changes below hold pointers to these values, so the values must outlive the table.
  const Value a = item("a", "v", Value(2)), c = item("c"), c3 = item("c", "v", Value(3));
  struct Case {
    std::string name;
    // A null pointer asks for removal, the counterpart of nullopt in the single-item call.
    std::vector<Profile::ItemChange> changes;
    std::string expected;
  };
  // Each change sees the result of the one before it. In the second row, c is missing from the
  // parsed profile, is appended with `v: 1` and then found and replaced, leaving one c with `v:
  // 3`. Removing b leaves "# about b" behind, and the appended c lands below it.
  const Case cases[] = {
      {"replace and append", {{"a", &a}, {"c", &c}}, "# top\n- id: a\n  v: 2\n# about b\n- id: b\n- id: c\n  v: 1\n"},
      {"append then replace the appended", {{"c", &c}, {"c", &c3}}, "# top\n- id: a\n  v: 1\n# about b\n- id: b\n- id: c\n  v: 3\n"},
      {"remove and append", {{"b", nullptr}, {"c", &c}}, "# top\n- id: a\n  v: 1\n# about b\n- id: c\n  v: 1\n"},
      {"nothing to change", {{"x", nullptr}}, "# top\n- id: a\n  v: 1\n# about b\n- id: b\n"},
  };
  // Inside the loop `c` is the table row and hides the value `c` declared above.
  for (const auto& c : cases) {
    // The same parsed profile serves every row, so change_patch must leave it as it was and hand
    // back new text.
    auto edited = Profile::change_patch(*profile, c.changes);
    EXPECT_EQ(edited ? *edited : "error: " + edited.error(), c.expected) << c.name;
  }
}

TEST(DshPatch, QuotedTextThatLooksLikeAnItemStart) {
  // A quoted text continued in the first column: the line scan sees one item start too many and the edit
  // is refused rather than cutting the text.
  const std::string text = "- id: a\n  v: 'p\n- q'\n";
  EXPECT_EQ(change(text, "a", item("a", "v", Value(2))),
            "error: invalid_config: Use a block YAML sequence for DeepSeek Harness profile patches");
  // A continuation line starting with "#" stays outside the span; the edit still reads back right.
  EXPECT_EQ(change("- id: a\n  v: 'p\n# q'\n- id: b\n", "a", item("a", "v", Value(2))),
            "- id: a\n  v: 2\n# q'\n- id: b\n");
}

TEST(DshPatch, ItemTheWriterCannotRender) {
  // The profile itself is tiny and valid, so the failure can come only from the replacement.
  auto small = Profile::parse("- id: a\n");
  ASSERT_TRUE(small);
  auto deep = Value(1);
  // Wraps the number in 300 nested sequences, deeper than the writer accepts.
  for (int i = 0; i < 300; ++i) deep = seq({deep});
  // The id stays "a", so this is an ordinary replacement up to the point of rendering. The message
  // names the rendering step and not the read-back, which shows that the failure is reported where
  // it happens and no partial text is returned.
  EXPECT_EQ(error_of(Profile::change_patch(*small, "a", map({{Value("id"), Value("a")}, {Value("d"), deep}}))),
            "invalid_config: Could not render DeepSeek Harness profile");
}

}  // namespace
