// The harness connection preview on fixture homes: which files become edits, which stay as related
// files, the headless and skipped profiles, the home-level patch check and the payload errors. The plan
// is read back from the registry to see exactly what an apply would write.
#include "local/dsh_config/preview.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/sha256.hpp"
#include "local/config/preview.hpp"
#include "local/dsh_config/route.hpp"
#include "local/storage/registry.hpp"
#include "support/check.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using testing_support::TempDir;
using testing_support::error_of;

// Sets up temporary home folders, calls dsh_config::preview on them and compares the JSON answer
// or the error text with literals. The answer hides file contents, so the exact text of an edit
// comes from the registered plan: plan_of looks it up by the answer's planId and content_of
// unpacks one edit. The paths below are relative to the home, both for writing fixtures and for
// matching plan entries. route_text holds the expected route body that several tests share, so a
// change in the written layout shows up in all of them. Previews are expected to leave the disk
// alone; the test that needs the result on disk writes the edits itself.
const std::string kWeb = "profiles/web/cordis.patch.yml";
const std::string kDesktop = "profiles/desktop/cordis.patch.yml";
const std::string kHeadless = "profiles/headless/cordis.patch.yml";
const std::string kAcp = "profiles/acp/cordis.patch.yml";

// Leaves out "protocol", so tests using this payload also cover the default: route_text expects
// openai-completions. Tests of a bad or missing field build their own payload.
Json payload_for(const fs::path& home) {
  return {{"home", home.string()}, {"apiKey", "sk-test"}, {"model", "deepseek-chat"}};
}

// The registered plan of a preview answer (a copy).
storage::Plan plan_of(const Json& answer) {
  // The plan is returned by value and copied before `plans` goes out of scope, so a caller keeps
  // no reference into the registry and may run another preview while it still holds an earlier
  // plan.
  auto plans = storage::plan_registry().lock();
  EXPECT_TRUE(plans);
  auto found = (*plans)->find(answer.at("planId").get<std::string>());
  EXPECT_NE(found, (*plans)->end());
  return found->second;
}

// std::get throws std::bad_variant_access if the edit holds another alternative than WholeBytes,
// so a test cannot go on comparing text that is not there.
std::string content_of(const storage::FileEdit& edit) { return std::get<storage::WholeBytes>(edit.content); }

// The eight-space indent places these lines under a "      zeptu:" key at six spaces, so callers
// must put that header in front. The model id matches the one in payload_for, and the final
// newline lets another item follow directly.
std::string route_text(const std::string& protocol_url) {
  return "        displayName: Zeptu\n"
         "        apiKeyEnv: ZEPTU_DSH_API_KEY\n"
         "        api: openai-completions\n"
         "        baseURL: " + protocol_url + "\n"
         "        models:\n"
         "        - id: deepseek-chat\n";
}

// With no profile on disk, only web and desktop are created. Headless and acp are edited or
// skipped only where their file exists, so here they give neither an edit nor a warning.
TEST(DshPreview, EmptyHomeGetsTwoProfilesAndTheCredentialFile) {
  TempDir home("dsh-preview");
  auto answer = dsh_config::preview(payload_for(home.path()));
  ASSERT_TRUE(answer) << answer.error();
  const std::string h = home.path().string();
  // The same placeholder stands for profile and credential contents, which keeps the API key out
  // of the answer. Whole change objects are compared, so an additional field that carried contents
  // would fail the test too.
  const Json hidden = "(configuration contents hidden)";
  EXPECT_EQ(answer->at("changes"),
            Json::array({{{"after", hidden}, {"before", "(new file)"}, {"kind", "create"}, {"path", h + "/" + kWeb}},
                         {{"after", hidden}, {"before", "(new file)"}, {"kind", "create"}, {"path", h + "/" + kDesktop}},
                         {{"after", hidden}, {"before", "(new file)"}, {"kind", "create"}, {"path", h + "/.credentials.yaml"}}}));
  EXPECT_EQ(answer->at("stats").at("changedFiles"), 3);
  EXPECT_EQ(answer->at("agentId"), "deepseek-harness");
  EXPECT_EQ(answer->at("kind"), "connection");
  EXPECT_EQ(answer->at("warnings"), Json::array());

  // The plan, unlike the answer, carries the real text. Its edits come in a fixed order, web,
  // desktop, then credentials, and the indexes below rely on it.
  const storage::Plan plan = plan_of(*answer);
  ASSERT_EQ(plan.file_edits.size(), 3u);
  const std::string profile = "- id: llm-pi-ai\n  config:\n    providers:\n      zeptu:\n" + route_text(config::gateway_base_url());
  EXPECT_EQ(content_of(plan.file_edits[0]), profile);
  EXPECT_EQ(content_of(plan.file_edits[1]), profile);
  EXPECT_EQ(content_of(plan.file_edits[2]), "version: 1\nrefs:\n  ZEPTU_DSH_API_KEY: sk-test\nrecords: {}\n");
  // hash_after covers the complete new content, while hash_before is an empty optional because the
  // file did not exist at preview time.
  EXPECT_EQ(plan.file_edits[2].hash_after, common::sha256_hex(content_of(plan.file_edits[2])));
  EXPECT_FALSE(plan.file_edits[0].hash_before);
  // The home-level patch is never edited here but still recorded. An entry without a hash stands
  // for a file that was absent, which is different from a file with empty text.
  ASSERT_EQ(plan.related_files.size(), 1u);
  EXPECT_EQ(plan.related_files[0].path, home.path() / "cordis.patch.yml");
  EXPECT_FALSE(plan.related_files[0].hash);
  // Nothing was written.
  EXPECT_FALSE(fs::exists(home.path() / "profiles"));
}

