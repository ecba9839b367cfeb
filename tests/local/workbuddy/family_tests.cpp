// The five WorkBuddy operations on fixture homes: a fake application bundle in a fixture application
// folder and a fake system launcher that records its arguments.
#include "local/workbuddy/workbuddy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "local/storage/paths.hpp"
#include "local/storage/registry.hpp"
#include "local/workbuddy/document.hpp"
#include "support/fake_clients.hpp"
#include "support/number_texts.hpp"
#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using testing_support::read_file;
using testing_support::ScopedPaths;
using testing_support::TempDir;

// Each test gets a temporary tree of its own and platform paths that point into it, so an
// operation finds only the bundles and the launcher placed there. A test starts with no
// models.json and no application, and adds what it needs through install() and write_models().
// Members initialise in declaration order, and root, home, apps and log each build on the ones
// above them.
class WorkBuddyFamily : public ::testing::Test {
 protected:
  WorkBuddyFamily() {
    fs::create_directories(home);
    fs::create_directories(apps);
    platform::Paths p = testing_support::fixture_paths({}, {apps});
    // The script looks for the "fail" file on every run, so a test can turn a working launcher
    // into a broken one halfway through just by creating that file. It then prints "broken" to
    // standard error and exits with 3; otherwise it exits with 0.
    p.launcher = testing_support::write_recording_tool(
        dir.path() / "bin", "launcher", log,
        "[ -e \"" + (dir.path() / "fail").string() + "\" ] && { echo broken >&2; exit 3; }\nexit 0");
    // Filled in here and not in an initialiser, because the paths can only be put together once
    // the folders and the launcher script exist.
    paths.emplace(std::move(p));
  }

  // Without this call the application folder stays empty and WorkBuddy counts as not installed.
  // The default version is the one the detection test expects to read back.
  void install(const std::string& version = "2.3.1") {
    testing_support::write_bundle(apps, "WorkBuddy.app",
                                  {{"CFBundleIdentifier", "com.tencent.workbuddy.mac"},
                                   {"CFBundleExecutable", "WorkBuddy"},
                                   {"CFBundleShortVersionString", version}});
  }
  // Takes raw bytes, not Json, so that tests can also write broken documents. The temporary stream
  // closes at the end of the statement; a handle left open would make a following preview answer
  // agent_running.
  void write_models(const std::string& bytes) { std::ofstream(home / "models.json", std::ios::binary) << bytes; }
  // Works on its own copy of the extra fields and adds the home, which detect, preview and
  // diagnose need.
  Json payload(Json extra = Json::object()) const {
    extra["home"] = home.string();
    return extra;
  }
  // The log grows with each launch, so it holds one line per recorded run and reads as "" before
  // the first.
  std::string launched() const { return read_file(log); }

  TempDir dir;
  // Canonical, because the tests compare path strings exactly: a temporary folder reached through
  // a symbolic link would otherwise have two spellings.
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "home";
  const fs::path apps = root / "Applications";
  const fs::path log = root / "launched.log";
  // Declared last so that it is destroyed first, while the temporary folder its paths point into
  // still exists.
  std::optional<ScopedPaths> paths;
};

// The complete entry a connection writes for one model. zeptuConnectProviderId is the mark that
// names the writer; tests erase it to see whether the other fields are enough to recognise the
// entry.
Json managed(const std::string& id, const std::string& key) {
  return Json{{"apiKey", key}, {"id", id}, {"name", "Zeptu"}, {"url", workbuddy::gateway_url()},
              {"vendor", "Zeptu"}, {"zeptuConnectProviderId", zeptu::build::app_identifier}};
}

TEST_F(WorkBuddyFamily, DetectWithoutFileOrApplication) {
  auto record = workbuddy::detect(payload());
  ASSERT_TRUE(record) << record.error();
  // The record is compared as a whole, so a field that is added, lost or renamed fails here.
  // Unknown values are present as null and not left out, and configPath is given even though no
  // such file exists.
  const Json expected{{"agentId", "workbuddy"},
                      {"available", false},
                      {"cliInstalled", false},
                      {"configExists", false},
                      {"configPath", (home / "models.json").string()},
                      {"configuredModel", nullptr},
                      {"connected", false},
                      {"desktopInstalled", false},
                      {"home", home.string()},
                      {"installPath", nullptr},
                      {"version", nullptr},
                      {"versionKind", nullptr},
                      {"versionSource", nullptr},
                      {"versionStatus", "not_installed"},
                      {"versionTarget", "desktop"},
                      {"warnings", Json::array()}};
  EXPECT_EQ(*record, expected);
}

