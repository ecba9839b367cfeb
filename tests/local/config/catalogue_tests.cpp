/*
 * Pins the model catalogue made for Codex and the choice of base instructions from a model
 * listing. codex_catalog turns slugs, a payload and an instruction text into one document; the
 * tests check its full member set, the source of the reasoning levels and that equal inputs print
 * alike. listed_base_instructions reads a listing of models and gives back the default model's
 * text or nothing.
 */
#include "local/config/catalogue.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "common/unicode.hpp"
#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace {

using common::Json;

// Reduces a level list to its efforts, in order, for comparison with a plain array. Each level
// must hold just effort and description, with the same text in both.
Json levels_of(const Json& entry) {
  Json out = Json::array();
  for (const auto& level : entry.at("supported_reasoning_levels")) {
    EXPECT_EQ(level.at("effort"), level.at("description"));
    EXPECT_EQ(level.size(), 2u);
    out.push_back(level.at("effort"));
  }
  return out;
}

TEST(CodexCatalog, EntryHasEveryMemberWithItsFixedValue) {
  const Json doc = config::codex_catalog({"gpt-5.4", "other"}, Json::object(), "Be brief.\n");
  ASSERT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc.at("models").size(), 2u);
  EXPECT_EQ(doc.at("models").at(1).at("base_instructions"), "Be brief.\n") << "every entry carries the text";
  const Json& e = doc.at("models").at(0);
  // The 23 members in the table below plus supported_reasoning_levels and base_instructions,
  // checked after it, make 25. An added member fails here even though the table does not know it.
  EXPECT_EQ(e.size(), 25u);
  const Json expected = {
      {"slug", "gpt-5.4"},
      {"display_name", "gpt-5.4"},
      {"description", nullptr},
      {"default_reasoning_level", "xhigh"},
      {"shell_type", "shell_command"},
      {"visibility", "list"},
      {"supported_in_api", true},
      {"priority", 0},
      {"availability_nux", nullptr},
      {"upgrade", nullptr},
      {"include_skills_usage_instructions", false},
      {"include_apps_usage_instructions", false},
      {"include_plugin_usage_instructions", false},
      {"supports_reasoning_summary_parameter", false},
      {"supports_reasoning_summaries", false},
      {"supports_parallel_tool_calls", false},
      {"support_verbosity", false},
      {"default_verbosity", nullptr},
      {"apply_patch_tool_type", nullptr},
      {"truncation_policy", {{"mode", "bytes"}, {"limit", 10000}}},
      {"context_window", nullptr},
      {"experimental_supported_tools", Json::array()},
      {"input_modalities", Json::array({"text"})},
  };
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(e.at(key), value) << key;
  // Json counts 10000 and 10000.0 as equal, so the table alone would accept a float limit.
  EXPECT_TRUE(e.at("truncation_policy").at("limit").is_number_integer());
  EXPECT_EQ(levels_of(e), Json::array({"low", "medium", "high", "xhigh"}));
  EXPECT_EQ(e.at("base_instructions"), "Be brief.\n");
}

TEST(CodexCatalog, BaseInstructionsAreTheWholeBuildInput) {
  const std::string setting = zeptu::build::codex_base_instructions_file;
  const std::filesystem::path source = std::filesystem::path(ZEPTU_TEST_FIXTURES) / "../..";
  const std::filesystem::path file = source / (setting.empty() ? "config/codex_base_instructions.md" : setting);
  const auto text = config::codex_base_instructions();
  EXPECT_EQ(text, testing_support::read_file(file));
  // Equality would also hold for two empty texts, so the length is checked on its own.
  EXPECT_GT(text.size(), 1000u);
  EXPECT_TRUE(common::is_valid_utf8(text));
}