// Checks that the edits settle: once their text is on disk, a second preview of the same payload
// finds nothing left to change. That holds only if the written text reads back as exactly the
// route and credential the preview wants.
TEST(DshPreview, SecondPreviewAfterTheWritesHasNoEdit) {
  TempDir home("dsh-preview");
  // An llm-pi-ai item with neither config nor disabled overrides nothing, so the home check lets
  // it pass and the file is recorded with a hash this time.
  home.write("cordis.patch.yml", "- id: llm-pi-ai\n");
  home.write(kHeadless, "- id: other\n");
  auto first = dsh_config::preview(payload_for(home.path()));
  ASSERT_TRUE(first) << first.error();
  // Stands in for an apply. The range is a member of the temporary plan, which keeps the whole
  // plan alive until the loop ends. Edit paths are absolute, so they are made relative to the home
  // before writing.
  for (const auto& edit : plan_of(*first).file_edits) home.write(fs::relative(edit.path, home.path()), content_of(edit));

  auto second = dsh_config::preview(payload_for(home.path()));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->at("changes"), Json::array());
  EXPECT_EQ(second->at("stats").at("changedFiles"), 0);
  // A preview without changes still registers a plan; its planId must be found here.
  const storage::Plan plan = plan_of(*second);
  std::vector<fs::path> related;
  // A file that needs no edit moves from file_edits to related_files, with the hash of its current
  // bytes.
  for (const auto& file : plan.related_files) {
    related.push_back(file.path);
    EXPECT_EQ(file.hash, common::sha256_hex(testing_support::read_file(file.path))) << file.path;
  }
  // Order matters in this comparison: the home patch first, then the profiles, then the
  // credentials. There is no acp entry because that file does not exist.
  EXPECT_EQ(related, (std::vector<fs::path>{home.path() / "cordis.patch.yml", home.path() / kWeb, home.path() / kDesktop,
                                            home.path() / kHeadless, home.path() / ".credentials.yaml"}));
}

