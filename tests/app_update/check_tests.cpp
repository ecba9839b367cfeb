// The update check and the manual download against a local HTTPS web site.
#include <gtest/gtest.h>

#include "app_update/check.hpp"
#include "app_update/update_fixtures.hpp"

namespace {

using testing_support::StubResponse;
using update_testing::artefact_url;
using update_testing::kFeedPath;
using update_testing::manifest;
using update_testing::SigningKey;
using update_testing::Site;

// GoogleTest builds a new fixture for each test, so keys and routes from one test do not reach the
// next. config() joins this site to the public half of the key and returns a copy that a test may
// break.
class Check : public ::testing::Test {
 protected:
  SigningKey key;
  Site site;
  app_update::UpdateConfig config() const { return site.config(key.pubkey()); }
  // Turns both outcomes into one string. An unexpected success becomes "answered ..." with the
  // JSON in it, which cannot equal an error key, so the comparison fails and shows what was
  // offered.
  std::string check_error() const {
    auto answer = app_update::check(config());
    return answer ? "answered " + answer->dump() : answer.error();
  }
};

TEST_F(Check, OffersANewerRelease) {
  site.feed(manifest("0.1.47", artefact_url("0.1.47"), "c2ln"));
  auto answer = app_update::check(config());
  ASSERT_TRUE(answer) << answer.error();
  // Comparing the dumped text pins the order of the keys as well as the values: version stands
  // before currentVersion, which is not alphabetical.
  EXPECT_EQ(answer->dump(), R"({"version":"0.1.47","currentVersion":"0.1.46","notes":"Fixes"})");

  auto release = app_update::available(config());
  ASSERT_TRUE(release && *release);
  EXPECT_EQ((*release)->download_url.href(), artefact_url("0.1.47"));
  EXPECT_EQ((*release)->signature, "c2ln");
  EXPECT_EQ((*release)->download_timeout, std::chrono::seconds(10));
  EXPECT_EQ((*release)->manifest.at("pub_date"), "2026-12-01T00:00:00Z");
  // Every call asks the feed anew.
  EXPECT_EQ(site.hits(kFeedPath), 2u);
}

TEST_F(Check, NotesNullAndTopLevelArtefact) {
  // Without platforms, the address and signature are read from the top level and the version from
  // name. The leading v is dropped, so v0.2.0 is answered as 0.2.0, and the absent notes become
  // null instead of a missing key.
  common::Json m = {{"name", "v0.2.0"}, {"url", artefact_url("0.2.0")}, {"signature", "c2ln"}};
  site.feed(m);
  auto answer = app_update::check(config());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"version":"0.2.0","currentVersion":"0.1.46","notes":null})");
}

// Having nothing to offer is a success that holds JSON null, not an error. Versions compare by
// number: 0.1.9 is older than the running 0.1.46 because 9 < 46, though as text it would sort
// later. Semantic versioning puts 0.1.46-rc.1 before 0.1.46. An entry for darwin-aarch64 alone
// offers nothing to this darwin-x86_64 configuration.
TEST_F(Check, AnswersNullWhenNothingNewerIsOffered) {
  struct Case {
    const char* what;
    StubResponse response;
  } cases[] = {
      {"204",
       [] {
         StubResponse r;
         r.status = 204;
         return r;
       }()},
      {"same version", StubResponse::json(manifest("0.1.46", artefact_url("0.1.46"), "c2ln").dump())},
      {"older version", StubResponse::json(manifest("0.1.9", artefact_url("0.1.9"), "c2ln").dump())},
      {"pre-release of the running version",
       StubResponse::json(manifest("0.1.46-rc.1", artefact_url("0.1.46-rc.1"), "c2ln").dump())},
      {"no entry for this platform",
       StubResponse::json(common::Json{
           {"version", "0.1.47"},
           {"platforms", {{"darwin-aarch64", {{"url", artefact_url("0.1.47")}, {"signature", "c2ln"}}}}}}
                              .dump())},
  };
  for (const auto& c : cases) {
    site.route(kFeedPath, c.response);
    auto answer = app_update::check(config());
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    EXPECT_TRUE(answer->is_null()) << c.what;
  }
}

// The feed is valid and newer, so the address alone decides. A refused address is an error, not
// the null that means nothing is on offer.
TEST_F(Check, UntrustedArchiveAddressIsANetworkFailure) {
  const std::string host = update_testing::kSiteHost;
  const std::string folder = "/downloads/connect/mac/0.1.47/";
  // The entries vary scheme, host, subdomain, port, user name, a bare question mark, fragment,
  // version folder, subfolder, encoded separators and extension. The last one is wrapped in
  // std::string because the loop deduces one element type for the list, and a plain literal among
  // strings would not compile.
  for (const std::string& url : {
           "http://" + host + folder + "Zeptu.app.tar.gz",
           "https://other.test" + folder + "Zeptu.app.tar.gz",
           "https://cdn." + host + folder + "Zeptu.app.tar.gz",
           "https://" + host + ":8443" + folder + "Zeptu.app.tar.gz",
           "https://me@" + host + folder + "Zeptu.app.tar.gz",
           "https://" + host + folder + "Zeptu.app.tar.gz?",
           "https://" + host + folder + "Zeptu.app.tar.gz#x",
           "https://" + host + "/downloads/connect/mac/0.1.48/Zeptu.app.tar.gz",
           "https://" + host + folder + "sub/Zeptu.app.tar.gz",
           "https://" + host + folder + "x%2FZeptu.app.tar.gz",
           "https://" + host + folder + "x%5cZeptu.app.tar.gz",
           "https://" + host + folder + "Zeptu.dmg",
           std::string("not a url"),
       }) {
    site.feed(manifest("0.1.47", url, "c2ln"));
    EXPECT_EQ(check_error(), "updateNetwork") << url;
  }
}