TEST_F(WorkBuddyFamily, DetectReadsTheConfiguredEntryAndTheInstalledVersion) {
  install();
  // An entry without the mark must still be found as the configured one, while the entry before
  // it, which has nothing but an id, must be passed over.
  Json unmarked = managed("plain", "k");
  unmarked.erase("zeptuConnectProviderId");
  write_models(Json{{"models", Json::array({Json{{"id", "x"}}, unmarked})}}.dump());
  auto record = workbuddy::detect(payload());
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)["connected"], true);
  EXPECT_EQ((*record)["configuredModel"], "plain");
  EXPECT_EQ((*record)["configExists"], true);
  EXPECT_EQ((*record)["available"], true);
  EXPECT_EQ((*record)["desktopInstalled"], true);
  EXPECT_EQ((*record)["installPath"], (apps / "WorkBuddy.app").string());
  EXPECT_EQ((*record)["version"], "2.3.1");
  EXPECT_EQ((*record)["versionSource"], "macos-bundle");
  // The record must not carry this key at all; a null value would fail as well.
  EXPECT_FALSE(record->contains("supported"));
}

TEST_F(WorkBuddyFamily, DetectTurnsAnUnreadableDocumentIntoAWarning) {
  struct Case {
    const char* bytes;
    const char* warning;
  };
  // The first text is not JSON, the second is JSON of the wrong shape. Detection succeeds for both
  // and reports the file as present but not connected, whereas preview refuses the same kinds of
  // document.
  const Case cases[] = {
      {"{oops", "invalid_config: WorkBuddy models.json contains invalid JSON"},
      {"{\"models\": \"gpt\"}", "invalid_config: WorkBuddy models must be an array"},
  };
  for (const auto& c : cases) {
    write_models(c.bytes);
    auto record = workbuddy::detect(payload());
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ((*record)["warnings"], Json::array({c.warning})) << c.bytes;
    EXPECT_EQ((*record)["configExists"], true);
    EXPECT_EQ((*record)["connected"], false);
    EXPECT_EQ((*record)["configuredModel"], nullptr);
  }
}

TEST_F(WorkBuddyFamily, DetectFailsOnAFileItCannotRead) {
  // A folder in the file's place exists but cannot be read as a file. This is an error and not a
  // warning, unlike contents that can be read but not understood.
  fs::create_directories(home / "models.json");
  auto folder = workbuddy::detect(payload());
  ASSERT_FALSE(folder);
  // The folder has to go first, since the write below cannot open a stream on a directory.
  fs::remove(home / "models.json");
  // One byte over the read bound. The contents are only spaces, but the error must name the size
  // and not invalid JSON, so the size is judged before the text is parsed.
  write_models(std::string(storage::kMaxConfigBytes + 1, ' '));
  auto large = workbuddy::detect(payload());
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "invalid_config: Config exceeds 4 MiB limit");
  auto no_home = workbuddy::detect(Json::object());
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "invalid_input: home is required");
}

// The registered plan of a preview answer.
storage::Plan registered(const Json& preview) {
  // The plan is looked up under the registry's lock, which this guard holds until the function
  // returns.
  auto plans = storage::plan_registry().lock();
  EXPECT_TRUE(plans);
  const auto& map = **plans;
  auto it = map.find(preview["planId"].get<std::string>());
  EXPECT_NE(it, map.end());
  // Returned by value: the copy is made before the guard lets go, so callers can inspect the plan
  // without holding the lock.
  return it->second;
}

