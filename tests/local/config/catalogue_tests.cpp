#include "local/config/catalogue.hpp"

#include <gtest/gtest.h>

#include "common/unicode.hpp"
#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace {

using common::Json;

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
  const Json doc = config::codex_catalog({"gpt-5.4"}, Json::object());
  ASSERT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc.at("models").size(), 1u);
  const Json& e = doc.at("models").at(0);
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
  EXPECT_TRUE(e.at("truncation_policy").at("limit").is_number_integer());
  EXPECT_EQ(levels_of(e), Json::array({"low", "medium", "high", "xhigh"}));
  EXPECT_EQ(e.at("base_instructions"), std::string(config::codex_base_instructions()));
}

TEST(CodexCatalog, BaseInstructionsAreTheWholeBuildInput) {
  const std::string setting = zeptu::build::codex_base_instructions_file;
  const std::filesystem::path source = std::filesystem::path(ZEPTU_TEST_FIXTURES) / "../..";
  const std::filesystem::path file = source / (setting.empty() ? "config/codex_base_instructions.md" : setting);
  const auto text = config::codex_base_instructions();
  EXPECT_EQ(text, testing_support::read_file(file));
  EXPECT_GT(text.size(), 1000u);
  EXPECT_TRUE(common::is_valid_utf8(text));
}

TEST(CodexCatalog, CapabilitiesComeFromThePayloadElseTheBuiltInTable) {
  const Json payload = {{"reasoning",
                         {{"gpt-5.4", {{"levels", {"high", "low"}}, {"default", "high"}}},
                          {"mine", {{"supported_reasoning_levels", {{{"effort", "max"}}}}}},
                          {"gpt-5.2", {{"levels", nullptr}}}}}};
  const std::vector<std::string> models = {"gpt-5.4", "openai/gpt-5.6-luna", "gpt-5.6-luna", "mine", "gpt-5.2",
                                           "unknown-model", "openai/"};
  const Json doc = config::codex_catalog(models, payload);
  struct Case {
    const char* slug;
    Json levels;
    Json def;
  };
  const Json luna = Json::array({"low", "medium", "high", "xhigh", "max"});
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
    EXPECT_EQ(e.at("priority"), i) << cases[i].slug;
    EXPECT_EQ(levels_of(e), cases[i].levels) << cases[i].slug;
    EXPECT_EQ(e.at("default_reasoning_level"), cases[i].def) << cases[i].slug;
  }
}

TEST(CodexCatalog, SameInputsGiveTheSameBytes) {
  const std::vector<std::string> models = {"gpt-6-sol", "b", "a"};
  const Json payload = {{"reasoning", {{"b", {{"levels", {"low"}}}}}}};
  EXPECT_EQ(config::codex_catalog(models, payload).dump(2), config::codex_catalog(models, payload).dump(2));
}

TEST(CodexCatalog, LargestModelListStaysBelowTheReadBound) {
  std::vector<std::string> models;
  for (int i = 0; i < 128; ++i) models.push_back("model-" + std::to_string(i) + std::string(180, 'x'));
  const std::string text = config::codex_catalog(models, Json::object()).dump(2);
  EXPECT_LT(text.size(), 4u * 1024 * 1024);
}

}  // namespace