TEST_F(Check, FeedFailuresAreNetworkFailures) {
  StubResponse redirect;
  redirect.status = 302;
  // The redirect leads to a valid offer of 0.1.47. Following it would give an "answered" string
  // and a hit on the target, which the count after the loop rules out.
  redirect.headers = {{"Location", "https://" + std::string(update_testing::kSiteHost) + "/elsewhere.json"}};
  site.route("/elsewhere.json",
             StubResponse::json(manifest("0.1.47", artefact_url("0.1.47"), "c2ln").dump()));
  StubResponse cut = StubResponse::json(manifest("0.1.47", artefact_url("0.1.47"), "c2ln").dump());
  cut.action = StubResponse::Action::CutBody;
  StubResponse closed;
  closed.action = StubResponse::Action::Close;
  // A defective entry differs from an absent one: darwin-x86_64 without a signature is an error,
  // while a manifest that lists just another platform gives null. Version 0.1 fails because
  // semantic versioning needs three numbers.
  struct Case {
    const char* what;
    StubResponse response;
  } cases[] = {
      {"redirect", redirect},
      {"server error", StubResponse::json("{}", 500)},
      {"not JSON", StubResponse::json("<html>")},
      {"no version", StubResponse::json(R"({"platforms":{}})")},
      {"version not semantic", StubResponse::json(manifest("0.1", artefact_url("0.1"), "c2ln").dump())},
      {"entry without signature",
       StubResponse::json(common::Json{{"version", "0.1.47"},
                                       {"platforms", {{"darwin-x86_64", {{"url", artefact_url("0.1.47")}}}}}}
                              .dump())},
      {"manifest without platforms or url", StubResponse::json(R"({"version":"0.1.47"})")},
      {"cut body", cut},
      {"connection closed", closed},
  };
  for (const auto& c : cases) {
    site.route(kFeedPath, c.response);
    EXPECT_EQ(check_error(), "updateNetwork") << c.what;
  }
  EXPECT_EQ(site.hits("/elsewhere.json"), 0u);
}

// The feed offers a valid newer release, so a change that went unnoticed would show up as an
// answer. Public key trouble gives updateSignature; the other cases give updateNetwork.
TEST_F(Check, ConfigurationFailures) {
  site.feed(manifest("0.1.47", artefact_url("0.1.47"), "c2ln"));
  struct Case {
    const char* what;
    std::function<void(app_update::UpdateConfig&)> change;
    const char* key;
  } cases[] = {
      {"no public key", [](auto& c) { c.pubkey.clear(); }, "updateSignature"},
      {"malformed public key", [](auto& c) { c.pubkey = "AAAA"; }, "updateSignature"},
      {"no endpoint", [](auto& c) { c.endpoints.clear(); }, "updateNetwork"},
      {"plain http endpoint", [](auto& c) { c.endpoints = {"http://updates.zeptu.test/x.json"}; },
       "updateNetwork"},
      {"running version not semantic", [](auto& c) { c.current_version = "0.1"; }, "updateNetwork"},
      {"unsupported architecture", [](auto& c) { c.arch.clear(); }, "updateNetwork"},
      {"feed trusted by another root",
       [](auto& c) { c.transport->ca_pem = testing_support::unrelated_ca_pem(); }, "updateNetwork"},
      {"nothing listens",
       [](auto& c) {
         // Connections meant for port 443 of the site go to a local port where nothing listens, so
         // the address stays valid and the connect itself fails.
         c.transport->connect_to = {std::string(update_testing::kSiteHost) +
                                    ":443:127.0.0.1:" + std::to_string(testing_support::closed_local_port())};
       },
       "updateNetwork"},
  };
  for (const auto& c : cases) {
    auto changed = config();
    c.change(changed);
    auto answer = app_update::check(changed);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.key) << c.what;
  }
  // None of them got as far as a request for the feed.
  EXPECT_EQ(site.hits(kFeedPath), 0u);
}

TEST_F(Check, SlowFeedTimesOut) {
  StubResponse slow = StubResponse::json(manifest("0.1.47", artefact_url("0.1.47"), "c2ln").dump());
  // 1500 ms against a limit of 300 ms leaves a gap wide enough that ordinary scheduling delays do
  // not decide the result.
  slow.delay = std::chrono::milliseconds(1500);
  site.route(kFeedPath, slow);
  auto c = config();
  c.feed_timeout = std::chrono::milliseconds(300);
  auto answer = app_update::check(c);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "updateNetwork");
}