TEST(DshPreview, HeadlessAndAcpProfiles) {
  struct Case {
    std::string name;
    std::string headless;          // "" for no file
    std::string acp;               // "" for no file
    // "unchanged" and "" both mean that no headless edit is expected. Whether the file must appear
    // as a related file is decided further down from the warning, not from this field.
    std::string expect_headless;   // new text, "unchanged" (a related file), or "" (no file)
    std::string warning;           // the plan's one warning, or ""
    std::string error;             // the preview's error, or ""
  };
  const std::string route = "- id: llm-pi-ai\n  config:\n    providers:\n      zeptu:\n" + route_text(config::gateway_base_url());
  // A headless profile without a credentials item gets this one after the route; one that already
  // has an enabled item gets the route alone.
  const std::string credentials = "- disabled: false\n  id: credentials\n";
  const std::string skip = "Skipped the {} profile because it disables llm-pi-ai or the native credential store";
  // Disabling credentials in headless is a warning as long as the profile has no zeptu route. With
  // a route already there the same setting becomes an error, since the preview can neither update
  // that route nor leave it behind unnoticed. The "# mine" row also shows that a profile holding
  // only a comment counts as existing and keeps its comment.
  const Case cases[] = {
      {"headless without credentials", "# mine\n", "", "# mine\n" + route + credentials, "", ""},
      {"headless with credentials", "- id: credentials\n", "", "- id: credentials\n" + route, "", ""},
      {"headless disabling credentials", "- id: credentials\n  disabled: true\n", "", "unchanged",
       "Skipped the headless profile because it disables llm-pi-ai or the native credential store", ""},
      {"headless disabling credentials with a route",
       "- id: credentials\n  disabled: true\n- id: llm-pi-ai\n  config: {providers: {zeptu: {api: x}}}\n", "", "", "",
       "dsh_config_conflict: The headless profile disables llm-pi-ai or the native credential store"},
      {"acp disabling llm-pi-ai", "", "- id: llm-pi-ai\n  disabled: true\n", "",
       "Skipped the acp profile because it disables llm-pi-ai or the native credential store", ""},
  };
  for (const auto& c : cases) {
    TempDir home("dsh-preview");
    if (!c.headless.empty()) home.write(kHeadless, c.headless);
    if (!c.acp.empty()) home.write(kAcp, c.acp);
    auto answer = dsh_config::preview(payload_for(home.path()));
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(answer), c.error) << c.name;
      // A refused preview has no planId, so the checks on the plan below cannot run for this row.
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    const storage::Plan plan = plan_of(*answer);
    EXPECT_EQ(plan.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning}) << c.name;
    // Points into `plan`, a local copy that outlives every use of the pointer in this pass.
    const storage::FileEdit* headless = nullptr;
    for (const auto& edit : plan.file_edits) {
      if (edit.path == home.path() / kHeadless) headless = &edit;
      EXPECT_NE(edit.path, home.path() / kAcp) << c.name;
    }
    if (c.expect_headless == "unchanged" || c.expect_headless.empty()) {
      EXPECT_EQ(headless, nullptr) << c.name;
    } else {
      ASSERT_NE(headless, nullptr) << c.name;
      EXPECT_EQ(content_of(*headless), c.expect_headless) << c.name;
    }
    // Picks the one file the row is about: acp if the row writes it, otherwise headless. For
    // "headless without credentials" that file is in file_edits, so it must not be related, which
    // agrees with the empty warning. For "headless disabling credentials" the warning is set and
    // the file must be related.
    const fs::path skipped = home.path() / (c.acp.empty() ? kHeadless : kAcp);
    bool related = false;
    for (const auto& file : plan.related_files) related = related || file.path == skipped;
    EXPECT_EQ(related, !c.warning.empty()) << c.name;
  }
}

TEST(DshPreview, ProfilesThatStopTheConnection) {
  struct Case {
    std::string file;
    std::string text;
    std::string error;
  };
  // Web and desktop are required, so a disabled item there ends the preview with an error where
  // headless or acp would only be skipped. The &a row puts the anchor inside the llm-pi-ai item,
  // the one that has to take the route.
  const Case cases[] = {
      {kWeb, "- id: llm-pi-ai\n  disabled: true\n", "dsh_config_conflict: The web profile disables llm-pi-ai or the native credential store"},
      {kDesktop, "- id: credentials\n  disabled: true\n", "dsh_config_conflict: The desktop profile disables llm-pi-ai or the native credential store"},
      {kWeb, "id: x\n", "invalid_config: DeepSeek Harness profile must contain a YAML sequence"},
      {kDesktop, "- id: a\n  v: \xFF\n", "invalid_config: DeepSeek Harness configuration must be UTF-8"},
      {kWeb, "- id: llm-pi-ai\n- id: llm-pi-ai\n", "dsh_config_conflict: Duplicate llm-pi-ai patch"},
      {kWeb, "- id: llm-pi-ai\n  v: &a 1\n", "invalid_config: Edit the DeepSeek Harness patch containing YAML tags or references in its native settings"},
      {".credentials.yaml", "version: 2\n", "invalid_config: Open DeepSeek Harness to migrate the credential file before connecting"},
      {".credentials.yaml", "version: 1\nrefs: &r {}\nrecords: *r\n", "invalid_config: The DeepSeek Harness credential file uses YAML references or tags"},
  };
  for (const auto& c : cases) {
    TempDir home("dsh-preview");
    // Only the file under test exists, so the error can come from nothing else in the home.
    home.write(c.file, c.text);
    EXPECT_EQ(error_of(dsh_config::preview(payload_for(home.path()))), c.error) << c.file << ": " << c.text;
  }
}

