#include "local/storage/listing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/uuid.hpp"
#include "local/error.hpp"
#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using storage::Manifest;
using testing_support::TempDir;

struct Made {
  std::string kind = "connection";
  std::optional<std::string> agent = "codex-cli";
  std::string status = "completed";
  bool restored = false;
  std::string created = "2026-03-01T08:00:00+00:00";
  std::string home = "/home/u/.codex";
  std::size_t files = 1;
};

class Listing : public testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / zeptu::build::app_identifier; }
  fs::path older() const { return tmp_.path() / zeptu::build::older_app_identifier; }

  // A backup with a readable manifest in a store; answers its identifier.
  std::string put(const Made& made, const fs::path& store, std::string id = common::uuid_v4()) {
    Manifest m;
    m.backup_id = id;
    m.plan_id = common::uuid_v4();
    m.kind = made.kind;
    m.home = made.home;
    m.created_at = made.created;
    m.agent_id = made.agent;
    m.status = made.status;
    m.restored = made.restored;
    m.stats = local::empty_stats();
    for (std::size_t i = 0; i < made.files; ++i) {
      m.files.push_back({fs::path(made.home) / ("f" + std::to_string(i)), "file-" + std::to_string(i) + ".backup",
                         std::nullopt, std::string(64, 'a'), false, false, "applied", std::nullopt});
    }
    const fs::path dir = store / "native-backups" / id;
    fs::create_directories(dir);
    EXPECT_TRUE(storage::save_manifest(dir, m));
    return id;
  }
  std::string put(const Made& made) { return put(made, data()); }

  std::vector<std::string> listed_ids() {
    auto rows = storage::list_backups(data());
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> ids;
    if (rows) {
      for (const auto& row : *rows) ids.push_back(row.at("backupId").get<std::string>());
    }
    return ids;
  }

  TempDir tmp_;
};

TEST_F(Listing, EmptyStores) {
  auto none = storage::list_backups(data());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json::array());

  // Names that are not identifiers, and folders without a usable manifest, are left out without error.
  tmp_.write(fs::relative(data() / "native-backups" / "notes.txt", tmp_.path()).string(), "x");
  fs::create_directories(data() / "native-backups" / "not-a-backup");
  fs::create_directories(data() / "native-backups" / common::uuid_v4());
  tmp_.write(fs::relative(data() / "native-backups" / common::uuid_v4() / "manifest.json", tmp_.path()).string(), "{");
  // A file named like an identifier.
  tmp_.write(fs::relative(data() / "native-backups" / common::uuid_v4(), tmp_.path()).string(), "{}");
  // A folder whose manifest names another backup.
  const std::string other = put(Made{});
  fs::rename(data() / "native-backups" / other, data() / "native-backups" / common::uuid_v4());
  EXPECT_EQ(listed_ids(), std::vector<std::string>{});
}

TEST_F(Listing, RowsNewestFirstWithEveryStatus) {
  const std::string old = put(Made{.status = "rolled_back", .created = "2026-03-01T08:00:00+00:00"});
  const std::string newest = put(Made{.kind = "history", .agent = std::nullopt, .status = "preparing",
                                      .created = "2026-03-02T09:00:00.5+00:00", .files = 0});
  const std::string middle = put(Made{.status = "restored", .restored = true, .created = "2026-03-01T08:00:00.250+00:00",
                                      .files = 3});
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{newest, middle, old}));

  auto rows = storage::list_backups(data());
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0], (Json{{"agentId", nullptr}, {"backupId", newest}, {"createdAt", "2026-03-02T09:00:00.5+00:00"},
                              {"filesCount", 0}, {"home", "/home/u/.codex"}, {"kind", "history"}, {"restored", false},
                              {"status", "preparing"}}));
  EXPECT_EQ((*rows)[1].at("filesCount"), 3);
  EXPECT_EQ((*rows)[1].at("restored"), true);
  EXPECT_EQ((*rows)[2].at("agentId"), "codex-cli");
}

TEST_F(Listing, EqualTimesKeepTheOrderFound) {
  std::vector<std::string> made;
  for (int i = 0; i < 6; ++i) made.push_back(put(Made{}));
  const std::string later = put(Made{.created = "2026-03-01T08:00:01+00:00"});
  std::vector<std::string> expected{later};
  for (const auto& e : fs::directory_iterator(data() / "native-backups")) {
    std::string name = e.path().filename().string();
    if (name != later) expected.push_back(name);
  }
  EXPECT_EQ(listed_ids(), expected);
}

