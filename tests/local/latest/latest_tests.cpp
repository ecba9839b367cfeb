/*
 * Checks how the newest release is read out of a JSON document and how semantic versions are
 * ordered. latest::release is given three kinds of document: an array of directory items, a store
 * catalogue with packages, and an object with a "version" key. It answers the version as text, or
 * nullopt when the document holds no usable one. parse_semver and compare are also tested
 * directly, on an ascending list and on strings that must be refused. The tests share no state and
 * touch neither files nor network.
 */
#include "local/latest/latest.hpp"

#include <gtest/gtest.h>

namespace {

using common::Json;

// Each inner list becomes one availability holding those package names. The result is dumped to
// text so that these rows go through the same Json::parse as the raw string rows.
std::string catalogue(const std::vector<std::vector<std::string>>& availabilities) {
  Json list = Json::array();
  for (const auto& names : availabilities) {
    Json packages = Json::array();
    // "Architectures" says x64 for every package, even one named arm64. The "x64 only" row
    // therefore passes only if the architecture is taken from the package name.
    for (const auto& n : names) packages.push_back(Json{{"PackageFullName", n}, {"Architectures", {"x64"}}});
    list.push_back(Json{{"Sku", {{"Properties", {{"Packages", packages}}}}}});
  }
  return Json{{"Product", {{"DisplaySkuAvailabilities", list}}}}.dump();
}

std::string pkg(const std::string& version, const std::string& arch = "x64") {
  return "OpenAI.Codex_" + version + "_" + arch + "__2p2nqsd0c76g0";
}

// Store versions are compared by a key made of their numeric parts. In "1.2.3-beta" the part
// "3-beta" is left out, giving 1, 2, which ranks below 1, 2, 3. In the same way 4294967296 does
// not fit in 32 bits, so "1.2.4294967296" ranks below "1.2.1".
TEST(LatestRelease, DocumentForms) {
  struct Case {
    const char* name;
    std::string document;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      // Directory listings.
      {"greatest dir", R"([{"type":"dir","name":"1.9.0"},{"type":"dir","name":"1.10.0"},{"type":"dir","name":"1.10.0-beta"}])", "1.10.0"},
      {"files and v names ignored", R"([{"type":"file","name":"2.0.0"},{"type":"dir","name":"v3.0.0"},{"type":"dir","name":"1.0.0"}])", "1.0.0"},
      {"pre-release order", R"([{"type":"dir","name":"1.0.0-alpha.10"},{"type":"dir","name":"1.0.0-alpha.9"},{"type":"dir","name":"1.0.0-alpha.beta"}])", "1.0.0-alpha.beta"},
      {"not strict names", R"([{"type":"dir","name":"1.0"},{"type":"dir","name":"01.0.0"},{"type":"dir","name":" 1.0.0"},{"type":"dir","name":"1.0.0-01"}])", std::nullopt},
      {"no dir items", R"([{"type":"file","name":"1.0.0","version":"1.0.0"}])", std::nullopt},
      {"build metadata breaks ties", R"([{"type":"dir","name":"1.0.0+b"},{"type":"dir","name":"1.0.0"},{"type":"dir","name":"1.0.0+a"}])", "1.0.0+b"},
      {"empty listing", "[]", std::nullopt},
      // Store catalogues.
      {"x64 only", catalogue({{pkg("2.0.0.0", "arm64"), pkg("1.5.0.0")}}), "1.5.0.0"},
      {"numeric order", catalogue({{pkg("1.2.10.0")}, {pkg("1.2.9.0")}}), "1.2.10.0"},
      {"unparsed parts left out of the key", catalogue({{pkg("1.2.3-beta"), pkg("1.2.3")}}), "1.2.3"},
      {"shorter key ranks lower", catalogue({{pkg("1.2.3.0"), pkg("1.2.3")}}), "1.2.3.0"},
      {"parts above 32 bits left out", catalogue({{pkg("1.2.4294967296"), pkg("1.2.1")}}), "1.2.1"},
      {"unclean versions ignored", catalogue({{pkg("0.0.0.0"), pkg("x"), "OpenAI.Codex__x64__2p2nqsd0c76g0"}}), std::nullopt},
      {"other product", catalogue({{"OpenAI.Other_1.0.0.0_x64__2p2nqsd0c76g0"}}), std::nullopt},
      {"catalogue without a version wins over a version key",
       R"({"Product":{"DisplaySkuAvailabilities":[]},"version":"1.0.0"})", std::nullopt},
      // Version keys.
      {"registry document", R"({"name":"@openai/codex","version":"0.46.0"})", "0.46.0"},
      {"cask with build number", R"({"token":"claude","version":"2.3.1,5000"})", "2.3.1"},
      {"all zero", R"({"version":"0.0"})", std::nullopt},
      {"not a string", R"({"version":1.2})", std::nullopt},
      {"catalogue that is not an array", R"({"Product":{"DisplaySkuAvailabilities":{}},"version":"3.1.0"})", "3.1.0"},
      {"no version", R"({"name":"x"})", std::nullopt},
      {"string", R"("1.2.3")", std::nullopt},
      {"number", "1", std::nullopt},
      {"boolean", "true", std::nullopt},
      {"null", "null", std::nullopt},
  };
  // A "DisplaySkuAvailabilities" array decides the answer even when empty and hides a "version"
  // key beside it. When it is an object instead, the "version" key is read and "3.1.0" is
  // answered.
  for (const auto& c : cases) EXPECT_EQ(latest::release(Json::parse(c.document)), c.expected) << c.name;
}

TEST(ReleaseSemVer, PrecedenceOfSemanticVersioning) {
  // Ascending order from the versioning standard's own example, then build metadata as a last tie-break.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+01", "1.0.0+1", "1.0.0+build",
                           "1.0.1", "1.1.0", "2.0.0", "18446744073709551615.0.0"};
  // Only neighbours are compared, so a new entry must be inserted at its exact rank.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = latest::parse_semver(ordered[i]), b = latest::parse_semver(ordered[i + 1]);
    // ASSERT stops the test before the lines below dereference an empty optional.
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(latest::compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    // The reversed comparison would expose a compare that is not symmetric.
    EXPECT_GT(latest::compare(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
    EXPECT_EQ(latest::compare(*a, *a), 0) << ordered[i];
  }
  // The number 18446744073709551616 is one above the largest 64-bit unsigned value, which the
  // ascending list accepts. A leading zero is refused in "1.0.0-01", a pre-release, but allowed in
  // "1.0.0+01", which is build metadata.
  for (const char* bad : {"1.0", "1.0.0.0", "v1.0.0", "1.0.0-", "1.0.0+", "1.0.0-a..b", "1.0.0-a_b", "00.1.0",
                          "1.0.0 ", "18446744073709551616.0.0", "", "1.0.0-01"}) {
    EXPECT_FALSE(latest::parse_semver(bad)) << bad;
  }
}

}  // namespace