TEST(DshPreview, LinkedProfileFolderIsRefused) {
  TempDir home("dsh-preview");
  TempDir elsewhere("dsh-elsewhere");
  elsewhere.write("cordis.patch.yml", "- id: x\n");
  fs::create_directories(home.path() / "profiles");
  // The link is the folder, not the patch file, so looking at the last path component alone would
  // miss it. The target lies in a second temporary directory, outside the home.
  fs::create_directory_symlink(elsewhere.path(), home.path() / "profiles/web");
  auto answer = dsh_config::preview(payload_for(home.path()));
  ASSERT_FALSE(answer);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(answer.error().rfind("unsafe_path: ", 0), 0u) << answer.error();
  EXPECT_EQ(testing_support::read_file(elsewhere.path() / "cordis.patch.yml"), "- id: x\n");
}

TEST(DshPreview, ForeignRouteReplacedOwnRouteUpdatedInPlace) {
  TempDir home("dsh-preview");
  // The two fixtures differ only in baseURL. This one points elsewhere, so the route counts as
  // foreign and is replaced whole, losing `extra`. The desktop one has the gateway address, so it
  // is updated key by key and keeps `extra`, rewritten in block style.
  home.write(kWeb, "- id: llm-pi-ai\n  config:\n    providers:\n      zeptu: {api: openai-completions, baseURL: 'https://other.test/v1', apiKeyEnv: ZEPTU_DSH_API_KEY, extra: 1}\n");
  home.write(kDesktop, "- id: llm-pi-ai\n  config:\n    providers:\n      zeptu: {api: openai-completions, baseURL: '" +
                           config::gateway_base_url() + "', apiKeyEnv: ZEPTU_DSH_API_KEY, extra: 1}\n");
  auto answer = dsh_config::preview(payload_for(home.path()));
  ASSERT_TRUE(answer) << answer.error();
  const storage::Plan plan = plan_of(*answer);
  ASSERT_EQ(plan.file_edits.size(), 3u);
  EXPECT_EQ(content_of(plan.file_edits[0]).find("extra"), std::string::npos);
  EXPECT_NE(content_of(plan.file_edits[1]).find("        extra: 1\n"), std::string::npos);
  EXPECT_EQ(answer->at("changes")[0].at("before"), "(configuration contents hidden)");
  EXPECT_EQ(answer->at("changes")[0].at("kind"), "update");
}

TEST(DshPreview, HomePatchCheck) {
  struct Case {
    // nullopt means no file and "" an empty file; both must be accepted, and the loop creates a
    // file only for the second.
    std::optional<std::string> text;
    std::string answer;
  };
  // A null config and `disabled: false` change nothing and pass, whereas `config: {}` is refused
  // although it is empty: the presence of a mapping is enough to count as an override.
  const Case cases[] = {
      {std::nullopt, "ok"},
      {"", "ok"},
      {"- id: llm-pi-ai\n", "ok"},
      {"- id: llm-pi-ai\n  config: null\n  disabled: false\n", "ok"},
      {"- id: credentials\n  disabled: false\n", "ok"},
      {"- id: llm-pi-ai\n  config: {}\n", "dsh_config_conflict: The home-level cordis.patch.yml overrides llm-pi-ai"},
      {"- id: llm-pi-ai\n  disabled: true\n", "dsh_config_conflict: The home-level cordis.patch.yml overrides llm-pi-ai"},
      {"- id: credentials\n  disabled: true\n", "dsh_config_conflict: The home-level patch disables the native credential store"},
      {"- id: p\n  insert:\n  - {name: '@deepseek-ai/dsh-llm-pi-ai/provider', config: {provider: zeptu}}\n",
       "dsh_config_conflict: DeepSeek Harness already defines the zeptu route in a provider plugin"},
      {"- id: credentials\n- id: credentials\n", "dsh_config_conflict: Duplicate credentials patch"},
      {"\xFE", "invalid_config: DeepSeek Harness configuration must be UTF-8"},
      {"{}", "invalid_config: DeepSeek Harness profile must contain a YAML sequence"},
  };
  for (const auto& c : cases) {
    // Each row goes through three entry points, the check on text, the check that reads the file
    // and the full preview, and all must give the same answer. error_of yields "ok" for success.
    EXPECT_EQ(error_of(dsh_config::check_home_patch(c.text)), c.answer) << c.text.value_or("(none)");
    TempDir home("dsh-preview");
    if (c.text) home.write("cordis.patch.yml", *c.text);
    EXPECT_EQ(error_of(dsh_config::verify_home_patch(home.path())), c.answer);
    // The preview refuses on the same grounds.
    auto preview = dsh_config::preview(payload_for(home.path()));
    EXPECT_EQ(preview ? std::string("ok") : preview.error(), c.answer);
  }
  TempDir home("dsh-preview");
  // A directory in place of the patch must not pass for a missing file. Only failure is required,
  // not a particular message.
  fs::create_directory(home.path() / "cordis.patch.yml");
  EXPECT_NE(error_of(dsh_config::verify_home_patch(home.path())), "ok");
}

