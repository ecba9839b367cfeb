/*
 * Checks how config::preview turns a connection request into a registered plan of file edits,
 * along with the helpers selected_models and push_edit. A test builds its payload with connect,
 * asks for a preview, fetches the planned bytes from the plan registry by planId and then cancels
 * the plan. Two views are compared: the answer, where keys must be masked, and the planned bytes,
 * where they stand in full. The registry, the paths and the environment are shared by the whole
 * process, which is why plans are dropped and the scoped guards surround each preview. Several
 * tests feed planned bytes back in as the file, because a repeated preview must find nothing left
 * to change.
 */
#include "local/config/preview.hpp"

#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "support/number_texts.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/registry.hpp"
#include "toml/document.hpp"
#include "toml/reader.hpp"

namespace {

using namespace config_fixture;
using testing_support::ScopedPaths;

// Claude Code settings are compared with the origin, Kimi provider tables with the gateway base
// URL.
const std::string kOrigin = config::api_origin();
const std::string kBase = config::gateway_base_url();

// A preview payload with a key and a default model.
Json connect(const Machine& m, const std::string& agent, Json extra = Json::object()) {
  // Defaults fill in absent keys only, so a case can pass a value of its own, even one of the
  // wrong type such as the number 5 for apiKey.
  if (!extra.contains("apiKey")) extra["apiKey"] = "sk-secret-1";
  if (!extra.contains("model")) extra["model"] = "m1";
  return m.payload(agent, std::move(extra));
}

// Uses EXPECT with an explicit return because the ASSERT macros work only in functions that return
// void. After a failure the caller goes on with a null Json.
Json preview_ok(const Json& payload) {
  auto answer = config::preview(payload);
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return Json();
  // Every plan of a test is dropped again so that the registry's bound is never reached.
  EXPECT_TRUE(storage::cancel_plan((*answer)["planId"].get<std::string>()));
  return *answer;
}

// The new bytes of the plan's edit of a path, read back from the registered plan.
std::optional<std::string> planned_bytes(const std::string& plan_id, const fs::path& path) {
  // The guard lives until the function returns, so the registry stays locked for the whole search
  // and is released before preview_file cancels the plan.
  auto plans = storage::plan_registry().lock();
  if (!plans) return std::nullopt;
  auto it = (*plans)->find(plan_id);
  if (it == (*plans)->end()) return std::nullopt;
  for (const auto& edit : it->second.file_edits) {
    // std::get throws when the edit holds another kind of content, so this helper suits only edits
    // that replace a whole file.
    if (edit.path == path) return std::get<storage::WholeBytes>(edit.content);
  }
  return std::nullopt;
}

// The preview answer and the new bytes of one file, the plan cancelled afterwards.
std::pair<Json, std::string> preview_file(const Json& payload, const fs::path& path) {
  // A failed preview yields a null answer and empty bytes, and the failure is already recorded
  // here.
  auto answer = config::preview(payload);
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return {};
  const std::string id = (*answer)["planId"].get<std::string>();
  // The bytes must be fetched before the cancel, since they are looked up through the registered
  // plan.
  auto bytes = planned_bytes(id, path);
  EXPECT_TRUE(storage::cancel_plan(id));
  // The marker tells a plan that leaves this file alone from an edit whose new content is empty.
  return {*answer, bytes.value_or("<no edit>")};
}

TEST(SelectedModels, OrderRepeatsAndBounds) {
  std::vector<Json> many;
  // m0 to m128 make 129 identifiers, one more than the limit; the table cuts the list to 128 for
  // the case that must pass.
  for (int i = 0; i < 129; ++i) many.emplace_back("m" + std::to_string(i));
  struct Case {
    Json payload;
    std::string model;
    // Holds the expected list on success and the error text on failure. An empty list is a marker
    // for the 128 case, which is too long to spell out.
    std::variant<std::vector<std::string>, std::string> expected;
  };
  // The default model moves to the front and repeats are dropped: b, a, b with default a gives a,
  // b. A leading blank is kept, but an identifier of blanks alone is refused, as is one of 201
  // bytes or one with a control character. The last two cases use DEL and U+0085, the latter
  // encoded in two bytes. A null models value is an error and does not count as an absent key.
  const Case cases[] = {
      {Json::object(), "a", std::vector<std::string>{"a"}},
      {Json{{"models", {"b", "a", "b"}}}, "a", std::vector<std::string>{"a", "b"}},
      {Json{{"models", {" x", "a"}}}, "a", std::vector<std::string>{"a", " x"}},
      {Json{{"models", Json(std::vector<Json>(many.begin(), many.begin() + 128))}}, "m5", std::vector<std::string>{}},
      {Json{{"models", many}}, "m1", "invalid_model: Select between 1 and 128 models"},
      {Json{{"models", Json::array()}}, "a", "invalid_model: Select between 1 and 128 models"},
      {Json{{"models", nullptr}}, "a", "invalid_model: models must be an array of model IDs"},
      {Json{{"models", "a"}}, "a", "invalid_model: models must be an array of model IDs"},
      {Json{{"models", {"b"}}}, "a", "invalid_model: The default model must be included in models"},
      {Json{{"models", {"a", 1}}}, "a", "invalid_model: Invalid model identifier in models"},
      {Json{{"models", {"a", "  "}}}, "a", "invalid_model: Invalid model identifier in models"},
      {Json{{"models", {"a", "b\n"}}}, "a", "invalid_model: Invalid model identifier in models"},
      {Json{{"models", {"a", std::string(201, 'x')}}}, "a", "invalid_model: Invalid model identifier in models"},
      {Json::object(), std::string(201, 'x'), "invalid_model: Invalid model identifier"},
      {Json::object(), "a\x7f", "invalid_model: Invalid model identifier"},
      {Json::object(), "a\xc2\x85", "invalid_model: Invalid model identifier"},
  };
  for (const auto& c : cases) {
    auto list = config::selected_models(c.payload, c.model);
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(list) << c.payload.dump();
      EXPECT_EQ(list.error(), *error);
    } else {
      ASSERT_TRUE(list) << list.error();
      const auto& expected = std::get<std::vector<std::string>>(c.expected);
      if (expected.empty()) {  // the 128 case: the default first, the rest in order
        ASSERT_EQ(list->size(), 128u);
        EXPECT_EQ(list->front(), "m5");
        EXPECT_EQ((*list)[1], "m0");
        // m5 was taken out of its old place: index 1 to 5 hold m0 to m4, so m6 lands at index 6,
        // where it would also be without the move.
        EXPECT_EQ((*list)[6], "m6");
      } else {
        EXPECT_EQ(*list, expected);
      }
    }
  }
}

