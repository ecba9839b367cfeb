// The download command: progress messages, signature verification and the pending slot.
#include <gtest/gtest.h>

#include <thread>

#include "app_update/check.hpp"
#include "app_update/download.hpp"
#include "app_update/update_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using app_update::Progress;
using app_update::ProgressThrottle;
using testing_support::StubResponse;
using update_testing::artefact_url;
using update_testing::manifest;
using update_testing::SigningKey;
using update_testing::Site;

TEST(ProgressThrottle, FirstPieceEvery120msAndTheCompletingPiece) {
  std::chrono::steady_clock::time_point now{};
  // The clock is a variable the test moves, so no real time passes. The gap counts from the last
  // message sent: with pieces every 50 ms, the first one at least 120 ms after t=0 comes at t=150,
  // the next at 300. A fixed 120 ms grid would let one through at 250 instead.
  ProgressThrottle throttle([&] { return now; });
  std::vector<std::uint64_t> sent;
  // Ten pieces of 10 bytes, one every 50 ms, 100 bytes announced.
  for (int i = 0; i < 10; ++i) {
    // Held-back pieces still count towards received, so the second message says 40 and not 20.
    if (auto p = throttle.piece(10, 100)) {
      sent.push_back(p->received);
      EXPECT_EQ(p->total, 100u);
    }
    now += 50ms;
  }
  // t=0 first; t=150 (received 40), t=300 (70), t=450 (100, also the completing piece).
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{10, 40, 70, 100}));
}

TEST(ProgressThrottle, BoundaryAndUnknownOrZeroTotal) {
  std::chrono::steady_clock::time_point now{};
  ProgressThrottle throttle([&] { return now; });
  ASSERT_TRUE(throttle.piece(5, std::nullopt));
  // One microsecond short of 120 ms is held back and exactly 120 ms passes, so the limit is
  // inclusive. The count is then 15, with the held-back piece included.
  now += 119999us;
  EXPECT_FALSE(throttle.piece(5, std::nullopt));
  now += 1us;
  auto at_limit = throttle.piece(5, std::nullopt);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->received, 15u);
  EXPECT_FALSE(at_limit->total.has_value());

  ProgressThrottle zero([&] { return now; });
  // The clock stands still for this throttle, so after the first piece only the completing rule
  // could let another through.
  ASSERT_TRUE(zero.piece(1, 0));
  EXPECT_FALSE(zero.piece(1, 0));  // 0 never equals the count once a byte arrived
  EXPECT_FALSE(zero.piece(0, 0));
}

TEST(ProgressMessage, KeyOrderAndNullTotal) {
  EXPECT_EQ(app_update::progress_json(Progress{7, 9}).dump(), R"({"received":7,"total":9})");
  EXPECT_EQ(app_update::progress_json(Progress{7, std::nullopt}).dump(), R"({"received":7,"total":null})");
}

// offer() puts a signed manifest on the feed, serve() puts a response at the archive's address,
// and run() downloads with a sink that records the messages. The outcome is then read from the
// messages, the site's hit counts and the pending slot, which lives in updates across several runs
// of a test.
class Download : public ::testing::Test {
 protected:
  SigningKey key;
  Site site;
  const std::string archive_path = "/downloads/connect/mac/0.1.47/Zeptu.Connect.app.tar.gz";
  // The 200,000 zero bytes keep the body far above the 1000-byte limit used in a case below,
  // whatever the compressed size. They are part of what gets signed.
  const std::string archive = update_testing::bundle_archive("new") + std::string(200'000, '\0');
  app_update::Updates updates;
  std::vector<Progress> messages;
  app_update::ProgressSink sink = [this](const Progress& p) { messages.push_back(p); };

  app_update::UpdateConfig config() const { return site.config(key.pubkey()); }
  void offer(const std::string& version, const std::string& signature) {
    site.feed(manifest(version, artefact_url(version), signature));
  }
  void serve(StubResponse response) { site.route(archive_path, std::move(response)); }
  void serve_archive() {
    StubResponse r;
    r.body = archive;
    serve(r);
  }
  // Answers a copy. A slot locked by someone else looks the same as an empty one, so call this
  // when no download is running.
  std::optional<app_update::PendingUpdate> pending() {
    auto slot = updates.pending.try_lock();
    return slot ? slot->value() : std::nullopt;
  }
  std::string run(const std::string& version) {
    auto done = app_update::download(updates, config(), version, sink);
    return done ? "ok" : done.error();
  }
};

TEST_F(Download, VerifiedArchiveBecomesPending) {
  offer("0.1.47", key.sign(archive, "version:0.1.47"));
  serve_archive();
  ASSERT_EQ(run("0.1.47"), "ok");
  auto held = pending();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->version, "0.1.47");
  EXPECT_EQ(held->archive, archive);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().received, archive.size());
  EXPECT_EQ(messages.back().total, archive.size());
  // Strictly growing counts also rule out a repeated final message.
  for (std::size_t i = 1; i < messages.size(); ++i) EXPECT_GT(messages[i].received, messages[i - 1].received);
}