// A profile patch that its reader still takes, but that the added route would grow past the bound of that
// reader: refused at preview, so that the connection never writes what it could not read back and undo.
TEST(DshPreview, PatchThatWouldOutgrowTheReaderIsRefused) {
  TempDir home("dsh-preview");
  const std::string head = "- id: other\n  note: ";
  // The last 1 leaves room for the newline. 4 MiB is 4194304 bytes, so the patch is 200 bytes
  // under the limit. The route with its item header takes 212 bytes even before the base URL,
  // which puts the result at least 12 bytes over.
  std::string patch = head + std::string(4194104 - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(patch.size(), 4194104u);
  home.write(kWeb, patch);
  auto answer = dsh_config::preview(payload_for(home.path()));
  EXPECT_EQ(error_of(answer), "invalid_config: Config exceeds 4 MiB limit");
  // One oversized profile stops everything: the patch keeps its bytes and neither of the other two
  // files appears.
  EXPECT_EQ(testing_support::read_file(home.path() / kWeb), patch);
  EXPECT_FALSE(fs::exists(home.path() / kDesktop));
  EXPECT_FALSE(fs::exists(home.path() / ".credentials.yaml"));
}

TEST(DshPreview, PayloadErrors) {
  TempDir home("dsh-preview");
  struct Case {
    Json payload;
    std::string error;
  };
  const std::string h = home.path().string();
  // A key of blanks counts as missing, while a control character inside a key makes it invalid;
  // the bytes C2 85 are U+0085, a control character outside ASCII. The 4097-byte key is one over
  // the longest accepted length.
  const Case cases[] = {
      {{{"home", h}, {"model", "m"}}, "invalid_input: apiKey is required"},
      {{{"home", h}, {"model", "m"}, {"apiKey", " \t"}}, "invalid_input: apiKey is required"},
      {{{"home", h}, {"model", "m"}, {"apiKey", std::string(4097, 'k')}}, "invalid_key: Invalid API key"},
      {{{"home", h}, {"model", "m"}, {"apiKey", "sk\tx"}}, "invalid_key: Invalid API key"},
      {{{"home", h}, {"model", "m"}, {"apiKey", "sk\xC2\x85x"}}, "invalid_key: Invalid API key"},
      {{{"home", h}, {"apiKey", "sk"}}, "invalid_input: model is required"},
      {{{"home", h}, {"apiKey", "sk"}, {"model", "m"}, {"protocol", "grpc"}}, "invalid_protocol: Unsupported DeepSeek Harness protocol"},
      {{{"apiKey", "sk"}, {"model", "m"}}, "invalid_input: home is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(dsh_config::preview(c.payload)), c.error) << c.payload.dump();

  // A key of exactly 4096 bytes, with a leading blank, is used as given.
  Json payload = {{"home", h}, {"model", "m"}, {"apiKey", " " + std::string(4095, 'k')}};
  auto answer = dsh_config::preview(payload);
  ASSERT_TRUE(answer) << answer.error();
  // The credential file is the last edit. The value is quoted because a plain YAML scalar cannot
  // begin with a space, so without quotes the leading blank would be lost on reading.
  EXPECT_NE(content_of(plan_of(*answer).file_edits.back()).find("ZEPTU_DSH_API_KEY: ' kkk"), std::string::npos);
}

}  // namespace
