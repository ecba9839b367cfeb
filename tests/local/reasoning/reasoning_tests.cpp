/*
 * Checks which reasoning levels, and which default, are reported for a model id. normalize turns
 * one entry into a level list with a default, and fallback looks an id up in a built-in table.
 * capabilities joins them: levels in the request entry come first, then the catalogue printed by
 * an installed codex tool, then the table, and null if none of them knows the model. The
 * capability tests swap in their own search folders through ScopedPaths before calling, and put a
 * shell script in place of the tool where one is needed. The last test sends the same request
 * through the dispatcher, after wiring the services.
 */
#include "local/reasoning/reasoning.hpp"

#include <gtest/gtest.h>

#include "local/dispatch.hpp"
#include "local/wiring/wiring.hpp"
#include "support/fake_clients.hpp"
#include "support/temp_dir.hpp"

namespace {

using common::Json;
using testing_support::fixture_paths;
using testing_support::ScopedPaths;
using testing_support::TempDir;
using testing_support::write_codex;

// The default is a Json value rather than a string so that it can be null, as expected when no
// level is left.
Json caps(std::vector<std::string> levels, Json def) { return Json{{"levels", levels}, {"default", def}}; }

// A declared default is kept only if it is among the remaining levels; otherwise medium is taken,
// or else the first level. For "high", "low", "turbo" with default "ultra", turbo is dropped, the
// order becomes low, high, and with no medium the default is low.
TEST(ReasoningNormalize, LevelsInTheirFixedOrderAndTheDefaultRule) {
  struct Case {
    const char* name;
    const char* entry;
    // nullopt means the entry has no level array to read. An array without a usable name gives an
    // empty list with a null default instead, so the two outcomes must stay distinct.
    std::optional<Json> expected;
  };
  const Case cases[] = {
      {"unknown names dropped, declared default not kept", R"({"levels":["high","low","turbo"],"default":"ultra"})",
       caps({"low", "high"}, "low")},
      {"medium preferred", R"({"levels":["high","low","medium"],"default":"ultra"})", caps({"low", "medium", "high"}, "medium")},
      {"declared default kept", R"({"levels":["high","low","medium"],"default":"high"})", caps({"low", "medium", "high"}, "high")},
      {"second key names", R"({"supported_reasoning_levels":["none","minimal"],"default_reasoning_level":"minimal"})",
       caps({"none", "minimal"}, "minimal")},
      {"default before the second name", R"({"levels":["low","high"],"default":"high","default_reasoning_level":"low"})",
       caps({"low", "high"}, "high")},
      {"non-string default skipped", R"({"levels":["low","high"],"default":7,"default_reasoning_level":"high"})",
       caps({"low", "high"}, "high")},
      {"effort objects, repeats", R"({"levels":[{"effort":"xhigh","description":"x"},{"effort":"low"},"low",{"name":"max"},3]})",
       caps({"low", "xhigh"}, "low")},
      {"case matters", R"({"levels":["Low","HIGH"]})", caps({}, nullptr)},
      {"empty array", R"({"levels":[]})", caps({}, nullptr)},
      {"levels null hides the second key", R"({"levels":null,"supported_reasoning_levels":["low"]})", std::nullopt},
      {"not an array", R"({"supported_reasoning_levels":"low"})", std::nullopt},
      {"no level data", R"({"id":"gpt-5.4"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reasoning::normalize(Json::parse(c.entry)), c.expected) << c.name;
}

// The default belongs to the model and follows neither the medium rule nor the first level:
// gpt-5.4 has medium in its list but defaults to xhigh.
TEST(ReasoningFallback, BuiltInTable) {
  EXPECT_EQ(reasoning::fallback("gpt-5.4"), caps({"low", "medium", "high", "xhigh"}, "xhigh"));
  EXPECT_EQ(reasoning::fallback("gpt-5.6-luna"), caps({"low", "medium", "high", "xhigh", "max"}, "medium"));
  EXPECT_EQ(reasoning::fallback("gpt-6.2-sol"), caps({"low", "medium", "high", "xhigh", "max", "ultra"}, "low"));
  EXPECT_EQ(reasoning::fallback("gpt-6.3-astra"),
            caps({"low", "medium", "high", "xhigh", "max", "ultra", "persistent"}, "low"));
  EXPECT_EQ(reasoning::fallback("gpt-daybreak-red-latest"),
            caps({"low", "medium", "high", "xhigh", "max", "ultra"}, "medium"));
  // The lookup is exact: other letter case, a provider prefix or a trailing blank gives null.
  // Removing "openai/" is therefore left to capabilities.
  for (const char* unknown : {"GPT-5.4", "openai/gpt-5.4", "gpt-5", "gpt-5.4 ", ""}) {
    EXPECT_EQ(reasoning::fallback(unknown), nullptr) << unknown;
  }
}

class ReasoningCapabilities : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so scripts and call logs are not shared
  // between tests.
  TempDir tmp_;
};

TEST_F(ReasoningCapabilities, SourcesInOrderWithoutACodexTool) {
  // The folder "empty" is never created, so no codex tool can be found in it.
  ScopedPaths paths(fixture_paths({tmp_.path() / "empty"}));
  auto result = reasoning::capabilities(Json::parse(R"({"entries":[
      {"id":"openai/gpt-5.4"},
      {"id":"gpt-5.5","levels":["high"]},
      {"id":"gpt-5.2","levels":[]},
      {"id":"gpt-5.2","levels":null},
      {"id":"mystery"},
      {"id":"openai/"},
      {"id":" gpt-5.4"}
  ]})"));
  ASSERT_TRUE(result) << result.error();
  // The answer is keyed by the id as given, so the seven entries give six keys. The prefix is
  // removed only for the lookup, and " gpt-5.4" stays unknown because ids are not trimmed.
  EXPECT_EQ(*result, Json({{"openai/gpt-5.4", caps({"low", "medium", "high", "xhigh"}, "xhigh")},
                           {"gpt-5.5", caps({"high"}, "high")},
                           {"gpt-5.2", caps({"low", "medium", "high", "xhigh"}, "medium")},  // the later entry stands
                           {"mystery", nullptr},
                           {"openai/", nullptr},
                           {" gpt-5.4", nullptr}}));
}

TEST_F(ReasoningCapabilities, TheInstalledCatalogueComesBeforeTheTable) {
  const auto bin = tmp_.path() / "bin";
  const auto calls = tmp_.path() / "calls";
  // The script adds one line to the calls file at each run and then prints the catalogue. The
  // quoted EOF keeps the shell from expanding anything in the JSON.
  write_codex(bin,
             "echo x >> '" + calls.string() + "'\n"
             "cat <<'EOF'\n"
             R"({"models":[{"slug":"gpt-5.4","supported_reasoning_levels":[{"effort":"low","description":"fast"},)"
             R"({"effort":"high"}],"default_reasoning_level":"high"},{"slug":"gpt-5.4","levels":["max"]},)"
             R"({"slug":"house-model","supported_reasoning_levels":[{"effort":"minimal"}]}]})"
             "\nEOF");
  // The system folders are listed because the script runs cat, an external command. The scripts in
  // the next test use only shell builtins and need just their own folder.
  ScopedPaths paths(fixture_paths({bin, "/usr/bin", "/bin"}));
  auto result = reasoning::capabilities(Json::parse(
      R"({"entries":[{"id":"openai/gpt-5.4"},{"id":"house-model"},{"id":"gpt-5.5"},{"id":"gpt-5.4","levels":["medium"]}]})"));
  ASSERT_TRUE(result) << result.error();
  // The catalogue lists gpt-5.4 twice and the first item counts: the result is low and high, not
  // the max of the second.
  EXPECT_EQ((*result)["openai/gpt-5.4"], caps({"low", "high"}, "high"));
  EXPECT_EQ((*result)["house-model"], caps({"minimal"}, "minimal"));
  EXPECT_EQ((*result)["gpt-5.5"], reasoning::fallback("gpt-5.5"));
  // The entry's own levels win although the catalogue also knows this model.
  EXPECT_EQ((*result)["gpt-5.4"], caps({"medium"}, "medium"));
  EXPECT_EQ(testing_support::read_file(calls), "x\n") << "the tool runs once per call";
}

TEST_F(ReasoningCapabilities, AFailingToolOnlyMovesToTheTable) {
  const auto bin = tmp_.path() / "bin";
  ScopedPaths paths(fixture_paths({bin}));
  // The bodies cover output that is not JSON, "models" that is not an array, a top-level array,
  // and valid JSON with a failing exit status.
  for (const char* body : {"echo 'not json'", "echo '{\"models\": 5}'", "echo '[1,2]'", "echo '{}'; exit 1"}) {
    // The script is replaced in each round, so each call must run the tool afresh for its body to
    // be tested.
    write_codex(bin, body);
    auto result = reasoning::capabilities(Json::parse(R"({"entries":[{"id":"gpt-5.4"}]})"));
    ASSERT_TRUE(result) << body << ": " << result.error();
    EXPECT_EQ((*result)["gpt-5.4"], reasoning::fallback("gpt-5.4")) << body;
  }
}

TEST_F(ReasoningCapabilities, PayloadErrors) {
  ScopedPaths paths(fixture_paths({tmp_.path() / "empty"}));
  Json many = Json::array();
  // The ids must differ, since repeated ids would share one key and the size check below would
  // fail.
  for (int i = 0; i < 4096; ++i) many.push_back(Json{{"id", "m" + std::to_string(i)}});
  auto full = reasoning::capabilities(Json{{"entries", many}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), 4096u);
  // This makes 4097 entries, one above the accepted limit, for the first case below.
  many.push_back(Json{{"id", "one-more"}});
  struct Case {
    const char* name;
    Json payload;
    const char* error;
  };
  // One bad entry fails the whole request: the "blank id" row starts with a valid gpt-5.4 and
  // still gets only the error.
  const Case cases[] = {
      {"4097 entries", Json{{"entries", many}}, "invalid_model: Invalid Codex directory"},
      {"no entries", Json::object(), "invalid_model: Invalid Codex directory"},
      {"entries object", Json::parse(R"({"entries":{"id":"gpt-5.4"}})"), "invalid_model: Invalid Codex directory"},
      {"payload not an object", Json::array(), "invalid_model: Invalid Codex directory"},
      {"blank id", Json::parse(R"({"entries":[{"id":"gpt-5.4"},{"id":" \t"}]})"), "invalid_input: id is required"},
      {"id not a string", Json::parse(R"({"entries":[{"id":5}]})"), "invalid_input: id is required"},
      {"entry not an object", Json::parse(R"({"entries":["gpt-5.4"]})"), "invalid_input: id is required"},
  };
  for (const auto& c : cases) {
    auto result = reasoning::capabilities(c.payload);
    // ASSERT is needed because error() may be read only when the result holds no value.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(ReasoningCapabilities, AnsweredThroughTheDispatcher) {
  ScopedPaths paths(fixture_paths({tmp_.path() / "empty"}));
  // The services are wired before the dispatch, so that the command name can reach the reasoning
  // code.
  local::wire_services();
  auto result = local::dispatch("codex_capabilities", Json::parse(R"({"entries":[{"id":"gpt-6-luna"}]})"), tmp_.path());
  ASSERT_TRUE(result) << result.error();
  // The expected value is taken from the table function, so a changed level list needs no edit
  // here.
  EXPECT_EQ(*result, Json({{"gpt-6-luna", reasoning::fallback("gpt-6-luna")}}));
}

}  // namespace
