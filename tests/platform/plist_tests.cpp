#include "platform/plist.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path kFixture = fs::path(ZEPTU_TEST_FIXTURES) / "clients" / "Codex.app" / "Contents" / "Info.plist";

TEST(PlistValue, AnswersTopLevelScalarsInTheirRawForm) {
  struct Case {
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"CFBundleIdentifier", "com.openai.codex"},      // not the nested identifier that comes first
      {"CFBundleName", "Codex & Friends"},             // entities decoded
      {"CFBundleShortVersionString", "  26.304.1\n"},  // strings unchanged; the caller trims
      {"CFBundleVersion", "2104"},                     // CDATA
      {"LSUIElement", "false"},
      {"NSHighResolutionCapable", "true"},
      {"NSSupportsAutomaticGraphicsSwitching", "1"},
      {"ZeptuBlob", "aGVsbG8="},
  };
  for (const auto& c : cases) {
    auto value = platform::plist_value(kFixture, c.key);
    ASSERT_TRUE(value) << c.key << ": " << value.error();
    EXPECT_EQ(*value, c.expected) << c.key;
  }
}

TEST(PlistValue, RefusesWhatHasNoRawValue) {
  for (const char* key : {"CFBundleDocumentTypes", "ElectronAsarIntegrity", "NoSuchKey", "CFBundleTypeName", "algorithm"}) {
    EXPECT_FALSE(platform::plist_value(kFixture, key)) << key;
  }
}

TEST(PlistValue, RefusesFilesThatAreNotReadablePropertyLists) {
  testing_support::TempDir tmp;
  const std::string key = "CFBundleIdentifier";
  const auto good = "<plist><dict><key>CFBundleIdentifier</key><string>x</string></dict></plist>";
  EXPECT_EQ(platform::plist_value_of(good, key).value_or("?"), "x");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"binary form", std::string("bplist00\xd1\x01\x02", 11)},
      {"not XML", "CFBundleIdentifier = x;"},
      {"truncated", "<plist><dict><key>CFBundleIdentifier</key><string>x</string>"},
      {"no dictionary", "<plist><array><string>CFBundleIdentifier</string></array></plist>"},
      {"key without value", "<plist><dict><key>CFBundleIdentifier</key></dict></plist>"},
      // An external entity is neither fetched nor expanded.
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
       "<plist><dict><key>CFBundleIdentifier</key><string>&x;</string></dict></plist>"},
      {"internal entity",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x \"boom\">]>"
       "<plist><dict><key>CFBundleIdentifier</key><string>&x;</string></dict></plist>"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(platform::plist_value_of(c.bytes, key)) << c.name;
    EXPECT_FALSE(platform::plist_value(tmp.write(std::string(c.name) + ".plist", c.bytes), key)) << c.name;
  }
  EXPECT_FALSE(platform::plist_value(tmp.path() / "missing.plist", key));
  EXPECT_FALSE(platform::plist_value(tmp.path(), key)) << "a directory";
  std::string big = std::string("<plist><dict><key>CFBundleIdentifier</key><string>x</string><!--") +
                    std::string(platform::kMaxPlistBytes, ' ') + "--></dict></plist>";
  EXPECT_FALSE(platform::plist_value(tmp.write("big.plist", big), key)) << "over the size limit";
}

}  // namespace