TEST(Preview, SharedChecksInOrder) {
  Machine m;
  ScopedPaths scoped(m.paths);
  struct Case {
    Json payload;
    std::string error;
  };
  // Payloads that break two rules show which check comes first: the one with models lacking the
  // default and a tab in the key reports the models. A blank model and a key that is not a string
  // count as absent, while a key with a control character or more than 4096 bytes is invalid. The
  // last key contains U+009F, a control character of two bytes in UTF-8.
  const Case cases[] = {
      {Json{{"home", m.home.string()}, {"model", "m"}, {"apiKey", "k"}}, "invalid_input: agentId is required"},
      {connect(m, "workbuddy"),
       "unsupported_agent: Claude Desktop and Kimi require separately verified version-specific adapters"},
      {Json{{"agentId", "claude-cli"}, {"model", "m"}, {"apiKey", "k"}}, "invalid_input: home is required"},
      {connect(m, "claude-cli", {{"model", " "}}), "invalid_input: model is required"},
      {connect(m, "claude-cli", {{"apiKey", 5}}), "invalid_input: apiKey is required"},
      {connect(m, "claude-cli", {{"models", {"x"}}, {"apiKey", "bad\tkey"}}),
       "invalid_model: The default model must be included in models"},
      {connect(m, "claude-cli", {{"apiKey", std::string(4097, 'k')}}), "invalid_key: Invalid API key"},
      {connect(m, "claude-cli", {{"apiKey", "bad\tkey"}}), "invalid_key: Invalid API key"},
      {connect(m, "claude-cli", {{"apiKey", "bad\nkey"}}), "invalid_key: Invalid API key"},
      {connect(m, "kimi-code", {{"apiKey", "bad\xc2\x9fkey"}}), "invalid_key: Invalid API key"},
  };
  for (const auto& c : cases) {
    auto answer = config::preview(c.payload);
    ASSERT_FALSE(answer) << c.payload.dump();
    EXPECT_EQ(answer.error(), c.error) << c.payload.dump();
  }
  // None of the refused requests may have created the settings file.
  EXPECT_FALSE(fs::exists(m.home / "settings.json"));
  // A key of exactly 4096 bytes passes, with its leading blank kept.
  const std::string key = " " + std::string(4095, 'k');
  auto [answer, bytes] = preview_file(connect(m, "claude-cli", {{"apiKey", key}}), m.home / "settings.json");
  EXPECT_NE(bytes.find("\"ANTHROPIC_AUTH_TOKEN\": \"" + key + "\""), std::string::npos);
}

