// The four update commands through the page of the real binary: the feed, the archive and the disk image
// come from the local HTTPS stub answering for the web site's host, and every answer reaches the page
// unchanged (the offer and the progress messages with their keys in order).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app_update/config.hpp"
#include "app_update/url.hpp"
#include "app_update/update_fixtures.hpp"
#include "support/tls_stub.hpp"
#include "webdriver.hpp"
#include "zeptu/build_settings.hpp"

namespace {

using common::Json;
using testing_support::StubRequest;
using testing_support::StubResponse;
using namespace std::chrono_literals;

const std::filesystem::path kFixtureApp = gui::built("tests/shell/zeptu-connect-fixture");
const std::string kFeed = "/downloads/connect/mac/latest.json";

std::string site_host() { return app_update::parse_url(zeptu::build::site_origin)->host; }

// The web site: fixed answers by path, 404 otherwise.
class Site {
 public:
  Site()
      : stub_(
            [this](const StubRequest& r) {
              std::lock_guard lock(mutex_);
              auto it = answers_.find(r.path);
              if (it == answers_.end()) return StubResponse::json("{}", 404);
              return it->second;
            },
            std::vector<std::string>{site_host()}, 120s) {}
  void answer(const std::string& path, StubResponse response) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(response);
  }
  void connect(gui::Sandbox& sandbox) {
    const auto ca = sandbox.root() / "site-ca.pem";
    std::ofstream(ca) << stub_.ca_pem();
    sandbox.extra["ZEPTU_TEST_UPDATE_CA"] = ca.string();
    sandbox.extra["ZEPTU_TEST_UPDATE_CONNECT"] = site_host() + ":443:127.0.0.1:" + std::to_string(stub_.port());
  }
  testing_support::TlsStub& stub() { return stub_; }

 private:
  std::mutex mutex_;
  std::map<std::string, StubResponse> answers_;
  testing_support::TlsStub stub_;
};

std::string artefact(const std::string& file) {
  return std::string(zeptu::build::site_origin) + "/downloads/connect/mac/0.1.47/" + file;
}

const std::string kArchive(3000, 'a');
const std::string kArchivePath = "/downloads/connect/mac/0.1.47/Zeptu.Connect.app.tar.gz";

Json manifest(const std::string& archive_url, const std::string& signature) {
  const std::string platform = "darwin-" + app_update::build_architecture();
  return {{"version", "0.1.47"},
          {"notes", "Faster sign-in"},
          {"pub_date", "2026-12-01T00:00:00Z"},
          {"platforms",
           {{platform, {{"url", archive_url}, {"signature", signature}, {"dmg", artefact("Zeptu.Connect.dmg")}}}}}};
}

// The download through the page: its progress messages as JSON texts, then its answer.
Json download(gui::WebDriver& driver, const std::string& version) {
  return driver.run_async(
      "const done = arguments[arguments.length - 1];"
      "const got = [];"
      "const progress = new window.__ZEPTU__.Channel((m) => got.push(JSON.stringify(m)));"
      "window.__ZEPTU__.invoke('app_update_download', {version: arguments[0], progress})"
      "  .then((v) => done({ok: v, got}), (e) => done({error: e, got}));",
      {version});
}

