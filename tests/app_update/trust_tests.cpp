// The URL reading and the trust rule for download addresses, and the version order of the feed.
#include <gtest/gtest.h>

#include <array>

#include "app_update/semver.hpp"
#include "app_update/trust.hpp"
#include "app_update/url.hpp"

namespace {

using app_update::parse_url;

struct UrlCase {
  const char* input;
  const char* href;  // nullptr: the input does not parse
};

// The expected forms follow the browsers' URL rules: scheme and host in lower case, port 443 or an
// empty port dropped, tabs and newlines removed, backslashes read as slashes, and dot segments
// resolved even when written as %2e. With several `@`, the last one ends the user part and the
// earlier ones are encoded.
TEST(UrlParsing, NormalisesLikeBrowsers) {
  const UrlCase cases[] = {
      {"https://Updates.Example.COM/a/b", "https://updates.example.com/a/b"},
      {"https://updates.example.com:443/x", "https://updates.example.com/x"},
      {"https://updates.example.com:8443/x", "https://updates.example.com:8443/x"},
      {"https://updates.example.com:/x", "https://updates.example.com/x"},
      {"  https://updates.example.com/x\n", "https://updates.example.com/x"},
      {"https://upd\tates.example.com/x", "https://updates.example.com/x"},
      {"HTTPS:\\\\updates.example.com\\a\\b", "https://updates.example.com/a/b"},
      {"https://updates.example.com", "https://updates.example.com/"},
      {"https://updates.example.com/a/./b/../c", "https://updates.example.com/a/c"},
      {"https://updates.example.com/a/%2e%2E/c", "https://updates.example.com/c"},
      {"https://updates.example.com/a/..", "https://updates.example.com/"},
      {"https://updates.example.com/a b\"c", "https://updates.example.com/a%20b%22c"},
      {"https://updates.example.com/\xc3\xa9", "https://updates.example.com/%C3%A9"},
      {"https://updates.example.com/x?", "https://updates.example.com/x?"},
      {"https://updates.example.com/x#", "https://updates.example.com/x#"},
      {"https://updates.example.com/x?a b#c d", "https://updates.example.com/x?a%20b#c%20d"},
      {"https://user:pw@updates.example.com/x", "https://user:pw@updates.example.com/x"},
      {"https://a@b@updates.example.com/x", "https://a%40b@updates.example.com/x"},
      {"https://updates%2Eexample.com/x", "https://updates.example.com/x"},
      {"https://0x7f.1/x", "https://127.0.0.1/x"},
      {"https://2130706433/x", "https://127.0.0.1/x"},
      {"https://[::1]:444/x", "https://[::1]:444/x"},
      {"https://updates.example.com:65536/x", nullptr},
      {"https://updates.example.com:44a/x", nullptr},
      {"https:///x", "https://x/"},
      {"https://", nullptr},
      {"https://?x", nullptr},
      {"https://user@/x", nullptr},
      {"https://bad host/x", nullptr},
      {"https://b\xc3\xbc\x63her.example/x", nullptr},
      {"https://256.256.256.256/x", nullptr},
      {"file:///etc/passwd", nullptr},
      {"no scheme", nullptr},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    // A null `href` marks a row that must fail, so it is tested before any comparison. The message
    // prints what the parser made of the input if it wrongly succeeded.
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.input << " -> " << (url ? url->href() : "");
    } else {
      // ASSERT ends the whole table here, because the next line dereferences the result. The
      // EXPECT checks let the later rows run.
      ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

TEST(UrlParsing, ReportsParts) {
  // The host counts as an IP address although it is written as 0x7f.1, so the test is made on the
  // converted form. Port 443 is the default for https and is reported as absent, just as if it had
  // not been written.
  auto url = parse_url("https://0x7f.1:443/p?#");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->host_is_ip);
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(url->query, "");
  EXPECT_EQ(url->fragment, "");
}

// The host is an argument of `trusted_artifact`, so this suite does not depend on the host name
// that the fixtures serve.
constexpr const char* kHost = "www.zeptu.com";

struct TrustCase {
  const char* url;
  // The version the caller expects. It is not taken from the URL: the folder in the path has to
  // match it.
  const char* version;
  bool trusted;
};

// The rule is applied to the parsed URL and not to the raw text. Hence an upper-case host, an
// explicit 443 and `made-up/../0.1.47` are accepted, while `0.1.47/../0.1.48` resolves to the
// folder 0.1.48 and is refused for 0.1.47.
TEST(TrustedArtifact, AcceptsOnlyTheReleaseFolderOnTheSite) {
  // After the version folder exactly one file name may follow. Encoded separators (%2F, %5c) are
  // refused too, since the parser leaves them inside the name where a server may decode them. The
  // suffix is compared with case, unlike the host, and a name that is only the suffix is enough. A
  // bare `?` or `#` is refused even with nothing after it.
  const TrustCase cases[] = {
      {"https://www.zeptu.com/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz", "0.1.47", true},
      {"https://www.zeptu.com:443/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz", "0.1.47", true},
      {"https://WWW.ZEPTU.COM/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz", "0.1.47", true},
      {"https://www.zeptu.com/downloads/connect/mac/made-up/../0.1.47/Zeptu.app.tar.gz", "0.1.47", true},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.47/.app.tar.gz", "0.1.47", true},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.47/Zeptu.APP.TAR.GZ", "0.1.47", false},
      {"http://www.zeptu.com/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz", "0.1.47", false},
      {"https://zeptu.com/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz", "0.1.47", false},
      {"https://cdn.www.zeptu.com/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz", "0.1.47", false},
      {"https://www.zeptu.com.evil.test/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz", "0.1.47", false},
      {"https://127.0.0.1/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz", "0.1.47", false},
      {"https://www.zeptu.com:8443/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz", "0.1.47", false},
      {"https://me@www.zeptu.com/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz", "0.1.47", false},
      {"https://:pw@www.zeptu.com/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz", "0.1.47", false},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz?", "0.1.47", false},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz?x=1", "0.1.47", false},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.47/Zeptu.app.tar.gz#", "0.1.47", false},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.48/Zeptu.app.tar.gz", "0.1.47", false},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.47/sub/Zeptu.app.tar.gz", "0.1.47", false},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.47\\sub\\Zeptu.app.tar.gz", "0.1.47", false},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.47/..%2FZeptu.app.tar.gz", "0.1.47", false},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.47/x%5cZeptu.app.tar.gz", "0.1.47", false},
      {"https://www.zeptu.com/downloads/connect/win/0.1.47/Zeptu.app.tar.gz", "0.1.47", false},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.47/Zeptu.dmg", "0.1.47", false},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.4/../0.1.47/Zeptu.app.tar.gz", "0.1.47", true},
      {"https://www.zeptu.com/downloads/connect/mac/0.1.47/../0.1.48/Zeptu.app.tar.gz", "0.1.47", false},
  };
  constexpr std::array<std::string_view, 1> archive{".app.tar.gz"};
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    // Every row must parse, so a `false` below is the verdict of the trust rule and never a parse
    // failure.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(app_update::trusted_artifact(*url, c.version, "mac", archive, kHost), c.trusted) << c.url;
  }
}

