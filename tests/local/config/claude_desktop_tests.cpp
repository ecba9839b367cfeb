/*
 * Checks how Claude Desktop is connected, from single rules up to the full road through the
 * dispatcher. The rules decide which model names pass, what label each model shows and how the
 * library index selects a profile. The branch tests run claude_desktop_edits on a temporary home
 * and inspect the edits it collects, in the order settings, profile, index, before anything is
 * written. The index ties the parts together: its appliedId names the profile file in
 * configLibrary, and the same id must stand in its entry list. The last test applies a plan, edits
 * the files as a user would and disconnects.
 */
#include "local/config/claude_desktop.hpp"

#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "config_fixture.hpp"
#include "local/dispatch.hpp"
#include "local/wiring/wiring.hpp"
#include "local/storage/paths.hpp"
#include "zeptu/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using config_fixture::Machine;

// A lower-case UUID of 36 characters, the form an appliedId must have to be followed to a profile
// file.
const std::string kId = "0b6c4a8e-3f1d-4c2a-9e5b-7d8f6a1c2b3e";

// A name passes when it holds an accepted word and no rejected one; a single rejected word
// outweighs any accepted ones. Short rejected words count just at word boundaries, so claude-unic
// fails while claude-unicorn passes.
TEST(ClaudeDesktopRules, AcceptedAndRejectedModels) {
  struct Case {
    const char* model;
    bool accepted;
  };
  const Case cases[] = {
      {"claude-sonnet-4", true},
      {"Claude-Sonnet-4", true},      // lower-cased before matching
      {"ANTHROPIC/OPUS-4.1", true},
      {"haiku", true},
      {"gpt-4o", false},              // no accepted word
      {"claude-via-openai", false},   // a rejected word anywhere
      {"opus-phi3", false},           // phi followed by a digit
      {"claude-k2.5", false},         // word boundary before k2.
      {"claude-ling", false},         // ling as a whole word
      {"claudek2.5", true},           // no boundary inside a word
      {"claude-sling", true},
      {"claude-unic", false},
      {"claude-unicorn", true},
      {"sonnet-ds-1", false},
      {"sonnet-kids-1", true},        // "ds-" inside a word is no boundary
      {"amazon.nova-claude", false},
      {"claude-amazonxnova", true},   // the dot is literal
      {"claude-qwen", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config::claude_desktop_accepts(c.model), c.accepted) << c.model;
}

// An override is usable when it is a string that, once trimmed, has 1 to 200 bytes and no control
// character such as a newline or tab inside. Anything else falls back to the model name without an
// error.
TEST(ClaudeDesktopRules, LabelIsTheTrimmedOverrideWhenUsable) {
  struct Case {
    Json label;
    const char* expected;
  };
  const Case cases[] = {
      {"Sonnet Four", "Sonnet Four"},
      {"  Sonnet  ", "Sonnet"},
      {std::string(200, 'a'), nullptr},  // exactly 200 bytes is kept
      {std::string(201, 'a'), "claude-x"},
      {"two\nlines", "claude-x"},
      {"tab\tinside", "claude-x"},
      {"   ", "claude-x"},
      {"", "claude-x"},
      {42, "claude-x"},
      {nullptr, "claude-x"},
  };
  for (const auto& c : cases) {
    // A null expected value means the label itself comes back unchanged.
    const std::string expected = c.expected ? c.expected : c.label.get<std::string>();
    EXPECT_EQ(config::claude_model_label("claude-x", &c.label), expected) << c.label.dump();
  }
  // No label at all is a null pointer, a separate case from the JSON null in the table.
  EXPECT_EQ(config::claude_model_label("claude-x", nullptr), "claude-x");
}

// Managed entries are known by their name, not their id, so a and c both go although their ids
// differ. The others keep their order, even an item that is not an object, and the new entry is
// added at the end.
TEST(ClaudeLibraryIndex, SelectionReplacesEveryManagedEntry) {
  Json index = {{"appliedId", "old"},
                {"other", 1},
                {"entries",
                 {{{"id", "a"}, {"name", "Zeptu"}},
                  {{"id", "b"}, {"name", "Mine"}},
                  "not an object",
                  {{"id", "c"}, {"name", "Zeptu"}}}}};
  ASSERT_TRUE(config::select_claude_profile(index, kId));
  const Json expected = {{"appliedId", kId},
                         {"other", 1},
                         {"entries", {{{"id", "b"}, {"name", "Mine"}}, "not an object", {{"id", kId}, {"name", "Zeptu"}}}}};
  EXPECT_EQ(index, expected);

  // A missing entries member is created, whereas an explicit null is refused by the test below.
  Json empty = Json::object();
  ASSERT_TRUE(config::select_claude_profile(empty, kId));
  EXPECT_EQ(empty, (Json{{"appliedId", kId}, {"entries", {{{"id", kId}, {"name", "Zeptu"}}}}}));
}

TEST(ClaudeLibraryIndex, ShapesThatCannotBeSelected) {
  struct Case {
    Json index;
    const char* error;
  };
  const Case cases[] = {
      {Json::array(), "invalid_config: Claude metadata must be an object"},
      {"text", "invalid_config: Claude metadata must be an object"},
      {{{"entries", Json::object()}}, "invalid_config: Claude profile entries must be an array"},
      {{{"entries", "x"}}, "invalid_config: Claude profile entries must be an array"},
      {{{"entries", nullptr}}, "invalid_config: Claude profile entries must be an array"},
  };
  // Each case is copied because select_claude_profile changes the index it is given and the table
  // is const.
  for (auto c : cases) {
    auto r = config::select_claude_profile(c.index, kId);
    ASSERT_FALSE(r) << c.index.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

// A wrong or unparsable index counts as no active profile, not as an error; detection can then go
// on. An error is kept for a library that cannot be read properly, as the next test shows.
TEST(ClaudeLibraryIndex, ActiveProfileIsTheOneTheIndexSelects) {
  Machine m;
  const std::string profile = R"({"inferenceProvider": "gateway"})";
  m.write("configLibrary/" + kId + ".json", profile);
  std::string upper = kId;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // With a profile under the upper-case name too, the refusal below comes from the form of the id
  // and not from an absent file.
  m.write("configLibrary/" + upper + ".json", profile);
  struct Case {
    std::optional<std::string> index;
    bool found;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {Json{{"appliedId", kId}}.dump(), true},
      {Json{{"appliedId", upper}}.dump(), false},                     // upper-case digits are refused
      {Json{{"appliedId", kId.substr(1)}}.dump(), false},             // 35 characters
      {Json{{"appliedId", "0b6c4a8e-3f1d-4c2a-9e5b-7d8f6a1c2b3z"}}.dump(), false},
      {Json{{"appliedId", "------------------------------------"}}.dump(), false},  // no such file
      {"{not json", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    // Clears the index of the previous case, so the case without one really runs without it.
    // Removing an absent file is no error.
    fs::remove(m.home / "configLibrary/_meta.json");
    if (c.index) m.write("configLibrary/_meta.json", *c.index);
    auto r = config::active_claude_profile(m.home);
    ASSERT_TRUE(r) << c.index.value_or("(none)") << ": " << r.error();
    ASSERT_EQ(r->has_value(), c.found) << c.index.value_or("(none)");
    if (c.found) {
      EXPECT_EQ(**r, Json::parse(profile));
    }
  }

  // Now the index is good and the profile it names is broken: still a success that holds no
  // profile.
  m.write("configLibrary/_meta.json", Json{{"appliedId", kId}}.dump());
  m.write("configLibrary/" + kId + ".json", "{broken");
  auto broken = config::active_claude_profile(m.home);
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->has_value());
}

TEST(ClaudeLibraryIndex, UnreadableLibraryIsAnError) {
  Machine fresh;  // no library folder yet: nothing selected, no error
  auto none = config::active_claude_profile(fresh.home);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  // The link leads to a real, empty folder. A plain empty library would give no profile, so the
  // error comes from the link itself.
  Machine m;
  fs::create_directories(m.root / "elsewhere");
  fs::create_directory_symlink(m.root / "elsewhere", m.home / "configLibrary");
  EXPECT_FALSE(config::active_claude_profile(m.home));

  Machine n;
  fs::create_directories(n.home / "configLibrary/_meta.json");  // a folder in place of the index
  auto r = config::active_claude_profile(n.home);
  ASSERT_FALSE(r);
  // The error of the small-file reader must come through unchanged, so it is taken from the reader
  // and not spelled out.
  EXPECT_EQ(r.error(), storage::read_small(n.home / "configLibrary/_meta.json").error());
}

// The branch on a home, with the checked inputs the preview passes.
struct Branch {
  Machine m;
  config::PreviewWork work;

  // The key is handed over beside the payload, and the edits land in work. A test that runs the
  // branch twice has to reset work in between.
  common::Result<void> run(std::vector<std::string> models, Json payload = Json::object(),
                           std::string key = "sk-desk-secret") {
    const config::PreviewInput input{payload, "claude-desktop", m.home, key, std::move(models)};
    return config::claude_desktop_edits(input, work);
  }
  // Gives the bytes meant for the file, which hold the real key. The edit's own after text is a
  // different thing: it is for display and must not show the key.
  std::string after(std::size_t i) const { return std::get<storage::WholeBytes>(work.edits.at(i).content); }
};

// The profile file is named after its id, so configLibrary/<id>.json gives the id back.
std::string profile_id_of(const fs::path& path) { return path.stem().string(); }

TEST(ClaudeDesktopBranch, NoFilesGiveThreeNewFiles) {
  Branch b;
  // One label is usable after trimming, the other has a newline inside, so the profile below shows
  // Opus for the first and the plain model name for the second.
  ASSERT_TRUE(b.run({"claude-sonnet-4", "claude-opus-4"},
                    Json{{"modelLabels", {{"claude-opus-4", " Opus "}, {"claude-sonnet-4", "bad\nlabel"}}}}));
  ASSERT_EQ(b.work.edits.size(), 3u);
  EXPECT_TRUE(b.work.warnings.empty());
  EXPECT_TRUE(b.work.related.empty());
  // For a new file the before text is a placeholder and there is no earlier hash. The later hash
  // must cover the real bytes, not the display text with the key left out.
  for (const auto& edit : b.work.edits) {
    EXPECT_EQ(edit.before, "(new file)");
    EXPECT_FALSE(edit.hash_before);
    EXPECT_EQ(edit.hash_after, storage::sha(std::get<storage::WholeBytes>(edit.content)));
    EXPECT_EQ(edit.after.find("sk-desk-secret"), std::string::npos) << edit.path;
  }
  EXPECT_EQ(b.work.edits[0].path, b.m.home / "claude_desktop_config.json");
  EXPECT_EQ(b.after(0), "{\n  \"deploymentMode\": \"3p\"\n}");

  const fs::path profile_path = b.work.edits[1].path;
  EXPECT_EQ(profile_path.parent_path(), b.m.home / "configLibrary");
  // The id is drawn at run time, so it is read from the path and then used to check the index.
  const std::string id = profile_id_of(profile_path);
  // The id must already be in the form parse_uuid returns, since an appliedId in another form,
  // such as upper case, would not be followed.
  EXPECT_EQ(common::parse_uuid(id), id);
  const Json profile = Json::parse(b.after(1));
  const Json expected = {
      {"inferenceProvider", "gateway"},
      {"inferenceCredentialKind", "static"},
      {"inferenceGatewayBaseUrl", zeptu::build::api_origin},
      {"inferenceGatewayApiKey", "sk-desk-secret"},
      {"inferenceGatewayAuthScheme", "bearer"},
      {"modelDiscoveryEnabled", false},
      {"inferenceModels",
       {{{"name", "claude-sonnet-4"}, {"labelOverride", "claude-sonnet-4"}},
        {{"name", "claude-opus-4"}, {"labelOverride", "Opus"}}}},
  };
  EXPECT_EQ(profile, expected);
  EXPECT_EQ(b.after(1), expected.dump(2));  // pretty, sorted, no final newline

  EXPECT_EQ(b.work.edits[2].path, b.m.home / "configLibrary/_meta.json");
  EXPECT_EQ(Json::parse(b.after(2)), (Json{{"appliedId", id}, {"entries", {{{"id", id}, {"name", "Zeptu"}}}}}));
}

// Each file is changed member by member: the servers, v and the user's own entry survive, while
// the old managed entry gives way to the new id. Labels that are not an object are ignored, so the
// model name serves as label.
TEST(ClaudeDesktopBranch, ExistingFilesKeepTheirOtherMembers) {
  Branch b;
  b.m.write("claude_desktop_config.json", R"({"mcpServers": {"x": {"command": "run"}}, "deploymentMode": "1p"})");
  b.m.write("configLibrary/_meta.json",
            R"({"appliedId": "mine", "entries": [{"id": "mine", "name": "Mine"}, {"id": "old", "name": "Zeptu"}], "v": 2})");
  ASSERT_TRUE(b.run({"claude-sonnet-4"}, Json{{"modelLabels", "not an object"}}));
  ASSERT_EQ(b.work.edits.size(), 3u);
  EXPECT_EQ(Json::parse(b.after(0)), Json::parse(R"({"mcpServers": {"x": {"command": "run"}}, "deploymentMode": "3p"})"));
  EXPECT_NE(b.work.edits[0].before, "(new file)");
  const std::string id = profile_id_of(b.work.edits[1].path);
  EXPECT_EQ(Json::parse(b.after(2)),
            Json::parse(R"({"appliedId": ")" + id + R"(", "v": 2, "entries": [{"id": "mine", "name": "Mine"}, {"id": ")" +
                        id + R"(", "name": "Zeptu"}]})"));
  EXPECT_EQ(Json::parse(b.after(1)).at("inferenceModels"),
            Json::parse(R"([{"name": "claude-sonnet-4", "labelOverride": "claude-sonnet-4"}])"));
}