TEST(Preview, ClaudeCodeNewSettingsFile) {
  Machine m;
  ScopedPaths scoped(m.paths);
  // Variables from the shell that runs the tests would add override warnings, and the warning list
  // is compared whole below.
  ScopedEnv env(no_client_variables());
  const fs::path settings = m.home / "settings.json";
  auto [answer, bytes] = preview_file(connect(m, "claude-cli", {{"models", {"m2", "m1"}}}), settings);
  // The whole text is pinned: two blanks of indentation, members sorted by name and no newline at
  // the end. The request names m2 before m1, but m1 is the default model and so leads the picker.
  EXPECT_EQ(bytes, "{\n"
                   "  \"env\": {\n"
                   "    \"ANTHROPIC_AUTH_TOKEN\": \"sk-secret-1\",\n"
                   "    \"ANTHROPIC_BASE_URL\": \"" + kOrigin + "\",\n"
                   "    \"ANTHROPIC_MODEL\": \"m1\"\n"
                   "  },\n"
                   "  \"modelPicker\": {\n"
                   "    \"options\": [\n"
                   "      {\n        \"label\": \"m1\",\n        \"model\": \"m1\"\n      },\n"
                   "      {\n        \"label\": \"m2\",\n        \"model\": \"m2\"\n      }\n"
                   "    ],\n"
                   "    \"replaceBuiltInOptions\": true\n"
                   "  }\n"
                   "}");
  ASSERT_EQ(answer["changes"].size(), 1u);
  const Json& change = answer["changes"][0];
  EXPECT_EQ(change["kind"], "create");
  // A new file has no earlier text, so the preview shows this marker in its place.
  EXPECT_EQ(change["before"], "(new file)");
  EXPECT_EQ(change["path"], settings.string());
  // The answer goes to the user interface while the plan keeps the real bytes, so the whole dump
  // is searched and not just the change.
  EXPECT_EQ(answer.dump().find("sk-secret-1"), std::string::npos) << "the key must not reach the preview";
  EXPECT_EQ(answer["kind"], "connection");
  EXPECT_EQ(answer["agentId"], "claude-cli");
  EXPECT_EQ(answer["stats"]["changedFiles"], 1);
  EXPECT_EQ(answer["warnings"], (Json{"The imported model picker requires Claude Code 2.1.242 or later; existing managed "
                                      "model policies still apply"}));
}

TEST(Preview, ClaudeCodeKeepsOtherSettingsAndWarnsInOrder) {
  Machine m;
  ScopedPaths scoped(m.paths);
  auto vars = no_client_variables();
  // A variable that is set but empty still brings a warning.
  vars["ANTHROPIC_BASE_URL"] = "";
  vars["ANTHROPIC_API_KEY"] = "x";
  ScopedEnv env(vars);
  // The file has one member of each sort: theme and KEEP must survive, ANTHROPIC_API_KEY conflicts
  // with the new token and must go, and modelPicker is replaced whole, without a merge of its old
  // content.
  m.write("settings.json", R"({"theme":"dark","env":{"ANTHROPIC_API_KEY":"old","KEEP":"1"},"modelPicker":{"old":true}})");
  auto [answer, bytes] = preview_file(connect(m, "claude-cli"), m.home / "settings.json");
  auto doc = common::parse_json(bytes);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["theme"], "dark");
  EXPECT_EQ((*doc)["env"], (Json{{"ANTHROPIC_AUTH_TOKEN", "sk-secret-1"}, {"ANTHROPIC_BASE_URL", kOrigin},
                                 {"ANTHROPIC_MODEL", "m1"}, {"KEEP", "1"}}));
  EXPECT_EQ((*doc)["modelPicker"], (Json{{"options", {{{"label", "m1"}, {"model", "m1"}}}}, {"replaceBuiltInOptions", true}}));
  // The order is fixed: first the conflict inside the file, then the process variables, then the
  // general note on the picker.
  EXPECT_EQ(answer["warnings"],
            (Json{"Conflicting ANTHROPIC_API_KEY is removed from this settings file; original is in the backup",
                  "Process environment ANTHROPIC_API_KEY may override this configuration; inspect the launching shell",
                  "Process environment ANTHROPIC_BASE_URL may override this configuration; inspect the launching shell",
                  "The imported model picker requires Claude Code 2.1.242 or later; existing managed model policies "
                  "still apply"}));
  const Json& change = answer["changes"][0];
  EXPECT_EQ(change["kind"], "update");
  // The searched text fits both the value of the old API key and the member called old in
  // modelPicker, so neither may show up in the text before the change.
  EXPECT_EQ(change["before"].get<std::string>().find("old\""), std::string::npos) << change["before"];
  // The member name stays readable and only its value is masked.
  EXPECT_NE(change["after"].get<std::string>().find("\"ANTHROPIC_AUTH_TOKEN\": \"••••••••\""), std::string::npos);
}