TEST(TrustedArtifact, SuffixListDecides) {
  auto dmg = parse_url("https://www.zeptu.com/downloads/connect/mac/0.1.47/.dmg");
  ASSERT_TRUE(dmg);
  constexpr std::array<std::string_view, 1> disk_image{".dmg"};
  // The same URL is accepted with `.dmg` in the list and refused with an empty list, so no suffix
  // is built into the rule.
  EXPECT_TRUE(app_update::trusted_artifact(*dmg, "0.1.47", "mac", disk_image, kHost));
  EXPECT_FALSE(app_update::trusted_artifact(*dmg, "0.1.47", "mac", {}, kHost));
  EXPECT_FALSE(app_update::trusted_artifact(*dmg, "0.1.47", "mac", disk_image, ""));
}

TEST(Versions, FollowSemanticVersionPrecedence) {
  // Numbers compare by value (9 < 46, beta.2 < beta.11), a pre-release comes before its release, a
  // longer pre-release follows its own prefix (alpha < alpha.1), and a numeric part comes before a
  // word (alpha.1 < alpha.beta).
  const char* ascending[] = {
      "0.1.9",         "0.1.46",         "0.1.47-alpha", "0.1.47-alpha.1", "0.1.47-alpha.beta",
      "0.1.47-beta.2", "0.1.47-beta.11", "0.1.47-rc.1",  "0.1.47",         "0.2.0",
      "1.0.0"};
  // Compares neighbours only: 11 versions give 10 pairs. Insert a new version at its place in the
  // order, or two pairs will fail.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = app_update::parse_version(ascending[i]), b = app_update::parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_EQ(app_update::compare(*a, *b), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata after `+` parses but has no weight in the order.
  auto with_build = app_update::parse_version("0.1.47+build.5");
  ASSERT_TRUE(with_build);
  EXPECT_EQ(app_update::compare(*with_build, *app_update::parse_version("0.1.47")),
            std::strong_ordering::equal);
  // Among the refused forms are leading zeros, both in the core (01.1.47) and in a numeric
  // pre-release part (-01), a dash with nothing after it, and a leading `v`.
  for (const char* bad : {"0.1", "0.1.47.1", "01.1.47", "0.1.x", "0.1.47-", "0.1.47-01", "", "v0.1.47"})
    EXPECT_FALSE(app_update::parse_version(bad).has_value()) << bad;
}

}  // namespace