TEST_F(Check, EndpointPlaceholdersAndFallback) {
  // The route exists at the expanded path. With darwin, x86_64 and 0.1.46 filled in, the second
  // endpoint must become exactly this, or it would have no answer either.
  site.route("/feed/darwin/x86_64/0.1.46.json",
             StubResponse::json(manifest("0.1.47", artefact_url("0.1.47"), "c2ln").dump()));
  auto c = config();
  const std::string origin = std::string("https://") + update_testing::kSiteHost;
  // The first endpoint answers 404; the second one is used.
  c.endpoints = {origin + "/missing.json", origin + "/feed/{{target}}/{{arch}}/{{current_version}}.json"};
  auto answer = app_update::check(c);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("version"), "0.1.47");
  EXPECT_EQ(site.hits("/missing.json"), 1u);
}

// Reuses the site and key of Check and records the addresses handed to the opener, so a test can
// also prove that nothing was opened.
class Manual : public Check {
 protected:
  std::vector<std::string> opened;
  app_update::UrlOpener opener = [this](const std::string& url) -> common::Result<void> {
    opened.push_back(url);
    return {};
  };
  const std::string dmg = artefact_url("0.1.47", "Zeptu%20Connect.dmg");
};

TEST_F(Manual, OpensTheOfferedDiskImage) {
  // The manifest writes the file name with a plain space, while the opener must receive %20.
  // Comparing the whole vector also shows that it was called once.
  site.feed(manifest("0.1.47", artefact_url("0.1.47"), "c2ln", artefact_url("0.1.47", "Zeptu Connect.dmg")));
  auto done = app_update::manual(config(), "0.1.47", opener);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(opened, std::vector<std::string>{dmg});
}

TEST_F(Manual, Refusals) {
  common::Json numeric = manifest("0.1.47", artefact_url("0.1.47"), "c2ln");
  numeric["platforms"]["darwin-x86_64"]["dmg"] = 5;
  // The version asked must equal the one on offer, which must be newer than the running one.
  // Asking for 0.1.48 when 0.1.47 is offered gives updateChanged, and so does asking for 0.1.46
  // when the feed offers the running 0.1.46. Past that point a bad disk image entry gives
  // updateNetwork.
  struct Case {
    const char* what;
    common::Json manifest;
    std::string version;
    const char* key;
  } cases[] = {
      {"another version asked", manifest("0.1.47", artefact_url("0.1.47"), "c2ln", dmg), "0.1.48",
       "updateChanged"},
      {"nothing newer", manifest("0.1.46", artefact_url("0.1.46"), "c2ln", dmg), "0.1.46", "updateChanged"},
      {"no disk image", manifest("0.1.47", artefact_url("0.1.47"), "c2ln"), "0.1.47", "updateNetwork"},
      {"disk image not text", numeric, "0.1.47", "updateNetwork"},
      {"disk image untrusted", manifest("0.1.47", artefact_url("0.1.47"), "c2ln", "https://other.test/x.dmg"),
       "0.1.47", "updateNetwork"},
      {"disk image of another version",
       manifest("0.1.47", artefact_url("0.1.47"), "c2ln", artefact_url("0.1.46", "Zeptu.dmg")), "0.1.47",
       "updateNetwork"},
      {"archive offered as disk image",
       manifest("0.1.47", artefact_url("0.1.47"), "c2ln", artefact_url("0.1.47")), "0.1.47", "updateNetwork"},
  };
  for (const auto& c : cases) {
    site.feed(c.manifest);
    auto done = app_update::manual(config(), c.version, opener);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error(), c.key) << c.what;
  }
  EXPECT_TRUE(opened.empty());

  site.feed(manifest("0.1.47", artefact_url("0.1.47"), "c2ln", dmg));
  // Everything is valid up to the opener, whose own text "no browser" is replaced by the error
  // key.
  auto failed = app_update::manual(config(), "0.1.47", [](const std::string&) -> common::Result<void> {
    return common::fail("no browser");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "updateNetwork");
}

}  // namespace

namespace {

TEST(ProductConfig, BuildSettingsWithoutKeyRefuseEveryUpdate) {
  // The product's configuration as the shell builds it, with no public key configured: the check and the
  // manual download fail as signature failures before anything is fetched.
  auto config = app_update::make_update_config({"https://127.0.0.1:1/unreachable.json"}, "", true, "0.1.46");
  EXPECT_FALSE(config.site_host.empty());
  EXPECT_EQ(config.platform_key(), "darwin-" + app_update::build_architecture());
  // The site's configuration sets a transport that tests alter; the product's leaves it empty.
  EXPECT_FALSE(config.transport.has_value());
  EXPECT_EQ(app_update::check(config).error(), "updateSignature");
  EXPECT_EQ(app_update::manual(config, "0.1.47", [](const std::string&) -> common::Result<void> { return {}; }).error(),
            "updateSignature");
}

}  // namespace