// Numbers of members that the connection does not own keep their exact text in every JSON writer,
// wherever they are: in members, in lists, beside the connection's own members.
TEST(Preview, JsonWritersKeepTheTextOfOtherNumbers) {
  using testing_support::holds_number;
  // The texts are joined by hand, since passing the numbers through a Json value could already
  // change how they are written.
  const auto& numbers = testing_support::kKeptNumberTexts;
  std::string members;
  for (std::size_t i = 0; i < numbers.size(); ++i) members += ",\"n" + std::to_string(i) + "\":" + std::string(numbers[i]);
  // The same numbers appear twice, as list elements and as members n0, n1 and so on, because a
  // writer may treat the two places differently.
  const std::string kept = "{\"list\":" + testing_support::json_number_list() + members + "}";
  struct Case {
    const char* agent;
    const char* file;
    std::string text;
  };
  // Each text puts the numbers next to members that the connection edits itself, at different
  // depths: inside env, at the top level, and inside an entry of a list.
  const Case cases[] = {
      {"claude-cli", "settings.json", "{\"env\":{\"KEEP\":" + kept + "},\"small\":7}"},
      {"claude-desktop", "claude_desktop_config.json", "{\"deploymentMode\":\"1p\",\"kept\":" + kept + "}"},
      {"claude-desktop", "configLibrary/_meta.json",
       "{\"appliedId\":\"x\",\"entries\":[{\"id\":\"x\",\"name\":\"Mine\",\"kept\":" + kept + "}]}"},
      {"codex-cli", "auth.json", "{\"tokens\":{\"id\":1},\"kept\":" + kept + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.file);
    Machine m;
    ScopedPaths scoped(m.paths);
    ScopedEnv env(no_client_variables());
    m.write(c.file, c.text);
    auto [answer, bytes] = preview_file(connect(m, c.agent, {{"model", "claude-sonnet-4"}}), m.home / c.file);
    // Without this stop, a plan that leaves the file alone would fail once for every number and
    // bury the real cause.
    ASSERT_NE(bytes, "<no edit>");
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      EXPECT_TRUE(holds_number(bytes, "\"n" + std::to_string(i) + "\": ", numbers[i])) << numbers[i] << "\n" << bytes;
      // Members are written with one blank after the colon, so the prefix of two blanks fits the
      // indentation in front of a list element.
      EXPECT_TRUE(holds_number(bytes, "  ", numbers[i])) << numbers[i] << "\n" << bytes;
    }
    // The rest of the file is what the writer makes of it.
    common::ExactNumbers reread;
    auto doc = reread.parse(bytes);
    ASSERT_TRUE(doc) << doc.error();
    // Only the Claude Code file has the member small and an env that receives the model, so these
    // two checks apply to that case alone.
    if (std::string(c.agent) == "claude-cli") {
      EXPECT_EQ((*doc)["small"], 7);
      EXPECT_EQ((*doc)["env"]["ANTHROPIC_MODEL"], "claude-sonnet-4");
    }
  }
}

TEST(Preview, ClaudeCodeRefusesSettingsItCannotEdit) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  // Syntax errors are matched by prefix, as the rest of the message depends on the parser. In the
  // second text a raw line break inside the string makes the JSON invalid right at the key. An env
  // of null is refused and not treated as absent. The last file is 10 bytes under 4 MiB: 20 bytes
  // are held back and the 10 characters around the padding are added, so it can be read but has no
  // room for the new members.
  const Case cases[] = {
      {"{\"env\":", "invalid_config: "},
      {"{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"sk-old-secret\n\"}}", "invalid_config: "},
      {"[]", "invalid_config: Claude settings must be an object"},
      {R"({"env":"x"})", "invalid_config: Claude env must be an object"},
      {R"({"env":null})", "invalid_config: Claude env must be an object"},
      {std::string(5 * 1024 * 1024, ' '), "invalid_config: Config exceeds 4 MiB limit"},
      // Readable, but the connection's members would grow it past what the reader takes back.
      {"{\"pad\":\"" + std::string(4 * 1024 * 1024 - 20, 'x') + "\"}", "invalid_config: Config exceeds 4 MiB limit"},
  };
  for (const auto& c : cases) {
    Machine m;
    ScopedPaths scoped(m.paths);
    m.write("settings.json", c.text);
    auto answer = config::preview(connect(m, "claude-cli"));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(c.prefix)) << answer.error();
    EXPECT_EQ(answer.error().find("sk-old"), std::string::npos) << "the file's bytes stay out of the error";
    // A refusal must leave the file as it was, byte for byte.
    EXPECT_EQ(m.read("settings.json"), c.text);
  }
}

TEST(Preview, UnchangedFilesGiveAPlanWithoutEdits) {
  for (const char* agent : {"claude-cli", "kimi-code"}) {
    Machine m;
    ScopedPaths scoped(m.paths);
    ScopedEnv env(no_client_variables());
    // The two agents keep their connection in different files and formats, and both writers must
    // reproduce their own output.
    const fs::path file = m.home / (std::string(agent) == "kimi-code" ? "config.toml" : "settings.json");
    auto [first, bytes] = preview_file(connect(m, agent, {{"models", {"m1", "m2"}}}), file);
    // A preview writes nothing to the home folder, so the test puts the planned bytes there
    // itself, as an apply would.
    m.write(file.filename().string(), bytes);
    const Json again = preview_ok(connect(m, agent, {{"models", {"m1", "m2"}}}));
    EXPECT_EQ(again["changes"], Json::array()) << agent;
    EXPECT_EQ(again["stats"]["changedFiles"], 0) << agent;
    // Having nothing to change is not an error: a plan is still registered and has an identifier
    // that can be cancelled.
    EXPECT_TRUE(again["planId"].is_string()) << agent;
  }
}