TEST(CodexCatalog, CapabilitiesComeFromThePayloadElseTheBuiltInTable) {
  // Levels may be plain strings under levels or objects with an effort under
  // supported_reasoning_levels; both forms must be read.
  const Json payload = {{"reasoning",
                         {{"gpt-5.4", {{"levels", {"high", "low"}}, {"default", "high"}}},
                          {"mine", {{"supported_reasoning_levels", {{{"effort", "max"}}}}}},
                          {"gpt-5.2", {{"levels", nullptr}}}}}};
  const std::vector<std::string> models = {"gpt-5.4", "openai/gpt-5.6-luna", "gpt-5.6-luna", "mine", "gpt-5.2",
                                           "unknown-model", "openai/"};
  const Json doc = config::codex_catalog(models, payload, "text");
  struct Case {
    const char* slug;
    Json levels;
    Json def;
  };
  const Json luna = Json::array({"low", "medium", "high", "xhigh", "max"});
  // Levels come out in rank order, not payload order: high, low becomes low, high. With no default
  // given, mine takes its single level, max. A slug found in neither source gets an empty list and
  // a null default, and the slug keeps its prefix in the entry.
  const Case cases[] = {
      {"gpt-5.4", Json::array({"low", "high"}), "high"},  // the payload wins over a known model
      {"openai/gpt-5.6-luna", luna, "medium"},            // prefix removed for the table
      {"gpt-5.6-luna", luna, "medium"},
      {"mine", Json::array({"max"}), "max"},
      {"gpt-5.2", Json::array({"low", "medium", "high", "xhigh"}), "medium"},  // levels null: table
      {"unknown-model", Json::array(), nullptr},
      {"openai/", Json::array(), nullptr},
  };
  ASSERT_EQ(doc.at("models").size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Json& e = doc.at("models").at(i);
    EXPECT_EQ(e.at("slug"), cases[i].slug);
    // Priority is the place in the caller's list, counted from 0.
    EXPECT_EQ(e.at("priority"), i) << cases[i].slug;
    EXPECT_EQ(levels_of(e), cases[i].levels) << cases[i].slug;
    EXPECT_EQ(e.at("default_reasoning_level"), cases[i].def) << cases[i].slug;
  }
}

TEST(CodexCatalog, SameInputsGiveTheSameBytes) {
  const std::vector<std::string> models = {"gpt-6-sol", "b", "a"};
  const Json payload = {{"reasoning", {{"b", {{"levels", {"low"}}}}}}};
  // Printed text also shows a changed number form, such as 1 against 1.0, which Json equality lets
  // pass.
  EXPECT_EQ(config::codex_catalog(models, payload, "t").dump(2), config::codex_catalog(models, payload, "t").dump(2));
}

// A listing of the client's own models as its "debug models --bundled" prints it.
versions::BundledListing listing(Json models, bool was_utf8 = true) {
  // A false flag marks output that held bad bytes, so a U+FFFD in the text may stand for lost
  // bytes.
  return versions::BundledListing{Json{{"models", std::move(models)}}, was_utf8};
}

// The model is picked first and its text judged afterwards. If the chosen text is missing, blank,
// too long or damaged the answer is none, with no second try on the next model, whose instructions
// may not fit the default.
TEST(ListedBaseInstructions, TheTextOfTheDefaultModelOrNone) {
  const std::string limit(config::kMaxListedInstructionBytes, 'a');
  // The same text is used with both flag values: refused when the listing had bad bytes, kept when
  // the client printed the character itself.
  const std::string replaced = "caf\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    versions::BundledListing listing;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"lowest priority, not first in the array",
       listing({{{"slug", "b"}, {"priority", 3}, {"base_instructions", "B"}},
                {{"slug", "a"}, {"priority", 1}, {"base_instructions", "A"}}}),
       "A"},
      {"no priority ranks last; the first of a tie",
       listing({{{"slug", "n"}, {"base_instructions", "N"}},
                {{"slug", "x"}, {"priority", 2.5}, {"base_instructions", "X"}},
                {{"slug", "y"}, {"priority", 2.5}, {"base_instructions", "Y"}}}),
       "X"},
      {"no item has a priority: the first object", listing({5, {{"base_instructions", "F"}}, {{"base_instructions", "G"}}}),
       "F"},
      {"kept exactly, white space included", listing({{{"base_instructions", "  text\n"}}}), "  text\n"},
      {"64 KiB", listing({{{"base_instructions", limit}}}), limit},
      {"one byte over 64 KiB", listing({{{"base_instructions", limit + "a"}}}), std::nullopt},
      {"the default's text missing: not another model's",
       listing({{{"priority", 0}}, {{"priority", 1}, {"base_instructions", "other"}}}), std::nullopt},
      {"not a string", listing({{{"base_instructions", Json::array({"a"})}}}), std::nullopt},
      {"blank", listing({{{"base_instructions", " \n\t"}}}), std::nullopt},
      {"empty", listing({{{"base_instructions", ""}}}), std::nullopt},
      {"a replaced bad sequence", listing({{{"base_instructions", replaced}}}, false), std::nullopt},
      {"bad bytes elsewhere in the output", listing({{{"base_instructions", "clean"}}}, false), "clean"},
      {"U+FFFD the client printed itself", listing({{{"base_instructions", replaced}}}), replaced},
      {"no object item", listing({1, "a", nullptr}), std::nullopt},
      {"models not an array", versions::BundledListing{Json{{"models", {{"a", 1}}}}}, std::nullopt},
      {"not an object", versions::BundledListing{Json::array()}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::listed_base_instructions(c.listing), c.expected) << c.name;
}

}  // namespace