TEST_F(WorkBuddyFamily, PreviewPlansANewFileWithHiddenContents) {
  // The default model "b" is listed second, yet it has to lead both the summary and the written
  // entries and appear only once: {"a", "b"} becomes b, a. The key has blanks at both ends, which
  // must reach the file untrimmed.
  auto answer = workbuddy::preview(payload({{"model", "b"}, {"models", {"a", "b"}}, {"apiKey", " sk key "}}));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ((*answer)["changes"].size(), 1u);
  const Json& change = (*answer)["changes"][0];
  EXPECT_EQ(change["before"], "(new file)");
  EXPECT_EQ(change["after"], "Zeptu Chat Completions models: b, a");
  EXPECT_EQ(change["kind"], "create");
  EXPECT_EQ((*answer)["stats"]["changedFiles"], 1);
  EXPECT_EQ((*answer)["agentId"], "workbuddy");
  EXPECT_EQ((*answer)["kind"], "connection");
  // The answer goes back to the caller, so the key must not occur anywhere in it. The search uses
  // the text without its outer blanks and would therefore find a trimmed copy too.
  EXPECT_EQ(answer->dump().find("sk key"), std::string::npos);

  // The real contents live only in the registered plan, which is found through the answer's
  // planId.
  const storage::Plan plan = registered(*answer);
  ASSERT_EQ(plan.file_edits.size(), 1u);
  const auto& bytes = std::get<storage::WholeBytes>(plan.file_edits[0].content);
  const Json expected{{"models", Json::array({managed("b", " sk key "), managed("a", " sk key ")})}};
  EXPECT_EQ(bytes, common::to_pretty(expected).value() + "\n");
  // No file existed, so there is no earlier hash; a plan for an existing file is a different case
  // from one that creates it.
  EXPECT_FALSE(plan.file_edits[0].hash_before);
  EXPECT_EQ(plan.file_edits[0].hash_after, storage::sha(bytes));
  EXPECT_TRUE(plan.related_files.empty());
}