TEST(Preview, KimiEmptyHomeGetsThreeLines) {
  Machine m;
  ScopedPaths scoped(m.paths);
  auto [answer, bytes] = preview_file(connect(m, "kimi-code", {{"models", {"m1", "a.b"}}}), m.home / "config.toml");
  // With no file to follow, everything is written as inline tables on three lines: providers,
  // default_model, models. An entry is named zeptu_ plus the model with the dot turned into an
  // underscore, so a.b becomes zeptu_a_b, while its model field keeps the exact identifier. New
  // entries get a max_context_size of 200000.
  EXPECT_EQ(bytes, "providers = { zeptu = { type = \"openai_responses\", base_url = \"" + kBase +
                       "\", api_key = \"sk-secret-1\" } }\n"
                       "default_model = \"zeptu_m1\"\n"
                       "models = { zeptu_m1 = { provider = \"zeptu\", model = \"m1\", max_context_size = 200000 }, "
                       "zeptu_a_b = { provider = \"zeptu\", model = \"a.b\", max_context_size = 200000 } }\n");
  EXPECT_EQ(answer["warnings"],
            (Json{"Kimi config uses the official kimi-cli 1.52 schema; model capability fields are preserved and not guessed"}));
  EXPECT_EQ(answer["changes"][0]["before"], "(new file)");
  EXPECT_EQ(answer.dump().find("sk-secret-1"), std::string::npos);
}

TEST(Preview, KimiKeysAndManagedEntries) {
  Machine m;
  ScopedPaths scoped(m.paths);
  // An entry counts as managed by its provider, not by its name. zeptu_x looks managed but belongs
  // to provider other, so it is the user's; custom has a name of its own but provider zeptu, so
  // the connection may keep or remove it.
  m.write("config.toml",
          "# my Kimi setup\n"
          "default_model = \"mine\"\n\n"
          "[providers.zeptu]\n"
          "type = \"openai_responses\"\n"
          "base_url = \"https://old.example/v1\"\n"
          "api_key = \"old\" # old key\n"
          "custom_header = \"x\"\n\n"
          "[models.mine]\n"
          "provider = \"moon\"\n"
          "model = \"moonshot\"\n\n"
          "[models.zeptu_x]\n"
          "provider = \"other\"\n\n"
          "[models.custom]\n"
          "provider = \"zeptu\"\n"
          "model = \"m\"\n"
          "max_context_size = 64000\n"
          "capabilities = [\"thinking\"]\n\n"
          "[models.zeptu_gone]\n"
          "provider = \"zeptu\"\n"
          "model = \"gone\"\n\n"
          "[models.zeptu_nomodel]\n"
          "provider = \"zeptu\"\n");
  auto [answer, bytes] =
      preview_file(connect(m, "kimi-code", {{"model", "a.b"}, {"models", {"a.b", "a-b", "x", "m"}}}), m.home / "config.toml");
  auto doc = ztoml::Document::parse(bytes);
  ASSERT_TRUE(doc) << doc.error() << "\n" << bytes;
  // Gives a marker for an absent item as well as for one that is not a string, so a wrong type
  // fails the comparison instead of stopping the test.
  auto text = [&](const ztoml::Path& p) -> std::string {
    auto item = doc->get(p);
    return item && item->as_string() ? *item->as_string() : "<none>";
  };
  EXPECT_EQ(text({"default_model"}), "zeptu_a_b");
  // Both a.b and a-b lead to the name zeptu_a_b. The first selected takes it and the second gets
  // the suffix _1.
  EXPECT_EQ(text({"models", "zeptu_a_b", "model"}), "a.b");
  EXPECT_EQ(text({"models", "zeptu_a_b_1", "model"}), "a-b");
  EXPECT_EQ(text({"models", "zeptu_x", "provider"}), "other");  // the user's entry stays
  // zeptu_x is taken by the user's entry, so the new one for model x has to move on to zeptu_x_1.
  EXPECT_EQ(text({"models", "zeptu_x_1", "model"}), "x");
  // Model m already has a managed entry, so that one is used again under its own name, with its
  // 64000 and its capabilities. Only newly made entries get 200000.
  EXPECT_EQ(text({"models", "custom", "model"}), "m");
  EXPECT_EQ(doc->get({"models", "custom", "max_context_size"})->as_integer(), 64000);
  EXPECT_TRUE(doc->get({"models", "custom", "capabilities"}).has_value());
  EXPECT_EQ(doc->get({"models", "zeptu_a_b", "max_context_size"})->as_integer(), 200000);
  // Managed entries go when their model is not selected, as with gone, or when they name no model
  // at all.
  EXPECT_FALSE(doc->get({"models", "zeptu_gone"}));
  EXPECT_FALSE(doc->get({"models", "zeptu_nomodel"}));
  EXPECT_EQ(text({"models", "mine", "provider"}), "moon");
  EXPECT_EQ(text({"providers", "zeptu", "base_url"}), kBase);
  EXPECT_EQ(text({"providers", "zeptu", "api_key"}), "sk-secret-1");
  // Only the connection's own keys in the provider table are assigned; other keys the user added
  // there remain.
  EXPECT_EQ(text({"providers", "zeptu", "custom_header"}), "x");
  EXPECT_NE(bytes.find("# my Kimi setup\n"), std::string::npos);
  EXPECT_EQ(bytes.find("# old key"), std::string::npos) << "an assigned key replaces its old item whole";
  EXPECT_NE(bytes.find("[providers.zeptu]\n"), std::string::npos) << "an existing table keeps its form";

  // Previewed again after the apply with the same inputs, the file is a fixed point.
  {
    // The suffixed names are the risk here: entries must be found again by their model, or a
    // second pass would rename zeptu_a_b_1 and zeptu_x_1 or add further ones.
    Machine again;
    ScopedPaths scoped_again(again.paths);
    again.write("config.toml", bytes);
    auto [repeat, repeated] =
        preview_file(connect(again, "kimi-code", {{"model", "a.b"}, {"models", {"a.b", "a-b", "x", "m"}}}),
                     again.home / "config.toml");
    EXPECT_EQ(repeat["changes"], Json::array()) << repeated;
  }

  // Deselecting m drops its managed entry with its capability fields.
  auto [later, rewritten] = preview_file(connect(m, "kimi-code", {{"model", "x"}}), m.home / "config.toml");
  // The file still holds the text written at the start, because previews do not touch it, so this
  // plan begins from there and not from the earlier result. zeptu_x is still the user's, which is
  // why x again becomes zeptu_x_1.
  auto redone = ztoml::Document::parse(rewritten);
  ASSERT_TRUE(redone);
  EXPECT_FALSE(redone->get({"models", "custom"}));
  EXPECT_EQ(redone->get({"default_model"})->as_string() ? *redone->get({"default_model"})->as_string() : "", "zeptu_x_1");
}