TEST_F(Listing, BothStores) {
  const std::string shared = common::uuid_v4();
  put(Made{.created = "2026-03-05T00:00:00+00:00", .home = "/current"}, data(), shared);
  put(Made{.created = "2026-03-09T00:00:00+00:00", .home = "/older"}, older(), shared);
  const std::string from_older = put(Made{.created = "2026-03-07T00:00:00+00:00"}, older());
  const std::string current = put(Made{.created = "2026-03-06T00:00:00+00:00"}, data());

  auto rows = storage::list_backups(data());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].at("backupId"), from_older);
  EXPECT_EQ((*rows)[1].at("backupId"), current);
  EXPECT_EQ((*rows)[2].at("backupId"), shared);
  EXPECT_EQ((*rows)[2].at("home"), "/current");

  // An unusable current copy hides the older one as well.
  tmp_.write(fs::relative(data() / "native-backups" / shared / "manifest.json", tmp_.path()).string(), "[]");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{from_older, current}));
}

TEST_F(Listing, UnreadableStoreFails) {
  tmp_.write(fs::relative(data() / "native-backups", tmp_.path()).string(), "not a folder");
  auto rows = storage::list_backups(data());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "read_failed: Not a directory (os error 20)");
  auto chain = storage::connection_backups("codex-cli", "/home/u/.codex", data());
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error(), rows.error());
}

TEST(ConnectionScope, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"codex-cli", "codex"},           {"codex-desktop", "codex"},         {"claude-cli", "claude-cli"},
      {"claude-desktop", "claude-desktop"}, {"kimi-code", "kimi-code"},     {"workbuddy", "workbuddy"},
      {"deepseek-harness", "deepseek-harness"}, {"Codex-cli", std::nullopt}, {" workbuddy", std::nullopt},
      {"", std::nullopt},               {"codex", std::nullopt},
  };
  for (const auto& [agent, scope] : cases) EXPECT_EQ(storage::connection_scope(agent), scope) << agent;
}

TEST_F(Listing, ConnectionChain) {
  const std::string home = "/home/u/.codex";
  const std::string newest = put(Made{.agent = "codex-desktop", .status = "applying", .created = "2026-03-09T00:00:00+00:00"});
  const std::string required = put(Made{.status = "restore_required", .created = "2026-03-08T00:00:00+00:00"});
  const std::string oldest = put(Made{.created = "2026-03-01T00:00:00+00:00", .home = "/home/u//.codex/"});
  const std::string older_store = put(Made{.created = "2026-03-05T00:00:00+00:00"}, older());
  // None of these is in the chain.
  put(Made{.kind = "history"});
  put(Made{.agent = std::nullopt});
  put(Made{.agent = "claude-cli"});
  put(Made{.agent = "unknown-client"});
  put(Made{.restored = true});
  for (const char* status : {"rolled_back", "preparing", "prepared", "restored", "Completed"}) put(Made{.status = status});
  put(Made{.home = "/home/u/.Codex"});
  put(Made{.home = "/home/u/.codex/sub"});

  for (const char* agent : {"codex-cli", "codex-desktop"}) {
    for (const char* asked : {"/home/u/.codex", "/home/u/.codex/", "/home/u/./.codex"}) {
      SCOPED_TRACE(std::string(agent) + " " + asked);
      auto chain = storage::connection_backups(agent, asked, data());
      ASSERT_TRUE(chain) << chain.error();
      EXPECT_EQ(*chain, (std::vector<std::string>{newest, required, older_store, oldest}));
    }
  }
  auto claude = storage::connection_backups("claude-cli", home, data());
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->size(), 1u);
  auto kimi = storage::connection_backups("kimi-code", home, data());
  ASSERT_TRUE(kimi);
  EXPECT_TRUE(kimi->empty());
}

TEST_F(Listing, ChainOfAnUnknownClientFailsFirst) {
  // The data directory is not even a folder: the scope is checked before anything is read.
  tmp_.write(fs::relative(data() / "native-backups", tmp_.path()).string(), "not a folder");
  auto chain = storage::connection_backups("Codex-CLI", "/home/u/.codex", data());
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error(), "unsupported_agent: Unknown connection scope");
}

}  // namespace