// A pending update is matched by its signature as well as its version. The repeat run succeeds
// without messages or a second fetch; the same bytes under a new signature are fetched again.
TEST_F(Download, SameReleaseIsNotFetchedAgainButANewSignatureIs) {
  offer("0.1.47", key.sign(archive, "version:0.1.47"));
  serve_archive();
  ASSERT_EQ(run("0.1.47"), "ok");
  messages.clear();
  ASSERT_EQ(run("0.1.47"), "ok");
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(site.hits(archive_path), 1u);

  offer("0.1.47", key.sign(archive, "version:0.1.47 timestamp:2"));
  ASSERT_EQ(run("0.1.47"), "ok");
  EXPECT_FALSE(messages.empty());
  EXPECT_EQ(site.hits(archive_path), 2u);
}

TEST_F(Download, PiecesAndMissingLength) {
  offer("0.1.47", key.sign(archive, "version:0.1.47"));
  StubResponse r;
  r.body = archive;
  // Rounds up so that the body takes eight pieces. A body of 200,800 bytes gives 25,101 per piece:
  // seven full ones and a last one of 25,093.
  r.piece_size = archive.size() / 8 + 1;
  r.piece_gap = 50ms;
  // With no length announced the total is null in each message, and no piece can be recognised as
  // the completing one.
  r.omit_length = true;
  serve(r);
  ASSERT_EQ(run("0.1.47"), "ok");
  ASSERT_FALSE(messages.empty());
  for (const auto& m : messages) EXPECT_FALSE(m.total.has_value());
  // Eight gaps of 50 ms: far fewer messages than pieces, and the first piece always reported.
  EXPECT_LT(messages.size(), 8u);
  EXPECT_LE(messages.front().received, r.piece_size);
  EXPECT_EQ(pending()->archive, archive);
}

TEST_F(Download, FailuresLeaveTheSlotEmpty) {
  SigningKey other;
  // Made over the unaltered archive with the right version, so cases that use it fail through the
  // body or the transfer, not the signature.
  const std::string good = key.sign(archive, "version:0.1.47");
  struct Case {
    const char* what;
    std::string signature;
    StubResponse response;
    // Left as {} where the configuration stays as it is; the empty function tests false in the
    // loop and is skipped.
    std::function<void(app_update::UpdateConfig&)> change;
    const char* key;
  } cases[] = {
      {"tampered archive",
       good,
       [&] {
         StubResponse r;
         r.body = archive + "x";
         return r;
       }(),
       {},
       "updateSignature"},
      {"other key",
       other.sign(archive, "version:0.1.47"),
       [&] {
         StubResponse r;
         r.body = archive;
         return r;
       }(),
       {},
       "updateSignature"},
      {"signed for 0.1.48",
       key.sign(archive, "version:0.1.48"),
       [&] {
         StubResponse r;
         r.body = archive;
         return r;
       }(),
       {},
       "updateSignature"},
      {"signed without version",
       key.sign(archive, "timestamp:1"),
       [&] {
         StubResponse r;
         r.body = archive;
         return r;
       }(),
       {},
       "updateSignature"},
      {"signature not base64",
       "@@",
       [&] {
         StubResponse r;
         r.body = archive;
         return r;
       }(),
       {},
       "updateSignature"},
      {"archive missing",
       good,
       [] {
         StubResponse r;
         r.status = 404;
         return r;
       }(),
       {},
       "updateNetwork"},
      {"archive redirected",
       good,
       [] {
         StubResponse r;
         r.status = 302;
         r.headers = {{"Location", "/elsewhere"}};
         return r;
       }(),
       {},
       "updateNetwork"},
      {"connection cut",
       good,
       [&] {
         StubResponse r;
         r.body = archive;
         r.action = StubResponse::Action::CutBody;
         return r;
       }(),
       {},
       "updateNetwork"},
      {"larger than allowed", good,
       [&] {
         StubResponse r;
         r.body = archive;
         return r;
       }(),
       [](auto& c) { c.max_archive_bytes = 1000; }, "updateNetwork"},
      {"too slow", good,
       [&] {
         StubResponse r;
         r.body = archive;
         r.delay = 1500ms;
         return r;
       }(),
       [](auto& c) { c.download_timeout = 300ms; }, "updateNetwork"},
  };
  for (const auto& c : cases) {
    // A verified update of the same version is pending with another signature: it is discarded first.
    {
      // The slot starts filled, so finding it empty afterwards proves that it was cleared. The
      // inner block ends the lock before the download, which would otherwise answer updateBusy.
      auto slot = updates.pending.try_lock();
      slot->value() = app_update::PendingUpdate{"0.1.47", common::Json{{"signature", "old"}}, "old"};
    }
    offer("0.1.47", c.signature);
    serve(c.response);
    auto cfg = config();
    if (c.change) c.change(cfg);
    auto done = app_update::download(updates, cfg, "0.1.47", sink);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error(), c.key) << c.what;
    EXPECT_FALSE(pending().has_value()) << c.what;
  }
}

