/*
 * Pins down how a WorkBuddy model document is read, searched, edited and written back, by
 * comparing whole JSON values and exact error strings. Bytes become a value in parse_document,
 * edit changes that value in place for the selected models and key, and output_bytes turns a value
 * into the text to store. Expected entries are built with managed(), so a change to the fields a
 * connection writes has to be made there too.
 */
#include "local/workbuddy/document.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zeptu/build_settings.hpp"

namespace {

using common::Json;
using namespace workbuddy;

const std::string kMark = zeptu::build::app_identifier;

Json doc(const char* text) { return Json::parse(text); }

// A managed entry as a connection writes it.
Json managed(const std::string& id, const std::string& key = "sk-1") {
  // These six fields are all a fresh entry may hold: the edit tests compare complete objects, so
  // one extra or missing field fails them.
  return Json{{"apiKey", key}, {"id", id}, {"name", "Zeptu"}, {"url", gateway_url()}, {"vendor", "Zeptu"},
              {std::string(kProviderMark), kMark}};
}

// Takes the document by value because edit changes its argument in place and callers reuse the
// original. EXPECT is used since gtest's ASSERT macros need a function returning void; error() is
// read only when the check fails.
Json edited(Json document, const std::vector<std::string>& models, const std::string& key = "sk-1") {
  auto ok = edit(document, models, key);
  EXPECT_TRUE(ok) << ok.error();
  return document;
}

TEST(ParseDocument, EmptyFormsReadAsAnEmptyObject) {
  // Absent bytes, blank text, repeated byte order marks and a literal null all have to give {} and
  // not a JSON null.
  const std::optional<std::string> cases[] = {std::nullopt, "", " \n\t ", "\xEF\xBB\xBF\xEF\xBB\xBF", "null",
                                              "\xEF\xBB\xBF null \n"};
  for (const auto& bytes : cases) {
    auto parsed = parse_document(bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, Json::object()) << (bytes ? *bytes : "(none)");
  }
}

TEST(ParseDocument, RefusesWhatIsNotAModelDocument) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  // The first case is broken JSON as well, yet the encoding error is the one expected, so the
  // UTF-8 complaint takes precedence over the syntax one.
  const Case cases[] = {
      {"{\"models\": [\xff]}", "invalid_config: WorkBuddy models.json must use UTF-8"},
      {"{\"models\": []} x", "invalid_config: WorkBuddy models.json contains invalid JSON"},
      {"{\"models\": [", "invalid_config: WorkBuddy models.json contains invalid JSON"},
      {"\"text\"", "invalid_config: WorkBuddy models.json must be an object or array"},
      {"42", "invalid_config: WorkBuddy models.json must be an object or array"},
      {"true", "invalid_config: WorkBuddy models.json must be an object or array"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_document(c.bytes);
    ASSERT_FALSE(parsed) << c.bytes;
    EXPECT_EQ(parsed.error(), c.error) << c.bytes;
  }
  // A repeated key is no error: the last value wins, so a is 2.
  auto repeated = parse_document(std::string("{\"a\": 1, \"a\": 2}"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, doc(R"({"a":2})"));
}

TEST(ModelId, TrimsAStringIdAndIgnoresOtherShapes) {
  EXPECT_EQ(model_id(doc(R"({"id":"  gpt-5\u3000"})")), "gpt-5");
  EXPECT_EQ(model_id(doc(R"({"id":"   "})")), "");
  EXPECT_EQ(model_id(doc(R"({"id":5})")), std::nullopt);
  EXPECT_EQ(model_id(doc(R"("gpt-5")")), std::nullopt);
}

TEST(ConfiguredEntry, ChoosesAMarkedEntryFirstAndHonoursAnAllowList) {
  Json unmarked = managed("plain");
  unmarked.erase(std::string(kProviderMark));
  Json blank_key = managed("blank", "  ");
  Json elsewhere = managed("other");
  // One added slash is enough to make the url foreign, even on an entry that carries the mark and
  // a key.
  elsewhere["url"] = gateway_url() + "/";
  struct Case {
    const char* name;
    Json models;
    std::optional<Json> allow;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"unmarked but complete", Json::array({unmarked}), std::nullopt, "plain"},
      {"marked, blank key", Json::array({blank_key}), std::nullopt, std::nullopt},
      {"another url", Json::array({elsewhere}), std::nullopt, std::nullopt},
      {"marked wins though later", Json::array({unmarked, managed("m")}), std::nullopt, "m"},
      {"not in the allow-list", Json::array({managed("m")}), doc(R"(["x", 1])"), std::nullopt},
      {"listed", Json::array({managed("m")}), doc(R"(["m"])"), "m"},
      {"empty allow-list restricts nothing", Json::array({managed("m")}), Json::array(), "m"},
      {"blank id", Json::array({managed(" ")}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A null pointer means that the document has no allow-list, which is distinct from passing an
    // empty one.
    auto entry = configured_entry(c.models, c.allow ? &*c.allow : nullptr);
    // A blank id would show up here as "" and not as nullopt, so the last case proves that no
    // entry was chosen at all.
    EXPECT_EQ(entry ? model_id(*entry) : std::nullopt, c.expected) << c.name;
  }
}

TEST(Edit, KeepsTheShapeOfTheDocument) {
  EXPECT_EQ(edited(Json::object(), {"a"}), (Json{{"models", Json::array({managed("a")})}}));
  EXPECT_EQ(edited(Json::array({"keep"}), {"a"}), Json::array({"keep", managed("a")}));
  EXPECT_EQ(edited(doc(R"({"models":null,"x":1})"), {"a"}), (Json{{"models", Json::array({managed("a")})}, {"x", 1}}));

  // A models value of the wrong type is refused, unlike null, which counts as absent. The document
  // must come out of the failed edit unchanged.
  Json bad = doc(R"({"models":"text"})");
  auto refused = edit(bad, {"a"}, "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid_config: WorkBuddy models must be an array");
  EXPECT_EQ(bad, doc(R"({"models":"text"})"));
}

// Both entries for a, one of them found only after trimming, collapse into one at the end of the
// list. The first value of a capability wins: contextWindow stays 1000, not 2, and maxOutputTokens
// 64 is filled in from the second entry. The old name, url and extra are dropped, and whatever is
// not selected keeps its order.
TEST(Edit, ReplacesEntriesAndCarriesCapabilitiesOver) {
  Json document = doc(R"({"models":[
      "text", 7, {"name":"no id"},
      {"id":" a ","name":"Old","url":"https://elsewhere","contextWindow":1000,"extra":true},
      {"id":"a","contextWindow":2,"maxOutputTokens":64},
      {"id":"b","supportsImages":true},
      {"id":"keep","url":"u"}]})");
  Json expected_a = managed("a");
  expected_a["contextWindow"] = 1000;
  expected_a["maxOutputTokens"] = 64;
  const Json expected = Json{{"models", Json::array({"text", 7, doc(R"({"name":"no id"})"), doc(R"({"id":"b","supportsImages":true})"),
                                                     doc(R"({"id":"keep","url":"u"})"), expected_a})}};
  EXPECT_EQ(edited(document, {"a"}), expected);
}

TEST(Edit, ManagedEntriesAreTheBaseOfTheirModel) {
  Json old = managed("a", "old-key");
  old["workbuddyOwn"] = "kept";
  old["contextWindow"] = 5;
  // contextWindow differs from the managed 5 to show which entry wins, and maxInputTokens exists
  // only here to show when a field is added.
  const Json unmanaged = doc(R"({"id":"a","contextWindow":9,"maxInputTokens":3})");

  // Unmanaged then managed: the managed entry alone is the base.
  Json from_managed = managed("a", "new-key");
  from_managed["workbuddyOwn"] = "kept";
  from_managed["contextWindow"] = 5;
  EXPECT_EQ(edited(Json::array({unmanaged, old}), {"a"}, "new-key"), Json::array({from_managed}));

  // Managed then unmanaged: the unmanaged entry only adds fields the managed one lacks.
  Json completed = from_managed;
  completed["maxInputTokens"] = 3;
  EXPECT_EQ(edited(Json::array({old, unmanaged}), {"a"}, "new-key"), Json::array({completed}));

  // A managed entry of a model no longer selected, or with a blank id, leaves; so does its allow-list item.
  Json document = Json{{"availableModels", Json::array({"a", "", "x", 3, "a"})},
                       {"models", Json::array({managed("a"), managed(" "), doc(R"({"id":"x"})")})}};
  // Both "a" items go, and "" goes with the managed entry whose id trims to blank. "x" and 3 stay,
  // and "b" is appended because it is not listed yet. The plain x entry becomes a managed one, in
  // the order of the selection.
  Json result = edited(document, {"b", "x"});
  EXPECT_EQ(result["availableModels"], Json::array({"x", 3, "b"}));
  EXPECT_EQ(result["models"], Json::array({managed("b"), managed("x")}));
}

// An empty allow-list restricts nothing, so adding a model to it would start hiding the others. In
// the last case only b is appended, and the user's repeated z is left alone.
TEST(Edit, AllowListIsOnlyExtendedWhenItHasItems) {
  struct Case {
    const char* name;
    Json document;
    Json expected_allow;  // null: no key
  };
  const Case cases[] = {
      {"absent stays absent", Json::object(), nullptr},
      {"empty stays empty", doc(R"({"availableModels":[]})"), Json::array()},
      {"not an array stays", doc(R"({"availableModels":"a"})"), "a"},
      {"listed model not repeated", doc(R"({"availableModels":["a","z","z"]})"), doc(R"(["a","z","z","b"])")},
  };
  for (const auto& c : cases) {
    Json result = edited(c.document, {"a", "b"});
    // Absence is tested with contains, because operator[] on a mutable Json would insert the key
    // as null.
    if (c.expected_allow.is_null()) EXPECT_FALSE(result.contains("availableModels")) << c.name;
    else EXPECT_EQ(result["availableModels"], c.expected_allow) << c.name;
  }
}

// The second run meets its own managed entries and must neither duplicate nor reorder them. In the
// first run "old" leaves the allow-list with its unselected managed entry, then a and c follow
// "keep".
TEST(Edit, RepeatingTheEditChangesNothing) {
  Json document = doc(R"({"availableModels":["old","keep"],"models":[{"id":"keep"},{"id":"a","contextWindow":8}]})");
  document["models"].push_back(managed("old"));
  Json once = edited(document, {"a", "c"}, "key");
  EXPECT_EQ(edited(once, {"a", "c"}, "key"), once);
  EXPECT_EQ(once["availableModels"], doc(R"(["keep","a","c"])"));
}

TEST(OutputBytes, SortedPrettyJsonWithOneLineFeed) {
  auto bytes = output_bytes(doc(R"({"b":[1],"a":{"é":"ü"}})"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\n  \"a\": {\n    \"é\": \"ü\"\n  },\n  \"b\": [\n    1\n  ]\n}\n");
}

}  // namespace