TEST(Bridge, UpdateCommandsAnswerThroughThePage) {
  if (app_update::build_architecture().empty()) GTEST_SKIP() << "no update is published for this processor";
  const update_testing::SigningKey trusted;
  const update_testing::SigningKey other;
  Site site;
  StubResponse archive;
  archive.body = kArchive;
  archive.piece_size = 1000;
  archive.piece_gap = 150ms;
  site.answer(kArchivePath, archive);
  site.answer(kFeed, StubResponse::json(manifest(artefact("Zeptu.Connect.app.tar.gz"), trusted.sign(kArchive, "version:0.1.47")).dump()));
  const Json changed = {{"error", "updateChanged"}, {"type", "string"}};

  {
    // The build's own key did not sign this archive (this build may have none at all).
    gui::Sandbox sandbox;
    site.connect(sandbox);
    gui::WebDriver driver(kFixtureApp, sandbox);
    ASSERT_TRUE(driver.ok()) << driver.error();
    EXPECT_EQ(download(driver, "0.1.47")["error"], "updateSignature");
  }

  gui::Sandbox sandbox;
  site.connect(sandbox);
  sandbox.extra["ZEPTU_TEST_UPDATE_PUBKEY"] = trusted.pubkey();
  gui::WebDriver driver(kFixtureApp, sandbox);
  ASSERT_TRUE(driver.ok()) << driver.error();

  // No update offered: the check answers null, the manual download has nothing to open.
  StubResponse none;
  none.status = 204;
  site.answer(kFeed, none);
  const std::size_t feeds = site.stub().requests_to(kFeed).size();
  EXPECT_EQ(driver.invoke("app_update_check"), (Json{{"ok", nullptr}}));
  EXPECT_EQ(driver.invoke("app_update_manual", {{"version", "0.1.47"}}), changed);
  EXPECT_EQ(site.stub().requests_to(kFeed).size(), feeds + 2);

  // An offer reaches the page with its keys in order.
  const std::string good = trusted.sign(kArchive, "version:0.1.47");
  site.answer(kFeed, StubResponse::json(manifest(artefact("Zeptu.Connect.app.tar.gz"), good).dump()));
  const Json offer = driver.run_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ZEPTU__.invoke('app_update_check').then((v) => done(JSON.stringify(v)), (e) => done('rejected: ' + e));");
  EXPECT_EQ(offer, std::string(R"({"version":"0.1.47","currentVersion":"0.1.46","notes":"Faster sign-in"})"));

  // The download reports progress on its channel before its answer; the verified archive is kept, so the
  // same offer is not downloaded again.
  const std::size_t fetched = site.stub().requests_to(kArchivePath).size();
  const Json first = download(driver, "0.1.47");
  EXPECT_EQ(first["ok"], nullptr) << first.dump();
  ASSERT_TRUE(first["got"].is_array() && !first["got"].empty()) << first.dump();
  EXPECT_TRUE(first["got"].front().get<std::string>().starts_with(R"({"received":)")) << first.dump();
  EXPECT_EQ(first["got"].back(), std::string(R"({"received":3000,"total":3000})")) << first.dump();
  EXPECT_EQ(download(driver, "0.1.47"), (Json{{"ok", nullptr}, {"got", Json::array()}}));
  EXPECT_EQ(site.stub().requests_to(kArchivePath).size(), fetched + 1);

  struct Case {
    const char* command;
    Json args;
    Json answer;
  };
  const Case cases[] = {
      {"app_update_download", {{"version", "0.1.48"}, {"progress", {{"__zeptuChannel", 99}}}}, changed},
      {"app_update_download", {{"version", "0.1.47"}},
       {{"error", "invalid argument `progress` of command `app_update_download`: the required key is missing"},
        {"type", "string"}}},
      {"app_update_install", {{"version", 47}},
       {{"error", "invalid argument `version` of command `app_update_install`: expected a string, got number"},
        {"type", "string"}}},
      // The binary does not run from an application bundle.
      {"app_update_install", {{"version", "0.1.47"}}, {{"error", "updateMoveApp"}, {"type", "string"}}},
      {"app_update_manual", {{"version", "0.1.46"}}, changed},
      {"app_update_manual", {{"version", "0.1.47"}}, {{"ok", nullptr}}},
  };
  for (const Case& c : cases) EXPECT_EQ(driver.invoke(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  std::string opened;
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::ifstream(sandbox.opened_log()) >> opened;
    if (opened.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(opened, artefact("Zeptu.Connect.dmg"));

  // The same version signed anew by another key: the kept archive is dropped, downloaded again and refused.
  site.answer(kFeed, StubResponse::json(manifest(artefact("Zeptu.Connect.app.tar.gz"), other.sign(kArchive, "version:0.1.47")).dump()));
  EXPECT_EQ(download(driver, "0.1.47")["error"], "updateSignature");
  EXPECT_EQ(site.stub().requests_to(kArchivePath).size(), fetched + 2);

  // An archive address off the web site is a failure of the check, not an absent update.
  site.answer(kFeed, StubResponse::json(manifest("https://downloads.example.com/downloads/connect/mac/0.1.47/Z.app.tar.gz", good).dump()));
  EXPECT_EQ(driver.invoke("app_update_check"), (Json{{"error", "updateNetwork"}, {"type", "string"}}));
}

// A successful install through the page replaces the application bundle that holds the running program
// and restarts: the program started again is the new one at the same path, and the call is never answered.
TEST(Bridge, InstallReplacesTheBundleAndStartsTheNewProgram) {
  if (app_update::build_architecture().empty()) GTEST_SKIP() << "no update is published for this processor";
  const update_testing::SigningKey trusted;
  gui::Sandbox sandbox;
  const auto bundle = sandbox.root() / "Zeptu Connect.app";
  const auto program = bundle / "Contents/MacOS/zeptu-connect";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(kFixtureApp, program);
  const auto restarted = sandbox.root() / "restarted.txt";
  using Entry = update_testing::Entry;
  const std::string archive = update_testing::make_tar_gz({
      {"Zeptu Connect.app/", Entry::Type::Dir, "", 0755},
      {"Zeptu Connect.app/Contents/", Entry::Type::Dir, "", 0755},
      {"Zeptu Connect.app/Contents/MacOS/", Entry::Type::Dir, "", 0755},
      {"Zeptu Connect.app/Contents/MacOS/zeptu-connect", Entry::Type::File,
       "#!/bin/sh\necho \"0.1.47 $0\" > '" + restarted.string() + "'\n", 0755},
      {"Zeptu Connect.app/Contents/Info.plist", Entry::Type::File, "<plist>0.1.47</plist>", 0644},
  });

  Site site;
  site.connect(sandbox);
  sandbox.extra["ZEPTU_TEST_UPDATE_PUBKEY"] = trusted.pubkey();
  StubResponse served;
  served.body = archive;
  site.answer(kArchivePath, served);
  site.answer(kFeed, StubResponse::json(manifest(artefact("Zeptu.Connect.app.tar.gz"), trusted.sign(archive, "version:0.1.47")).dump()));

  gui::WebDriver driver(program, sandbox);
  ASSERT_TRUE(driver.ok()) << driver.error();
  // Nothing is pending yet, so there is nothing to install.
  EXPECT_EQ(driver.invoke("app_update_install", {{"version", "0.1.47"}}), (Json{{"error", "updateChanged"}, {"type", "string"}}));
  ASSERT_EQ(download(driver, "0.1.47")["ok"], nullptr);
  driver.run(
      "window.__install = 'pending';"
      "window.__ZEPTU__.invoke('app_update_install', {version: '0.1.47'}).then("
      "  () => { window.__install = 'resolved'; }, (e) => { window.__install = 'rejected: ' + e; });"
      "return null;");
  std::string line;
  for (int i = 0; i < 300 && line.empty(); ++i) {
    std::ifstream in(restarted);
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(line, "0.1.47 " + program.string());
  std::ifstream plist(bundle / "Contents/Info.plist");
  std::string text((std::istreambuf_iterator<char>(plist)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "<plist>0.1.47</plist>");
  // The previous bundle is gone from beside the new one.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(sandbox.root())) entries += e.path().filename().string().find(".app") != std::string::npos;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