TEST(ClaudeDesktopBranch, RepeatedPreviewDrawsANewProfile) {
  Branch b;
  ASSERT_TRUE(b.run({"claude-sonnet-4"}));
  // Puts the planned files on disk as an apply would. The fixture's write takes a path relative to
  // home, hence the conversion.
  for (const auto& edit : b.work.edits) b.m.write(fs::relative(edit.path, b.m.home).string(), std::get<storage::WholeBytes>(edit.content));
  const std::string first = profile_id_of(b.work.edits[1].path);
  // Leaves just the second run's edits in work, so the count and positions below belong to it.
  b.work = {};
  ASSERT_TRUE(b.run({"claude-sonnet-4"}));
  ASSERT_EQ(b.work.edits.size(), 2u);  // the settings file is already in the connected state
  // Without a settings edit the positions move down by one: the profile is edit 0 and the index
  // edit 1.
  const std::string second = profile_id_of(b.work.edits[0].path);
  EXPECT_NE(first, second);
  // One entry is left, because the first run's entry carries the managed name and is replaced.
  EXPECT_EQ(Json::parse(b.after(1)).at("entries"), (Json{{{"id", second}, {"name", "Zeptu"}}}));
}

TEST(ClaudeDesktopBranch, RefusedInputsAddNothing) {
  struct Case {
    std::vector<std::string> models;
    std::map<std::string, std::string> files;
    const char* error;
  };
  // The model error names the first unsupported model, gpt-4o, and not deepseek-v3 after it. The
  // two index cases matter for order: the settings are fine there, yet no settings edit may be
  // left behind when the index is refused.
  const Case cases[] = {
      {{"claude-sonnet-4", "gpt-4o", "deepseek-v3"}, {},
       "claude_desktop_incompatible_model: Claude Desktop requires an Anthropic gateway model. Unsupported model: gpt-4o"},
      {{"claude-sonnet-4"}, {{"claude_desktop_config.json", "[1, 2]"}},
       "invalid_config: Claude Desktop settings must be an object"},
      {{"claude-sonnet-4"}, {{"configLibrary/_meta.json", "[]"}}, "invalid_config: Claude metadata must be an object"},
      {{"claude-sonnet-4"}, {{"configLibrary/_meta.json", R"({"entries": {}})"}},
       "invalid_config: Claude profile entries must be an array"},
  };
  for (const auto& c : cases) {
    Branch b;
    for (const auto& [name, bytes] : c.files) b.m.write(name, bytes);
    auto r = b.run(c.models);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(b.work.edits.empty());
  }
  for (const char* file : {"claude_desktop_config.json", "configLibrary/_meta.json"}) {
    Branch b;
    b.m.write(file, "{not json");
    auto r = b.run({"claude-sonnet-4"});
    ASSERT_FALSE(r) << file;
    // Just the prefix is fixed here; the rest of the message is left open.
    EXPECT_TRUE(r.error().starts_with("invalid_config: ")) << r.error();
    EXPECT_TRUE(b.work.edits.empty());
  }
  Branch big;
  // 5 MiB of spaces is no JSON either, so the exact message shows that the size is checked before
  // parsing.
  big.m.write("claude_desktop_config.json", std::string(5 * 1024 * 1024, ' '));
  auto r = big.run({"claude-sonnet-4"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid_config: Config exceeds 4 MiB limit");
}

// Runs one operation and records a failure if it is refused. The caller then gets a null Json, on
// which a later at() throws and ends the test.
Json local_op(const std::string& operation, const Json& payload, const fs::path& data_dir) {
  auto answer = local::dispatch(operation, payload, data_dir);
  EXPECT_TRUE(answer) << operation << ": " << answer.error();
  return answer ? *answer : Json();
}

// The whole road through the wired dispatcher: the "Claude" home moves to its "Claude-3p" sibling, the
// connection is detected, and a disconnect after the user edited both connection files takes back only
// what the connection changed.
TEST(ClaudeDesktopRoad, ConnectEditAndDisconnect) {
  // Dispatch answers through the installed services, so they have to be wired before the first
  // operation.
  local::wire_services();
  Machine m;
  testing_support::ScopedPaths scoped(m.paths);
  const fs::path data_dir = m.root / "data";
  const fs::path user_home = m.root / "Claude";
  const fs::path home = m.root / "Claude-3p";
  fs::create_directories(user_home);
  fs::create_directories(home / "configLibrary");
  // The unnamed stream is closed at the end of the statement, so the bytes are on disk before
  // detect reads them.
  std::ofstream(home / "claude_desktop_config.json") << R"({"deploymentMode": "1p", "theme": "dark"})";
  const std::string mine = R"({"inferenceProvider": "bedrock"})";
  std::ofstream(home / "configLibrary/11111111-2222-4333-8444-555555555555.json") << mine;
  const std::string index = R"({"appliedId": "11111111-2222-4333-8444-555555555555", "entries": [{"id": "11111111-2222-4333-8444-555555555555", "name": "Mine"}]})";
  std::ofstream(home / "configLibrary/_meta.json") << index;
  const Json who = {{"agentId", "claude-desktop"}, {"home", user_home.string()}};

  Json before = local_op("detect", who, data_dir);
  EXPECT_EQ(before.at("home"), home.string());
  EXPECT_EQ(before.at("connected"), false);

  // The request starts as a copy because who is used again, without key or models, for detect and
  // disconnect.
  Json request = who;
  request.update(Json{{"model", "claude-sonnet-4"}, {"apiKey", "sk-desk-road"}, {"models", {"claude-sonnet-4", "claude-opus-4"}},
                      {"modelLabels", {{"claude-sonnet-4", "Sonnet"}}}});
  Json preview = local_op("connection_preview", request, data_dir);
  ASSERT_TRUE(preview.contains("planId")) << preview.dump();
  EXPECT_EQ(preview.at("changes").size(), 3u);
  EXPECT_EQ(preview.dump().find("sk-desk-road"), std::string::npos) << preview.dump();
  // Apply gets the plan id alone, so the planned edits, key included, are kept on the local side
  // between the two calls.
  local_op("connection_apply", Json{{"planId", preview.at("planId")}}, data_dir);

  Json after = local_op("detect", who, data_dir);
  EXPECT_EQ(after.at("connected"), true);
  EXPECT_EQ(after.at("configuredModel"), "claude-sonnet-4");
  EXPECT_EQ(after.at("configuredModelLabel"), "Sonnet");
  EXPECT_TRUE(after.at("incompatibleModel").is_null());
  // Disconnect below needs this id to find the state before the connection.
  ASSERT_TRUE(after.at("restoreBackupId").is_string());

  // The user changes both files after the connection.
  Json settings = Json::parse(testing_support::read_file(home / "claude_desktop_config.json"));
  settings["mcpServers"] = Json::object();
  // Four-space indentation changes the layout of the whole file, so the disconnect has to work on
  // members and cannot rely on the bytes it wrote.
  std::ofstream(home / "claude_desktop_config.json", std::ios::trunc) << settings.dump(4);
  Json meta = Json::parse(testing_support::read_file(home / "configLibrary/_meta.json"));
  meta["lastOpened"] = "today";
  std::ofstream(home / "configLibrary/_meta.json", std::ios::trunc) << meta.dump();

  Json off = who;
  off["backupId"] = after.at("restoreBackupId");
  local_op("agent_disconnect", off, data_dir);
  // deploymentMode returns to 1p, while theme and the mcpServers added after the connection stay.
  EXPECT_EQ(Json::parse(testing_support::read_file(home / "claude_desktop_config.json")),
            Json::parse(R"({"deploymentMode": "1p", "theme": "dark", "mcpServers": {}})"));
  // The expected index is the first one plus the user's later member: appliedId points to the
  // user's profile again and the managed entry is gone.
  Json restored = Json::parse(index);
  restored["lastOpened"] = "today";
  EXPECT_EQ(Json::parse(testing_support::read_file(home / "configLibrary/_meta.json")), restored);
  // The user's own profile is compared byte for byte, as neither connecting nor disconnecting may
  // rewrite it.
  EXPECT_EQ(testing_support::read_file(home / "configLibrary/11111111-2222-4333-8444-555555555555.json"), mine);
  EXPECT_EQ(local_op("detect", who, data_dir).at("connected"), false);
}

}  // namespace