// A managed entry of a model that stays selected is left as it is: its comments and its place.
TEST(Preview, KimiKeptEntryKeepsItsCommentsAndPlace) {
  Machine m;
  ScopedPaths scoped(m.paths);
  const std::string kept =
      "[models.zeptu_m]   # the gateway model\n"
      "# tuned by hand\n"
      "provider = \"zeptu\"\n"
      "model = \"m\"\n"
      "max_context_size = 64000   # tuned\n"
      "\n"
      "[models.mine]\n"
      "provider = \"moon\"\n";
  // The default model already points at the managed entry, so the request needs only a provider
  // table and an entry for n.
  m.write("config.toml", "default_model = \"zeptu_m\"\n\n" + kept);
  auto [answer, bytes] = preview_file(connect(m, "kimi-code", {{"model", "m"}, {"models", {"m", "n"}}}), m.home / "config.toml");
  // The block is searched as one piece, header comment, spacing and the following table included.
  // Rewriting the entry, moving it or putting the one for n in between would all break the match.
  EXPECT_NE(bytes.find(kept), std::string::npos) << bytes;
  auto doc = ztoml::Document::parse(bytes);
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE(doc->get({"models", "zeptu_n", "model"}));
  EXPECT_EQ(*doc->get({"models", "zeptu_n", "model"})->as_string(), "n");
}

TEST(Preview, KimiInlineModelsAndTwoManagedEntriesOfOneModel) {
  Machine m;
  ScopedPaths scoped(m.paths);
  // Two managed entries share model a, and the notes 1 and 2 tell them apart in the result.
  m.write("config.toml",
          "models = { first = { provider = \"zeptu\", model = \"a\", note = 1 }, own = { provider = \"p\" }, "
          "second = { provider = \"zeptu\", model = \"a\", note = 2 } }\n");
  auto [answer, bytes] = preview_file(connect(m, "kimi-code", {{"model", "a"}}), m.home / "config.toml");
  // The later entry survives with its note, gains the max_context_size it lacked, and
  // default_model takes its name, second. The entry own has another provider and stays as it is.
  // The models line keeps its place and the new top-level keys follow it.
  EXPECT_EQ(bytes, "models = { own = { provider = \"p\" }, second = { provider = \"zeptu\", model = \"a\", note = 2, "
                   "max_context_size = 200000 } }\n"
                   "providers = { zeptu = { type = \"openai_responses\", base_url = \"" + kBase +
                       "\", api_key = \"sk-secret-1\" } }\n"
                       "default_model = \"second\"\n");
}