TEST_F(WorkBuddyFamily, PreviewOfAnUnchangedConnectionPlansNoEdit) {
  // Built with the order an edit gives, the user's entry first and the connection's after it, and
  // in the layout of the real output. Connecting again with the same model and key therefore
  // reproduces the document.
  const std::string bytes =
      workbuddy::output_bytes(Json{{"models", Json::array({Json{{"id", "u"}}, managed("a", "k")})}}).value();
  write_models(bytes);
  auto answer = workbuddy::preview(payload({{"model", "a"}, {"apiKey", "k"}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE((*answer)["changes"].empty());
  EXPECT_EQ((*answer)["stats"]["changedFiles"], 0);
  // A plan is registered even when there is nothing to change; it simply has no edits.
  EXPECT_TRUE(registered(*answer).file_edits.empty());

  // The same document written compactly is equal as JSON: still nothing to change.
  write_models(Json::parse(bytes).dump());
  auto compact = workbuddy::preview(payload({{"model", "a"}, {"apiKey", "k"}}));
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_TRUE((*compact)["changes"].empty());

  // Another key changes the file, which is shown hidden.
  auto rekeyed = workbuddy::preview(payload({{"model", "a"}, {"apiKey", "k2"}}));
  ASSERT_TRUE(rekeyed) << rekeyed.error();
  // The old file may hold keys as well, so the summary shows a fixed text in place of its
  // contents.
  EXPECT_EQ((*rekeyed)["changes"][0]["before"], "(WorkBuddy configuration hidden)");
  EXPECT_EQ((*rekeyed)["changes"][0]["kind"], "update");
}

TEST_F(WorkBuddyFamily, PreviewRefusesBadInput) {
  // One character over the longest key that is accepted; the key of exactly 4096 further down must
  // pass.
  const std::string long_key(4097, 'k');
  struct Case {
    Json extra;
    std::string error;
  };
  // A blank model counts as missing, and so does a key that is not a string. Control characters
  // are refused inside a key, both the ASCII tab and U+0085, which takes two bytes in UTF-8. A
  // given models list must contain the default model; leaving the list out is fine.
  const Case cases[] = {
      {{{"apiKey", "k"}}, "invalid_input: model is required"},
      {{{"model", " "}, {"apiKey", "k"}}, "invalid_input: model is required"},
      {{{"model", "a"}}, "invalid_input: apiKey is required"},
      {{{"model", "a"}, {"apiKey", 5}}, "invalid_input: apiKey is required"},
      {{{"model", "a"}, {"apiKey", long_key}}, "invalid_key: Invalid API key"},
      {{{"model", "a"}, {"apiKey", "a\tb"}}, "invalid_key: Invalid API key"},
      {{{"model", "a"}, {"apiKey", "a\u0085b"}}, "invalid_key: Invalid API key"},
      {{{"model", "a"}, {"apiKey", "k"}, {"models", {"b"}}}, "invalid_model: The default model must be included in models"},
  };
  for (const auto& c : cases) {
    // No models.json has been written at this point, so each refusal comes from the payload alone.
    auto answer = workbuddy::preview(payload(c.extra));
    ASSERT_FALSE(answer) << c.extra.dump();
    EXPECT_EQ(answer.error(), c.error) << c.extra.dump();
  }
  auto exact = workbuddy::preview(payload({{"model", "a"}, {"apiKey", std::string(4096, 'k')}}));
  EXPECT_TRUE(exact) << exact.error();

  struct FileCase {
    const char* bytes;
    const char* error;
  };
  const FileCase files[] = {
      {"not json", "invalid_config: WorkBuddy models.json contains invalid JSON"},
      {"{\"models\": 3}", "invalid_config: WorkBuddy models must be an array"},
  };
  // Detection turns such files into warnings, but preview has to build on the existing document
  // and so must fail.
  for (const auto& f : files) {
    write_models(f.bytes);
    auto answer = workbuddy::preview(payload({{"model", "a"}, {"apiKey", "k"}}));
    ASSERT_FALSE(answer) << f.bytes;
    EXPECT_EQ(answer.error(), f.error);
  }
}

TEST_F(WorkBuddyFamily, PreviewKeepsTheTextOfNumbers) {
  const std::string list = testing_support::json_number_list();
  // The number list stands at two depths, directly under a top-level key and inside a model entry,
  // so both the outer document and the user's entries are covered. Entry "a" is the one the
  // connection replaces; its 1E+2 and -0 are spellings that a round trip through a numeric type
  // could change, for example to 100.0.
  write_models("{\"kept\":" + list + ",\"models\":[{\"id\":\"u\",\"sizes\":" + list +
               "},{\"id\":\"a\",\"contextWindow\":1E+2,\"maxOutputTokens\":-0}]}");
  auto answer = workbuddy::preview(payload({{"model", "a"}, {"apiKey", "k"}}));
  ASSERT_TRUE(answer) << answer.error();
  const auto& bytes = std::get<storage::WholeBytes>(registered(*answer).file_edits.at(0).content);
  for (std::string_view number : testing_support::kKeptNumberTexts) {
    EXPECT_TRUE(testing_support::holds_number(bytes, "    ", number)) << number << "\n" << bytes;
    EXPECT_TRUE(testing_support::holds_number(bytes, "        ", number)) << number << "\n" << bytes;
  }
  // The capability fields carried over to the new entry keep theirs too.
  EXPECT_TRUE(testing_support::holds_number(bytes, "\"contextWindow\": ", "1E+2")) << bytes;
  EXPECT_TRUE(testing_support::holds_number(bytes, "\"maxOutputTokens\": ", "-0")) << bytes;
}

// The test process itself plays the holder: a stream open for reading is enough to be refused,
// nothing has to be written.
TEST_F(WorkBuddyFamily, PreviewRefusesWhileAnotherProcessHoldsTheFile) {
  write_models("{\"models\": []}");
  {
    std::ifstream held(home / "models.json");  // held open, as WorkBuddy would while it saves
    ASSERT_TRUE(held.is_open());
    auto answer = workbuddy::preview(payload({{"model", "a"}, {"apiKey", "k"}}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "agent_running: Target data files are open; close the owning app and retry");
  }
  // The block above has ended and closed the stream. The same request now passes, which shows that
  // the open handle was the only obstacle.
  auto released = workbuddy::preview(payload({{"model", "a"}, {"apiKey", "k"}}));
  EXPECT_TRUE(released) << released.error();
}

TEST_F(WorkBuddyFamily, PreviewSizeBoundCountsTheLineFeed) {
  // A document whose output is exactly the bound, then one byte more.
  const Json frame{{"models", Json::array({managed("a", "k2")})}, {"pad", ""}};
  // The size of the output with the new key "k2" and an empty pad. Each pad character adds exactly
  // one byte, since "x" needs no escaping.
  const std::size_t base = workbuddy::output_bytes(frame).value().size();
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    Json document{{"models", Json::array({managed("a", "k")})}};
    // The output will be base + (bound - base + extra) bytes: exactly the bound in the first round
    // and one more in the second.
    document["pad"] = std::string(workbuddy::kMaxDocumentBytes - base + extra, 'x');
    // Written compactly so that the file itself stays under the read bound.
    write_models(document.dump());
    // The file holds key "k", so asking for "k2" forces a real edit. The new key is one byte
    // longer, which base already includes.
    auto answer = workbuddy::preview(payload({{"model", "a"}, {"apiKey", "k2"}}));
    if (extra == 0) {
      EXPECT_TRUE(answer) << answer.error();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "invalid_config: WorkBuddy models.json exceeds 4 MiB");
    }
  }
}

TEST_F(WorkBuddyFamily, LaunchOpensTheInstalledApplication) {
  // Nothing may be started when there is no application, hence the empty log below.
  auto missing = workbuddy::launch(payload());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "agent_not_found: WorkBuddy is not installed");
  EXPECT_EQ(launched(), "");

  install();
  // No home is passed: launching depends on the installed bundle alone.
  auto answer = workbuddy::launch(Json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"agentId", "workbuddy"}, {"installPath", (apps / "WorkBuddy.app").string()}, {"launched", true}}));
  EXPECT_EQ(launched(), (apps / "WorkBuddy.app").string() + "\n");

  // From here on the launcher exits with 3. The error must carry what it printed, so the user can
  // see the cause.
  std::ofstream(root / "fail") << "";
  auto failed = workbuddy::launch(Json::object());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("launch_failed: ")) << failed.error();
  EXPECT_NE(failed.error().find("broken"), std::string::npos) << failed.error();
}

