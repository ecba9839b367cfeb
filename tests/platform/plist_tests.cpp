#include "platform/plist.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "support/child_checks.hpp"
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
  EXPECT_FALSE(platform::plist_value(tmp.path() / "missing.plist", key));
  EXPECT_FALSE(platform::plist_value(tmp.path(), key)) << "a directory";
  std::string big = std::string("<plist><dict><key>CFBundleIdentifier</key><string>x</string><!--") +
                    std::string(platform::kMaxPlistBytes, ' ') + "--></dict></plist>";
  EXPECT_FALSE(platform::plist_value(tmp.write("big.plist", big), key)) << "over the size limit";
}

// A binary list ("bplist00") made of the given objects, each already encoded with its references, then
// the offset table and the trailer.
std::string bplist(const std::vector<std::string>& objects, unsigned ref_size, unsigned offset_size,
                   std::uint64_t root = 0) {
  auto big_endian = [](std::string& out, std::uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const std::uint64_t table = out.size();
  for (auto offset : offsets) big_endian(out, offset, offset_size);
  out += std::string(6, '\0');
  out.push_back(static_cast<char>(offset_size));
  out.push_back(static_cast<char>(ref_size));
  big_endian(out, objects.size(), 8);
  big_endian(out, root, 8);
  big_endian(out, table, 8);
  return out;
}

// A reference to object `index`, `width` bytes wide.
std::string ref(std::uint64_t index, unsigned width = 1) {
  std::string out;
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<char>((index >> (8 * i)) & 0xff));
  return out;
}

// An ASCII string object (at most 14 bytes).
std::string ascii(std::string_view text) { return static_cast<char>(0x50 | text.size()) + std::string(text); }

// A container marker with a count that does not fit its low four bits.
std::string long_marker(char type, std::uint32_t count) {
  std::string out{static_cast<char>(type | 0x0f), '\x12'};
  return out + ref(count, 4);
}

// The top-level dictionary {CFBundleShortVersionString: "1.0", X: object 4} as objects 0 to 3.
std::vector<std::string> version_and(unsigned width) {
  return {"\xD2" + ref(1, width) + ref(2, width) + ref(3, width) + ref(4, width),
          "\x5F\x10\x1A" "CFBundleShortVersionString", ascii("X"), ascii("1.0")};
}

// Shapes that libplist would expand into more than memory holds, or read deeper than a stack goes.
// Generated here, not stored. Each is read in a child process whose address space may grow by 64 MiB
// and which has two seconds of processor time: it is refused there, the child survives, and its peak
// memory grew by less than half of that bound.
TEST(PlistValue, ExplosiveShapesAreRefusedInBoundedMemoryAndTime) {
  struct Shape {
    const char* name;
    std::string bytes;
  };
  std::vector<Shape> shapes;
  {
    // Forty arrays, each naming the next one twice: 2^40 values once expanded.
    auto objects = version_and(1);
    for (int level = 0; level < 40; ++level) objects.push_back("\xA2" + ref(5 + level) + ref(5 + level));
    objects.push_back("\x10\x01");
    shapes.push_back({"shared children", bplist(objects, 1, 1)});
  }
  {
    // One array naming one string two million times.
    auto objects = version_and(1);
    std::string many = long_marker('\xA0', 2'000'000);
    many += std::string(2'000'000, '\x05');
    objects.push_back(many);
    objects.push_back("\x5F\x10\x64" + std::string(100, 's'));
    shapes.push_back({"shared string", bplist(objects, 1, 4)});
  }
  {
    // 100,000 nested one-element arrays.
    auto objects = version_and(4);
    for (std::uint32_t level = 0; level < 100'000; ++level) objects.push_back("\xA1" + ref(5 + level, 4));
    objects.push_back("\x10\x01");
    shapes.push_back({"deep binary", bplist(objects, 4, 4)});
  }
  {
    // An array that holds itself.
    auto objects = version_and(1);
    objects.push_back("\xA1" + ref(4));
    shapes.push_back({"cycle", bplist(objects, 1, 1)});
  }
  {
    std::string deep = "<plist><dict><key>CFBundleShortVersionString</key><string>1.0</string><key>D</key>";
    for (int i = 0; i < 250'000; ++i) deep += "<array>";
    for (int i = 0; i < 250'000; ++i) deep += "</array>";
    shapes.push_back({"deep XML", deep + "</dict></plist>"});
  }
  {
    std::string wide = "<plist><dict><key>CFBundleShortVersionString</key><string>1.0</string><key>W</key><array>";
    for (int i = 0; i < 590'000; ++i) wide += "<true/>";
    shapes.push_back({"wide XML", wide + "</array></dict></plist>"});
  }
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ASSERT_LE(shape.bytes.size(), platform::kMaxPlistBytes);
    testing_support::run_checks_in_child([&]() -> std::optional<std::string> {
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
      const rlimit memory{mapped + 64 * 1024 * 1024, mapped + 64 * 1024 * 1024};
      const rlimit cpu{2, 3};
      if (::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_CPU, &cpu) != 0) return "cannot set limits";
      auto peak_kib = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
      };
      const long before = peak_kib();
      auto value = platform::plist_value_of(shape.bytes, "CFBundleShortVersionString");
      EXPECT_FALSE(value) << "read as " << *value;
      // Refused before the tree was built, not because the memory ran out while building it.
      EXPECT_LT(peak_kib() - before, 32 * 1024) << "KiB more at the peak";
      return std::nullopt;
    });
  }
}

// Lists within the bounds are read, also with a shared string (as writers share equal strings) and with
// nesting that real bundles use.
TEST(PlistValue, ListsWithinTheBoundsAreRead) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  auto shared = version_and(1);
  shared[0] = "\xD2" + ref(1) + ref(4) + ref(3) + ref(3);  // CFBundleVersion names the same string
  shared.push_back("\x5F\x10\x0F" "CFBundleVersion");
  auto nested = version_and(2);
  for (int level = 0; level < 200; ++level) nested.push_back("\xA1" + ref(5 + level, 2));
  nested.push_back("\x10\x01");
  auto long_list = version_and(2);
  long_list.push_back(long_marker('\xA0', 10'000) + [] {
    std::string refs;
    for (int i = 0; i < 10'000; ++i) refs += ref(3, 2);
    return refs;
  }());
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict><!-- <array> -->"
                    "<key>N</key>";
  for (int i = 0; i < 200; ++i) xml += "<array>";
  for (int i = 0; i < 200; ++i) xml += "</array>";
  xml += "<key>CFBundleShortVersionString</key><string><![CDATA[1.0]]></string><key>E</key><array/></dict></plist>";
  const Case cases[] = {
      {"shared string", bplist(shared, 1, 1)},
      {"200 levels", bplist(nested, 2, 2)},
      {"10,000 items", bplist(long_list, 2, 4)},
      {"XML", xml},
  };
  for (const auto& c : cases) {
    auto value = platform::plist_value_of(c.bytes, "CFBundleShortVersionString");
    ASSERT_TRUE(value) << c.name << ": " << value.error();
    EXPECT_EQ(*value, "1.0") << c.name;
  }
  EXPECT_EQ(platform::plist_value_of(bplist(shared, 1, 1), "CFBundleVersion").value_or("?"), "1.0");
}

}  // namespace