// A provider table made by dotted keys, with its headers in a later table: the connection's keys land in
// the provider itself, where the TOML reader reads them, and the headers table stays the user's.
TEST(Preview, KimiKeysOfADottedProviderStayInTheProvider) {
  // The provider is given in three ways: dotted keys under a [providers] header, dotted keys at
  // the top level, and an inline table over several lines that has headers inside it and a
  // comment.
  const std::string cases[] = {
      "default_model = \"mine\"\n\n[providers]\nzeptu.type = \"openai_responses\"\n\n[providers.zeptu.headers]\n"
      "x-team = \"a\"\n",
      "default_model = \"mine\"\nproviders.zeptu.type = \"openai_responses\"\n\n[providers.zeptu.headers]\n"
      "x-team = \"a\"\n",
      "[providers]\nzeptu = {\n  type = \"old\", # mine\n  headers = { x-team = \"a\" },\n}\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Machine m;
    ScopedPaths scoped(m.paths);
    m.write("config.toml", text);
    auto [answer, bytes] = preview_file(connect(m, "kimi-code"), m.home / "config.toml");
    toml::table read;
    try {
      // Parsed with toml::parse and not with ztoml::Document, which the other Kimi tests use to
      // read results. What counts is where a plain read of the file finds the keys.
      read = toml::parse(bytes);
    } catch (const toml::parse_error& e) {
      FAIL() << e.description() << "\n" << bytes;
    }
    EXPECT_EQ(read.at_path("providers.zeptu.base_url").value<std::string>(), kBase) << bytes;
    EXPECT_EQ(read.at_path("providers.zeptu.api_key").value<std::string>(), "sk-secret-1") << bytes;
    EXPECT_EQ(read.at_path("providers.zeptu.type").value<std::string>(), "openai_responses") << bytes;
    const toml::table* headers = read.at_path("providers.zeptu.headers").as_table();
    ASSERT_NE(headers, nullptr) << bytes;
    // A single member proves that no connection key slipped into the headers table, where it would
    // end up if it were written after the [providers.zeptu.headers] line.
    EXPECT_EQ(headers->size(), 1u) << bytes;
    EXPECT_EQ(read.at_path("providers.zeptu.headers.x-team").value<std::string>(), "a") << bytes;
    EXPECT_EQ(read.at_path("models.zeptu_m1.provider").value<std::string>(), "zeptu") << bytes;
  }
}

// A Kimi edit that reads back otherwise than made is refused: no plan, the file as it was.
TEST(Preview, KimiEditThatReadsBackOtherwiseIsRefused) {
#ifndef ZEPTU_FAULT_POINTS
  // The fault has to be built into the program, so without that build option the test reports
  // itself as skipped and does not pass silently.
  GTEST_SKIP() << "needs the test-only fault points";
#else
  Machine m;
  ScopedPaths scoped(m.paths);
  // The same text is accepted in the test above, so the refusal here comes from the fault alone.
  const std::string text = "default_model = \"mine\"\n\n[providers]\nzeptu.type = \"openai_responses\"\n\n"
                           "[providers.zeptu.headers]\nx-team = \"a\"\n";
  m.write("config.toml", text);
  // Names the fault to raise, and only until the end of this test, so that later previews are not
  // affected.
  ScopedEnv fault{{{"ZEPTU_FAULT_FAIL", "toml_key_misplaced"}}};
  auto answer = config::preview(connect(m, "kimi-code"));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("invalid_config: The edited TOML document does not read back as edited"))
      << answer.error();
  // The text that failed the comparison contains the new key, and the error must not repeat it.
  EXPECT_EQ(answer.error().find("sk-secret-1"), std::string::npos);
  EXPECT_EQ(m.read("config.toml"), text);
#endif
}

TEST(Preview, KimiRefusesFilesItCannotEdit) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  // The first two texts fail while being read, one for a byte that is not UTF-8 and one for a
  // value left out, so only the prefix is checked. The other three are valid TOML with something
  // other than a table where the edit needs one, and the message names the place.
  const Case cases[] = {
      {"default_model = \"\xff\"\n", "invalid_config: "},
      {"default_model = \n", "invalid_config: "},
      {"providers = 3\n", "invalid_config: Kimi providers must be a table"},
      {"[providers]\nzeptu = [1]\n", "invalid_config: Kimi providers.zeptu must be a table"},
      {"models = \"none\"\n", "invalid_config: Kimi models must be a table"},
  };
  for (const auto& c : cases) {
    Machine m;
    ScopedPaths scoped(m.paths);
    m.write("config.toml", c.text);
    auto answer = config::preview(connect(m, "kimi-code"));
    ASSERT_FALSE(answer) << c.text;
    EXPECT_TRUE(answer.error().starts_with(c.prefix)) << answer.error();
  }
}

