#include "platform/plist.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path kClients = fs::path(ZEPTU_TEST_FIXTURES) / "clients";
const fs::path kXml = kClients / "Codex.app" / "Contents" / "Info.plist";
const fs::path kBinary = kClients / "Binary.app" / "Contents" / "Info.plist";

struct Case {
  const char* key;
  const char* expected;  // nullptr: refused
};

void check(const fs::path& file, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto value = platform::plist_value(file, c.key);
    if (c.expected == nullptr) {
      EXPECT_FALSE(value) << c.key << " gave " << value.value_or("");
    } else {
      ASSERT_TRUE(value) << c.key << ": " << value.error();
      EXPECT_EQ(*value, c.expected) << c.key;
    }
  }
}

TEST(PlistValue, TopLevelValuesOfAnXmlList) {
  check(kXml, {
                  {"CFBundleIdentifier", "com.openai.codex"},      // not the nested identifier that comes first
                  {"CFBundleName", "Codex & Friends"},             // entities decoded
                  {"CFBundleShortVersionString", "  26.304.1\n"},  // strings unchanged; the caller trims
                  {"CFBundleVersion", "2104"},                     // CDATA
                  {"LSUIElement", "false"},
                  {"NSHighResolutionCapable", "true"},
                  {"NSSupportsAutomaticGraphicsSwitching", "1"},
                  {"ZeptuBlob", "aGVsbG8="},
                  {"CFBundleDocumentTypes", nullptr},
                  {"ElectronAsarIntegrity", nullptr},
                  {"NoSuchKey", nullptr},
                  {"CFBundleTypeName", nullptr},
                  {"algorithm", nullptr},
              });
}

TEST(PlistValue, TopLevelValuesOfABinaryList) {
  check(kBinary, {
                     {"CFBundleIdentifier", "com.anthropic.claudefordesktop"},
                     {"CFBundleShortVersionString", "0.14.10"},
                     {"CFBundleName", "Cl\xC3\xA4ude \xE2\x98\x83"},
                     {"Count", "42"},
                     {"Negative", "-7"},
                     {"Ratio", "1.5"},
                     {"Flag", "true"},
                     {"Built", "2025-03-04T05:06:07Z"},
                     {"Blob", "aGVsbG8="},
                     {"Nested", nullptr},
                     {"List", nullptr},
                     {"Missing", nullptr},
                 });
}

// The bytes of a hexadecimal text.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// An 86-byte binary list whose version string is UTF-16 "1.2\u00003": refused as no version, and the
// process goes on (no assertion of the library is reached).
TEST(PlistValue, StringWithANulIsNoValue) {
  const std::string bytes = unhex(
      "62706c6973743030d101025f101a434642756e646c6553686f727456657273696f6e537472696e6765003100"
      "2e003200000033080b280000000000000101000000000000000300000000000000000000000000000033");
  ASSERT_EQ(bytes.size(), 86u);
  testing_support::TempDir tmp;
  const fs::path file = tmp.write("Info.plist", bytes);
  auto value = platform::plist_value(file, "CFBundleShortVersionString");
  ASSERT_FALSE(value) << *value;
  EXPECT_EQ(value.error(), "property list string holds a NUL character");
}

TEST(PlistValue, RefusesFilesThatAreNotReadablePropertyLists) {
  testing_support::TempDir tmp;
  const std::string key = "CFBundleIdentifier";
  const auto good = "<plist><dict><key>CFBundleIdentifier</key><string>x</string></dict></plist>";
  EXPECT_EQ(platform::plist_value_of(good, key).value_or("?"), "x");
  struct Bad {
    const char* name;
    std::string bytes;
  };
  const Bad cases[] = {
      {"truncated binary", testing_support::read_file(kBinary).substr(0, 40)},
      {"not a property list", "CFBundleIdentifier = x;"},
      {"truncated", "<plist><dict><key>CFBundleIdentifier</key><string>x</string>"},
      {"no dictionary", "<plist><array><string>CFBundleIdentifier</string></array></plist>"},
      // An entity of the document's own is neither fetched nor expanded.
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
  // Deep nesting is refused or read, never a crash.
  std::string deep = "<plist><dict><key>CFBundleIdentifier</key><string>x</string><key>D</key>";
  for (int i = 0; i < 100000; ++i) deep += "<array>";
  for (int i = 0; i < 100000; ++i) deep += "</array>";
  (void)platform::plist_value_of(deep + "</dict></plist>", key);

  EXPECT_FALSE(platform::plist_value(tmp.path() / "missing.plist", key));
  EXPECT_FALSE(platform::plist_value(tmp.path(), key)) << "a directory";
  std::string big = std::string("<plist><dict><key>CFBundleIdentifier</key><string>x</string><!--") +
                    std::string(platform::kMaxPlistBytes, ' ') + "--></dict></plist>";
  EXPECT_FALSE(platform::plist_value(tmp.write("big.plist", big), key)) << "over the size limit";
}

}  // namespace