TEST_F(WorkBuddyFamily, DownloadOpensThePageUnlessOpenIsFalse) {
  const std::string url(workbuddy::kDownloadUrl);
  struct Case {
    Json extra;
    bool opened;
  };
  // Only the JSON boolean false holds the page back. The string "false", a missing field and true
  // all open it.
  const Case cases[] = {{{{"open", false}}, false}, {{{"open", "false"}}, true}, {Json::object(), true}, {{{"open", true}}, true}};
  // The launcher's log is never cleared between cases, so the expectation grows along with it:
  // empty after the first case, then one, two and three lines.
  std::string expected_log;
  for (const auto& c : cases) {
    auto answer = workbuddy::download(c.extra);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"agentId", "workbuddy"}, {"opened", c.opened}, {"url", url}})) << c.extra.dump();
    if (c.opened) expected_log += url + "\n";
    EXPECT_EQ(launched(), expected_log) << c.extra.dump();
  }
  EXPECT_TRUE(url.starts_with("https://"));
  // The same launcher failure is reported under download_failed here, not under launch_failed.
  std::ofstream(root / "fail") << "";
  auto failed = workbuddy::download(Json::object());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("download_failed: ")) << failed.error();
}

TEST_F(WorkBuddyFamily, DiagnoseReportsThreeChecks) {
  auto bare = workbuddy::diagnose(payload());
  ASSERT_TRUE(bare) << bare.error();
  // The checks come in a fixed order, and only the config check carries a path, which is given
  // even when the file is absent.
  const Json expected_checks = Json::array({
      Json{{"id", "agent"}, {"message", "WorkBuddy installation"}, {"ok", false}},
      Json{{"id", "config"}, {"message", "WorkBuddy model configuration"}, {"ok", false}, {"path", (home / "models.json").string()}},
      Json{{"id", "zeptu"}, {"message", "Zeptu model configuration"}, {"ok", false}},
  });
  EXPECT_EQ((*bare)["checks"], expected_checks);
  EXPECT_EQ((*bare)["ok"], false);
  EXPECT_EQ((*bare)["agentId"], "workbuddy");
  EXPECT_EQ((*bare)["home"], home.string());
  // The answer embeds the same record detect gives for this payload, so the two cannot drift
  // apart.
  EXPECT_EQ((*bare)["detection"], workbuddy::detect(payload()).value());

  install();
  // One marked entry in a readable file, together with the bundle, satisfies all the checks, and
  // only then is the overall ok true.
  write_models(Json{{"models", Json::array({managed("a", "k")})}}.dump());
  auto healthy = workbuddy::diagnose(payload());
  ASSERT_TRUE(healthy) << healthy.error();
  EXPECT_EQ((*healthy)["ok"], true);
  for (const auto& check : (*healthy)["checks"]) EXPECT_EQ(check["ok"], true) << check.dump();

  // A missing home fails the whole operation with detect's error; it is not reported as a failed
  // check.
  auto failed = workbuddy::diagnose(Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "invalid_input: home is required");
}

}  // namespace
