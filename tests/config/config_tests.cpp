/*
 * Checks the application's configuration and its front-end files against values written out here.
 * The context tests build a context from the fixture asset table each time and compare its
 * identity, content policy, window, updater and icon. The allow-list tests look at the set of
 * grants and then at the decisions drawn from it. The asset tests walk the fixture folder on disk,
 * compare it with the table and work out the expected script and style hashes on their own with
 * OpenSSL.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <set>

#include "config/app_context.hpp"
#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace app_config {
// These declarations are written by hand and must stay in step with the definitions they link to.
AssetTable fixture_assets();
AssetTable fallback_assets();
}  // namespace app_config

namespace {

// The folder must be the one that the fixture table was made from, since a test below compares the
// two file by file.
const std::string kFixture = std::string(ZEPTU_TEST_FIXTURES) + "/dist";

// Builds a hash source as a content policy writes it: SHA-256 of the bytes, then base64, then the
// prefix and single quotes. The 32 digest bytes become 44 characters and EVP_EncodeBlock adds a
// NUL, so the buffer of 64 is large enough and can be read as a C string.
std::string csp_hash_of(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(ApplicationContext, IdentityPackageAndBuildSettings) {
  const auto ctx = app_config::build_application_context(app_config::fixture_assets());
  EXPECT_EQ(ctx.product_name, "Zeptu Connect");
  // The version is held as text and as numbers, and again in the package, so a new release has to
  // change all of these expectations together.
  EXPECT_EQ(ctx.version_text, "0.1.46");
  EXPECT_EQ(ctx.version, (app_config::SemVer{0, 1, 46}));
  EXPECT_EQ(ctx.identifier, zeptu::build::app_identifier);
  EXPECT_EQ(ctx.package.name, "Zeptu Connect");
  EXPECT_EQ(ctx.package.version, (app_config::SemVer{0, 1, 46}));
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.package.description, "Zeptu desktop agent connection and history migration");
  EXPECT_EQ(ctx.package.package_name, "zeptu-desktop");
  EXPECT_EQ(ctx.build.front_end_dist, "../dist");
  EXPECT_EQ(ctx.build.dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(ctx.bundle_icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_FALSE(ctx.asset_protocol_enabled);
}

TEST(ApplicationContext, PolicyIsExactText) {
  const auto ctx = app_config::build_application_context(app_config::fixture_assets());
  // The two literals join into one line, so the space at the end of the first belongs to the
  // policy.
  EXPECT_EQ(ctx.csp,
            "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; connect-src ipc: http://ipc.localhost");
  EXPECT_EQ(ctx.csp.size(), 143u);
  // With no script-src, a browser applies default-src to scripts, here 'self'. The hashes of
  // scripts aren't in this text; the asset table keeps them.
  EXPECT_EQ(ctx.csp.find("script-src"), std::string::npos);
}

TEST(ApplicationContext, OneHiddenFixedSizeWindowMain) {
  const auto ctx = app_config::build_application_context(app_config::fixture_assets());
  ASSERT_EQ(ctx.windows.size(), 1u);
  const app_config::WindowConfig* w = ctx.window("main");
  // An unknown label gives a null pointer, so this is asserted before the fields are read. Labels
  // are compared with case, which is why Main finds nothing.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ctx.window("Main"), nullptr);
  EXPECT_EQ(w->page, "index.html");
  EXPECT_EQ(w->title, "Zeptu");
  EXPECT_EQ(w->width, 980);
  EXPECT_EQ(w->height, 701);
  EXPECT_FALSE(w->resizable);
  EXPECT_FALSE(w->maximizable);
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->minimizable);
  EXPECT_TRUE(w->closable);
  EXPECT_TRUE(w->decorations);
  EXPECT_TRUE(w->file_drop);
  EXPECT_EQ(w->theme, "light");
  EXPECT_EQ(w->title_bar_style, app_config::TitleBarStyle::Overlay);
  EXPECT_TRUE(w->hidden_title);
}

TEST(ApplicationContext, UpdaterFeedAndKey) {
  const auto ctx = app_config::build_application_context(app_config::fixture_assets());
  ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
  // The address is put together from the build's site origin, so a changed origin moves the feed
  // with it. The scheme is checked separately below because this comparison would accept any
  // origin.
  EXPECT_EQ(ctx.updater.endpoints[0], std::string(zeptu::build::site_origin) + "/downloads/connect/mac/latest.json");
  EXPECT_TRUE(ctx.updater.endpoints[0].starts_with("https://"));
  EXPECT_EQ(ctx.updater.pubkey, zeptu::build::update_pubkey);
  EXPECT_TRUE(ctx.updater.require_signed_version);
}

TEST(ApplicationContext, DefaultIconIsRawRgba512) {
  const auto ctx = app_config::build_application_context(app_config::fixture_assets());
  EXPECT_EQ(ctx.default_icon.width, 512);
  EXPECT_EQ(ctx.default_icon.height, 512);
  // 512 by 512 pixels of four bytes each make 1,048,576 bytes. The assertion also guards the
  // indexing below.
  ASSERT_EQ(ctx.default_icon.rgba.size(), 1'048'576u);
  // The corner of the icon is transparent, its centre opaque.
  EXPECT_EQ(ctx.default_icon.rgba[3], 0);
  // Row 256, column 256 is pixel 131,328, which starts at byte 525,312. Alpha is the fourth byte
  // of a pixel, hence the 3 added here and for the first pixel above.
  const std::size_t centre = (256 * 512 + 256) * 4;
  EXPECT_EQ(ctx.default_icon.rgba[centre + 3], 255);
}

TEST(AllowList, NinetyThreeGrantsForMainAndLocalPagesOnly) {
  const auto list = app_config::build_allow_list();
  EXPECT_EQ(list.grants().size(), 93u);
  std::map<std::string, int> groups;
  for (const auto& [name, grant] : list.grants()) {
    // The group is the part before the colon, so window:start_dragging counts under window.
    groups[name.substr(0, name.find(':'))]++;
    EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << name;
    EXPECT_TRUE(grant.local_only) << name;
  }
  // The group counts add up to 93. A grant moved from one group to another would keep the total
  // but fail here.
  EXPECT_EQ(groups, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
                                                {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 29}}));
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  // The first refusals each change one thing in an allowed request: the page isn't local, the
  // window is another, or its label only begins with main. The updater commands and
  // gateway_request have no grant, so they are refused even for the main window and a local page.
  // Command names are compared with case.
  for (const Case& c : std::initializer_list<Case>{
           {"window:start_dragging", "main", true, true},
           {"window:start_dragging", "main", false, false},
           {"window:start_dragging", "other", true, false},
           {"window:start_dragging", "main2", true, false},
           {"app:version", "main", true, true},
           {"updater:check", "main", true, false},
           {"updater:download_and_install", "main", true, false},
           {"gateway_request", "main", true, false},
           {"Window:start_dragging", "main", true, false},
       }) {
    EXPECT_EQ(list.allows(c.command, c.window, c.local), c.allowed) << c.command << " " << c.window << " " << c.local;
  }
}

TEST(AllowList, GlobMatchesLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star stands for any run of characters, also an empty one, and a question mark for the a in
  // main. Without wildcards the whole text must match, so both a shorter and a longer label fail.
  for (const Case& c : std::initializer_list<Case>{{"main", "main", true},
                                                   {"main", "mai", false},
                                                   {"main", "mainx", false},
                                                   {"ma*", "main", true},
                                                   {"*", "", true},
                                                   {"m?in", "main", true},
                                                   {"*n", "main", true},
                                                   {"*x*", "main", false}}) {
    EXPECT_EQ(app_config::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  }
}

TEST(SemVer, ParsesOnlyPlainVersions) {
  EXPECT_EQ(app_config::parse_semver("0.1.46"), (app_config::SemVer{0, 1, 46}));
  EXPECT_EQ(app_config::parse_semver("10.20.30"), (app_config::SemVer{10, 20, 30}));
  // A zero alone is a valid part, but 01 has a leading zero and is refused. Suffixes and spaces
  // aren't stripped, and 1..2 has three parts of which one is empty.
  for (const char* bad : {"", "0.1", "0.1.46.1", "0.01.4", "a.b.c", "0.1.46-beta", " 0.1.46", "1..2"}) {
    EXPECT_FALSE(app_config::parse_semver(bad)) << bad;
  }
}

TEST(AssetTable, EveryFixtureFileIsFoundWithItsBytes) {
  const auto table = app_config::fixture_assets();
  std::set<std::string> expected;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kFixture)) {
    if (!e.is_regular_file()) continue;
    // Table paths start with a slash and use forward slashes, so the file assets/empty.txt is
    // looked up as /assets/empty.txt.
    const std::string path = "/" + std::filesystem::relative(e.path(), kFixture).generic_string();
    expected.insert(path);
    const auto bytes = table.get(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(*bytes, testing_support::read_file(e.path())) << path;
  }
  // Each file on disk was found above, so equal counts mean that the table has no entries beyond
  // them.
  EXPECT_EQ(table.entries().size(), expected.size());
  EXPECT_TRUE(table.get("/assets/empty.txt"));
  // An empty file is found and has no bytes, which differs from a path that isn't in the table.
  EXPECT_EQ(table.get("/assets/empty.txt")->size(), 0u);
}

TEST(AssetTable, PathsNotInTheFolderFindNothing) {
  const auto table = app_config::fixture_assets();
  // The lookup takes the path as exact text: it doesn't resolve dots or double slashes, fold case,
  // drop a query or turn / into the index page. A caller that wants any of this has to do it
  // first.
  for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/assets/agents/workbudy.png",
                           "/assets/../index.html", "//index.html", "/assets", "/assets/index-F1xture.js?x=1"}) {
    EXPECT_EQ(table.find(path), nullptr) << path;
    EXPECT_FALSE(table.get(path)) << path;
  }
}

TEST(AssetTable, ScriptHashIsOfTheServedBytes) {
  const auto table = app_config::fixture_assets();
  ASSERT_EQ(table.global_hashes().size(), 1u);
  const auto& hash = table.global_hashes()[0];
  EXPECT_EQ(hash.kind, app_config::CspHashKind::Script);
  // The eight characters of the opening quote and prefix, 44 of base64 and the closing quote make
  // 53.
  EXPECT_EQ(hash.value.size(), 53u);
  // A browser hashes the script it receives, so the hash must be of the unpacked bytes; one of the
  // compressed form would never match.
  EXPECT_EQ(hash.value, csp_hash_of(*table.get("/assets/index-F1xture.js")));
  const auto* entry = table.find("/assets/index-F1xture.js");
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->stored, entry->size);  // stored compressed
}

TEST(AssetTable, PageHashesListInlineContentOnly) {
  const auto table = app_config::fixture_assets();
  // This page is in the table of pages but has no inline content, so its list is empty.
  EXPECT_TRUE(table.page_hashes("/index.html").empty());
  EXPECT_EQ(table.pages().size(), 2u);
  const auto inline_hashes = table.page_hashes("/inline.html");
  // The count is checked before the hashes go into a set, because the set would hide a duplicate.
  // The set in turn makes the order of the hashes irrelevant.
  ASSERT_EQ(inline_hashes.size(), 2u);
  std::set<std::pair<app_config::CspHashKind, std::string>> got;
  for (const auto& h : inline_hashes) got.insert({h.kind, std::string(h.value)});
  // The hashes cover the text between the tags and not the tags themselves.
  EXPECT_EQ(got, (std::set<std::pair<app_config::CspHashKind, std::string>>{
                     {app_config::CspHashKind::Script, csp_hash_of("window.x=1;")},
                     {app_config::CspHashKind::Style, csp_hash_of("body{color:red}")}}));
}

TEST(AssetTable, MissingFrontEndGivesTheFallbackPage) {
  const auto table = app_config::fallback_assets();
  ASSERT_EQ(table.entries().size(), 1u);
  // The fallback page has the same path that the main window opens, so the window finds a page
  // without a built front end too.
  const auto page = table.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<div id=\"root\">"), std::string::npos);
  EXPECT_TRUE(table.global_hashes().empty());
}

TEST(AssetTable, CorruptStreamIsAnErrorNotACrash) {
  // The second argument is the expected size. Bad data and an empty stream both come back as a
  // failed result.
  EXPECT_FALSE(app_config::brotli_decompress("not a brotli stream at all", 10));
  EXPECT_FALSE(app_config::brotli_decompress("", 5));
}

TEST(ContentType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension is looked for in the last component only, so the dot in /assets.d/file doesn't
  // count, and a name that ends in a dot has none. Case is ignored, as a.PNG shows. Without a
  // known extension the general binary type is given.
  for (const Case& c : std::initializer_list<Case>{{"/index.html", "text/html"},
                                                   {"/assets/index-CxwC3u4Y.js", "text/javascript"},
                                                   {"/assets/index-B7tUUrw1.css", "text/css"},
                                                   {"/assets/font.woff2", "font/woff2"},
                                                   {"/assets/a.PNG", "image/png"},
                                                   {"/assets/a.jpg", "image/jpeg"},
                                                   {"/assets/a.gif", "image/gif"},
                                                   {"/assets/a.webp", "image/webp"},
                                                   {"/assets/agents/claude.svg", "image/svg+xml"},
                                                   {"/assets/agents/sources.md", "text/markdown"},
                                                   {"/assets/no-extension", "application/octet-stream"},
                                                   {"/assets.d/file", "application/octet-stream"},
                                                   {"/assets/trailing.", "application/octet-stream"}}) {
    EXPECT_EQ(app_config::content_type(c.path), c.type) << c.path;
  }
}

}  // namespace
