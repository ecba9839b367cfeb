/*
 * Runs clear_legacy_session_files on temporary directories and checks both the returned result and
 * what is left on disk. The entry's name decides what is deleted; a missing directory counts as
 * success, while a failed listing or deletion comes back as an error. Each test builds its own
 * directory, so they share no files.
 */
#include <gtest/gtest.h>

#include "session_store/keychain_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using session_store::clear_legacy_session_files;

TEST(LegacySessionFiles, DeletesLegacyNamesAndKeepsOthers) {
  testing_support::TempDir tmp;
  const std::vector<std::string> legacy = {"account-session.json", "account-session.json.123.tmp",
                                           "account-session.json.0.tmp"};
  // Near misses of the name, a dot, ASCII digits and .tmp: no digits at all, a letter among them
  // (12a3), a sign, non-ASCII digits, another case, extra text at either end. Matching by prefix
  // alone would delete many of these.
  const std::vector<std::string> kept = {
      "account-session.json.tmp",       "account-session.json..tmp",     "account-session.json.12a3.tmp",
      "account-session.json.123.tmp.x", "account-session.json.123",      "account-session.json.-1.tmp",
      "xaccount-session.json",          "account-session.jsonx",         "Account-Session.json",
      "account-session.json.١٢.tmp",    "session-keychain-slot",         "session-keychain.lock",
      "account-session.json.123.TMP",   "account-session.json\xff",
  };
  for (const auto& name : legacy) tmp.write(name, "{\"token\":\"secret\"}");
  for (const auto& name : kept) tmp.write(name, "keep");

  ASSERT_TRUE(clear_legacy_session_files(tmp.path()).has_value());
  for (const auto& name : legacy) EXPECT_FALSE(std::filesystem::exists(tmp.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(tmp.path() / name)) << name;
}

TEST(LegacySessionFiles, MissingDirectoryIsSuccess) {
  testing_support::TempDir tmp;
  EXPECT_TRUE(clear_legacy_session_files(tmp.path() / "absent").has_value());
}

TEST(LegacySessionFiles, ListingFailureIsAnError) {
  testing_support::TempDir tmp;
  // This path exists but cannot be listed, so it must not pass for an absent directory.
  auto file = tmp.write("plain-file", "x");
  EXPECT_FALSE(clear_legacy_session_files(file).has_value());
}

TEST(LegacySessionFiles, DeletionErrorIsReportedAfterTheOtherEntries) {
  testing_support::TempDir tmp;
  // A directory of a legacy name cannot be deleted as a file.
  tmp.write("account-session.json/inner", "x");
  // Directory order is unspecified, so a sweep that stopped at the first error could leave either
  // of these behind.
  tmp.write("account-session.json.7.tmp", "x");
  tmp.write("account-session.json.8.tmp", "x");
  auto result = clear_legacy_session_files(tmp.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("account-session.json"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "account-session.json.7.tmp"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "account-session.json.8.tmp"));
  // The inner file survives only if deletion is not recursive.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "account-session.json" / "inner"));
}

}  // namespace