// The signature matches the bytes but names no version. The default configuration refuses such a
// signature, as the "signed without version" case shows.
TEST_F(Download, UnversionedSignatureOnlyWhenSignedVersionsAreNotRequired) {
  offer("0.1.47", key.sign(archive, "timestamp:1767139200 file:Zeptu.Connect.app.tar.gz"));
  serve_archive();
  auto cfg = config();
  cfg.require_signed_version = false;
  ASSERT_TRUE(app_update::download(updates, cfg, "0.1.47", sink));
  EXPECT_TRUE(pending());
}

TEST_F(Download, EmptyKeyNeverAcceptsAnything) {
  offer("0.1.47", key.sign(archive, "version:0.1.47"));
  serve_archive();
  auto cfg = config();
  cfg.pubkey.clear();
  auto done = app_update::download(updates, cfg, "0.1.47", sink);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "updateSignature");
  EXPECT_EQ(site.hits(archive_path), 0u);
  EXPECT_FALSE(pending());
}

// The slot is cleared once the offer matches the version asked. Here it does not: the feed offers
// 0.1.48, then 0.1.46, which is not newer than the running version, then fails with 503. The held
// update survives all three.
TEST_F(Download, ChangedOfferKeepsWhatIsPending) {
  const app_update::PendingUpdate held{"0.1.47", common::Json{{"signature", "s"}}, "bytes"};
  {
    auto slot = updates.pending.try_lock();
    slot->value() = held;
  }
  offer("0.1.48", key.sign(archive, "version:0.1.48"));
  EXPECT_EQ(run("0.1.47"), "updateChanged");
  site.feed(manifest("0.1.46", artefact_url("0.1.46"), "s"));
  EXPECT_EQ(run("0.1.47"), "updateChanged");
  site.route(update_testing::kFeedPath, StubResponse::json("{}", 503));
  EXPECT_EQ(run("0.1.47"), "updateNetwork");
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->archive, "bytes");
  EXPECT_EQ(site.hits(archive_path), 0u);
}

TEST_F(Download, SecondDownloadWhileOneRunsIsBusy) {
  offer("0.1.47", key.sign(archive, "version:0.1.47"));
  std::atomic<bool> started{false};
  // The request for the archive proves that the first download is under way, and the 400 ms delay
  // keeps it there while the second one tries.
  site.route(archive_path, [&](const testing_support::StubRequest&) {
    started = true;
    StubResponse r;
    r.body = archive;
    r.delay = 400ms;
    return r;
  });
  std::thread first([&] { EXPECT_EQ(run("0.1.47"), "ok"); });
  while (!started) std::this_thread::sleep_for(5ms);
  // By now the first download has read the feed, so an unchanged count means that the second was
  // refused before asking it.
  auto feed_requests = site.hits(update_testing::kFeedPath);
  auto second = app_update::download(updates, config(), "0.1.47", {});
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable ends the whole program.
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "updateBusy");
  EXPECT_EQ(site.hits(update_testing::kFeedPath), feed_requests);
}

}  // namespace