TEST(PushEdit, CredentialFilesAreHiddenAndUnchangedFilesSkipped) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  struct Case {
    fs::path path;
    std::optional<std::string> before;
    std::string after;
    std::string before_text;
    std::string after_text;
  };
  // These two texts replace the content altogether, unlike the masking of single values that other
  // files get.
  const std::string hidden_before = "(credential contents hidden)";
  const std::string hidden_after = "(API-key credentials updated; contents hidden)";
  // auth.json is hidden whatever it holds, even when it is new. config.toml is hidden as soon as
  // experimental_bearer_token appears in either the old or the new text, so both sides disappear
  // together; without it only key values are masked. A file of another name is just masked, even
  // with that marker. The shown text drops the final line break, so "a = 1\n" appears as "a = 1".
  const Case cases[] = {
      {dir / "auth.json", std::nullopt, "{}", hidden_before, hidden_after},
      {dir / "auth.json", "{\"a\":1}", "{}", hidden_before, hidden_after},
      {dir / "config.toml", "experimental_bearer_token = \"k\"\n", "model = \"m\"\n", hidden_before, hidden_after},
      {dir / "config.toml", std::nullopt, "experimental_bearer_token = \"k\"\n", hidden_before, hidden_after},
      {dir / "config.toml", "a = 1\n", "api_key = \"k\"\nb = 2", "a = 1", "api_key = \"••••••••\"\nb = 2"},
      {dir / "other.toml", std::nullopt, "experimental_bearer_token = \"k\"", "(new file)",
       "experimental_bearer_token = \"••••••••\""},
      // Bytes that are not UTF-8 are shown as U+FFFD before the redaction, and do not hide the marker.
      {dir / "config.toml", "a = \xFF\n", "token = \"\xC3\"\nb = \xE2\x82", "a = \uFFFD",
       "token = \"••••••••\"\nb = \uFFFD"},
      {dir / "config.toml", "\xFF" "experimental_bearer_token\xFE = 1", "a = 1", hidden_before, hidden_after},
  };
  for (const auto& c : cases) {
    std::vector<storage::FileEdit> edits;
    ASSERT_TRUE(config::push_edit(edits, c.path, c.before, c.after));
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].before, c.before_text) << c.after;
    EXPECT_EQ(edits[0].after, c.after_text) << c.after;
    // The hashes cover the real bytes and not the text for display. A file that did not exist has
    // no hash, which keeps it apart from an existing empty file.
    EXPECT_EQ(edits[0].hash_before, c.before ? std::optional<std::string>(storage::sha(*c.before)) : std::nullopt);
    EXPECT_EQ(edits[0].hash_after, storage::sha(c.after));
    // The edit carries the full new content even when its display text is hidden, since this is
    // what gets written.
    EXPECT_EQ(std::get<storage::WholeBytes>(edits[0].content), c.after);
  }
  std::vector<storage::FileEdit> edits;
  // Equal content adds no edit yet still succeeds, and this holds for hidden credential files too.
  ASSERT_TRUE(config::push_edit(edits, dir / "auth.json", std::string("{}"), "{}"));
  EXPECT_TRUE(edits.empty());
  // An empty string as the old content means an existing empty file; a file that is not there
  // would be passed as nullopt.
  ASSERT_TRUE(config::push_edit(edits, dir / "new.json", std::string(), ""));
  EXPECT_TRUE(edits.empty()) << "an empty file rewritten empty is unchanged";
}

TEST(Preview, BrokenCredentialFilesStayOutOfTheErrorText) {
  struct Case {
    const char* agent;
    const char* file;
  };
  for (const auto& c : {Case{"codex-cli", "auth.json"}, Case{"claude-desktop", "claude_desktop_config.json"},
                        Case{"claude-cli", "settings.json"}}) {
    Machine m;
    ScopedPaths scoped(m.paths);
    // The raw line break inside the string makes the JSON invalid directly after the key. A parser
    // message that quotes the text it read last would therefore carry the key into the error.
    m.write(c.file, "{\"OPENAI_API_KEY\":\"sk-old-secret\n\"}");
    auto answer = config::preview(connect(m, c.agent, {{"model", "claude-sonnet-4"}}));
    ASSERT_FALSE(answer) << c.agent;
    EXPECT_TRUE(answer.error().starts_with("invalid_config: ")) << answer.error();
    EXPECT_EQ(answer.error().find("sk-old"), std::string::npos) << answer.error();
  }
}

TEST(Preview, RefusedWhileATargetIsOpen) {
  Machine m;
  m.paths.proc.clear();  // lsof is asked
  // Prints a process number, which is how lsof reports that someone has the file open.
  m.paths.lsof = write_tool(m.fakes, "busy-lsof", "echo 4242");
  ScopedPaths scoped(m.paths);
  // These settings could be edited without trouble, so the refusal can only come from the check
  // for open files.
  m.write("settings.json", "{}");
  auto answer = config::preview(connect(m, "claude-cli"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "agent_running: Target data files are open; close the owning app and retry");
}

}  // namespace
