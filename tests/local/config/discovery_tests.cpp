/*
 * Checks the lookups that find and judge a client: its id, its configuration home, its command
 * line tool or application bundle, and its JSON files. The tests build fake tools, links and
 * bundles in temporary folders. find_cli and find_desktop get their folders as arguments, while
 * lookups such as path_command and installed_desktop take them from the platform paths, so
 * ScopedPaths has to be in place before those are called. The last test goes through the
 * dispatcher's guard to show that the same lookups decide there.
 */
#include "local/config/discovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "local/dispatch.hpp"
#include "local/wiring/wiring.hpp"
#include "support/fake_clients.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using testing_support::fixture_paths;
using testing_support::ScopedPaths;
using testing_support::TempDir;
using testing_support::write_bundle;
using testing_support::write_tool;

std::string text(const fs::path& p) { return p.string(); }

TEST(ClientIds, OnlyTheFiveConfigurationClients) {
  for (const char* id : {"codex-cli", "codex-desktop", "claude-cli", "claude-desktop", "kimi-code"}) {
    EXPECT_TRUE(config::supported(id)) << id;
  }
  // Ids are matched exactly, without trimming or case folding, and a shared beginning such as
  // "codex" is not enough.
  for (const char* id : {"workbuddy", "deepseek-harness", "Codex-cli", "codex", "", "codex-cli "}) {
    EXPECT_FALSE(config::supported(id)) << id;
  }
}

TEST(ConfigHome, ClaudeDesktopMovesToItsThirdPartySibling) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "Claude");
  // On a volume that ignores case this names the folder made above. The rows still differ, because
  // the rule looks at the spelling that was passed in.
  fs::create_directories(tmp.path() / "claude");
  // Resolved first, because the expected paths are compared whole and the temporary folder may
  // itself lie behind a link.
  const auto root = fs::canonical(tmp.path());
  struct Case {
    const char* agent;
    const char* home;
    fs::path expected;
  };
  // The move needs both the desktop client and a folder spelled "Claude"; each of the other rows
  // lacks at least one of them and keeps its home.
  const Case cases[] = {
      {"claude-desktop", "Claude", root / "Claude-3p"},
      {"claude-cli", "Claude", root / "Claude"},
      {"claude-desktop", "claude", root / "claude"},
      {"codex-cli", "Claude", root / "Claude"},
  };
  for (const auto& c : cases) {
    auto home = config::config_home(c.agent, Json{{"home", text(root / c.home)}});
    ASSERT_TRUE(home) << c.agent << " " << c.home << ": " << home.error();
    EXPECT_EQ(*home, c.expected) << c.agent << " " << c.home;
  }
}

TEST(ConfigHome, ErrorsOfTheHomeRulePassThrough) {
  TempDir tmp;
  const auto root = fs::canonical(tmp.path());
  fs::create_directories(root / "Claude");
  fs::create_directories(root / "elsewhere");
  // The given home is a real folder and only the sibling is a link, so the refusal shows that the
  // home rule is applied to the place moved to.
  fs::create_directory_symlink(root / "elsewhere", root / "Claude-3p");
  auto sibling = config::config_home("claude-desktop", Json{{"home", text(root / "Claude")}});
  ASSERT_FALSE(sibling);
  EXPECT_TRUE(sibling.error().starts_with("unsafe_path: ")) << sibling.error();
  auto missing = config::config_home("codex-cli", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid_input: home is required");
}

TEST(FindCli, SkipsWhatIsNotAnExecutableInAnAbsoluteFolder) {
  TempDir tmp;
  const auto root = tmp.path();
  // One folder for each kind of entry named codex. The good folder comes last in the rows, so
  // finding its tool proves that the search went on past the unusable entry.
  const auto plain = root / "plain", folder = root / "folder", link = root / "link", dangling = root / "dangling";
  const auto good = root / "good";
  tmp.write("plain/codex", "#!/bin/sh\n");  // no execute bit
  fs::create_directories(folder / "codex");
  write_tool(good, "codex", "exit 0");
  write_tool(root / "target", "real-codex", "exit 0");
  fs::create_directories(link);
  fs::create_symlink(root / "target" / "real-codex", link / "codex");
  fs::create_directories(dangling);
  fs::create_symlink(root / "nowhere", dangling / "codex");
  // A tool under the working directory must not be found through a relative or empty entry.
  write_tool(root / "rel", "codex", "exit 0");
  // An empty folder joined with "codex" is just "codex", which would resolve to this tool once the
  // working directory is the root.
  write_tool(root, "codex", "exit 0");
  const auto previous = fs::current_path();
  // The working directory belongs to the whole process. The checks after this are EXPECTs, which
  // do not return early, so a failing row still reaches the line that restores it.
  ASSERT_EQ(::chdir(root.c_str()), 0);

  struct Case {
    const char* name;
    std::vector<fs::path> dirs;
    std::optional<fs::path> expected;
  };
  // For a link the answer is the link's own path, not the path of its target.
  const Case cases[] = {
      {"passes over a file without execute bits", {plain, good}, good / "codex"},
      {"passes over a directory of that name", {folder, good}, good / "codex"},
      {"follows a link to an executable", {link, good}, link / "codex"},
      {"passes over a dangling link", {dangling, good}, good / "codex"},
      {"skips a relative entry", {"rel", good}, good / "codex"},
      {"skips an empty entry", {"", good}, good / "codex"},
      {"nothing found", {plain, folder, dangling, "rel", ""}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::find_cli(c.dirs, "codex"), c.expected) << c.name;
  // On a volume that ignores case good/CODEX opens good/codex, so a mere test for existence would
  // not pass here.
  EXPECT_EQ(config::find_cli({good}, "CODEX"), std::nullopt) << "no case folding";
  fs::current_path(previous);
}

TEST(FindCli, WithoutPathOnlyTheHomeAndFixedFoldersAreSearched) {
  TempDir tmp;
  const auto home = fs::canonical(tmp.path());
  // The fixed folders include real ones of the system such as /bin, so the tool needs a name that
  // is not expected there.
  write_tool(home / ".bun" / "bin", "zeptu-probe-tool", "exit 0");
  write_tool(home / "onpath", "zeptu-probe-tool", "exit 0");
  {
    // Without a PATH the copy in "onpath" is out of reach, and the one below the home is found.
    ScopedPaths paths(platform::Paths::for_home(home, std::nullopt));
    EXPECT_EQ(config::path_command("zeptu-probe-tool"), home / ".bun" / "bin" / "zeptu-probe-tool");
    auto dirs = config::cli_search_dirs();
    // Count and ends are pinned, since the order decides which copy of a tool wins. ASSERT stops
    // before front() and back() are called on an empty list.
    ASSERT_EQ(dirs.size(), 9u);
    EXPECT_EQ(dirs.front(), home / ".local/bin");
    EXPECT_EQ(dirs.back(), fs::path("/bin"));
  }
  // Both copies exist now, and the PATH folder wins over the one below the home.
  ScopedPaths paths(platform::Paths::for_home(home, text(home / "onpath")));
  EXPECT_EQ(config::path_command("zeptu-probe-tool"), home / "onpath" / "zeptu-probe-tool");
}

TEST(CliCommand, PathStartsWithTheToolsFolder) {
  TempDir tmp;
  const auto bin = tmp.path() / "bin";
  auto tool = write_tool(bin, "claude", "exit 0");
  ScopedPaths paths(fixture_paths({"/a", "", "/b"}));
  auto request = config::cli_command(tool);
  EXPECT_EQ(request.program, tool);
  EXPECT_TRUE(request.args.empty());
  // The tool's folder is put in front and the empty entry is kept as it is, which gives the double
  // colon.
  EXPECT_EQ(request.set_env.at("PATH"), text(bin) + ":/a::/b");

  // A colon separates PATH entries and cannot be escaped, so "/odd:dir" would be read as two
  // folders. No PATH is set in that case.
  ScopedPaths colon(fixture_paths({"/a", "/odd:dir"}));
  EXPECT_FALSE(config::cli_command(tool).set_env.contains("PATH")) << "an entry with a colon keeps the inherited PATH";
  EXPECT_FALSE(config::cli_command("/x:y/claude").set_env.contains("PATH"));
}

TEST(RequireCli, OnlyAToolThatCannotStartOrFailsIsRefused) {
  TempDir tmp;
  ScopedPaths paths(fixture_paths({}));
  auto missing = config::require_cli(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "agent_not_found: Install the CLI before connecting");
  struct Case {
    const char* name;
    const char* body;
    bool ok;
  };
  // Only starting and the way of ending count, not what is printed: "hello" and no output at all
  // both pass, while a proper version line with exit code 1 is refused. The killed row ends by a
  // signal instead of an exit code.
  const Case cases[] = {
      {"ok", "echo 'codex-cli 0.46.0'", true},
      {"failing", "echo 'codex-cli 0.46.0'; exit 1", false},
      {"killed", "kill -9 $$", false},
      {"unrecognised", "echo hello", true},
      {"silent", "exit 0", true},
  };
  for (const auto& c : cases) {
    // The row's name is also the file name, so each row runs its own tool.
    auto result = config::require_cli(write_tool(tmp.path(), c.name, c.body));
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!c.ok && !result) {
      EXPECT_EQ(result.error(), "cli_unavailable: CLI failed to start or returned an error");
    }
  }
  // The literal is split because a hex escape takes as many hex digits as follow, and the E would
  // be read as part of it. With its execute bit set the file looks like a tool, but the system
  // cannot run it.
  tmp.write("not-a-script", "\x7f" "ELF garbage");
  ::chmod((tmp.path() / "not-a-script").c_str(), 0755);
  EXPECT_FALSE(config::require_cli(tmp.path() / "not-a-script")) << "cannot start";
}

TEST(BundleValue, TrimsAndAnswersNoneForAnythingUnusable) {
  TempDir tmp;
  ScopedPaths paths(fixture_paths({}));
  // The identifier is wrapped in spaces, a line end and two byte order marks, and all of them must
  // be trimmed. The blank value has nothing left after trimming and so answers none.
  auto bundle = write_bundle(tmp.path(), "App.app",
                             {{"CFBundleIdentifier", " \xEF\xBB\xBF\xEF\xBB\xBF com.openai.codex\n"}, {"Blank", " \t "}});
  EXPECT_EQ(config::bundle_value(bundle, "CFBundleIdentifier"), "com.openai.codex");
  EXPECT_EQ(config::bundle_value(bundle, "Blank"), std::nullopt);
  EXPECT_EQ(config::bundle_value(bundle, "Missing"), std::nullopt);
  EXPECT_EQ(config::bundle_value(tmp.path() / "None.app", "CFBundleIdentifier"), std::nullopt);
  // A folder in place of Info.plist exists but holds no readable text, and it answers none like a
  // missing bundle.
  fs::create_directories(tmp.path() / "Dir.app" / "Contents" / "Info.plist");
  EXPECT_EQ(config::bundle_value(tmp.path() / "Dir.app", "CFBundleIdentifier"), std::nullopt);
}

TEST(BundleValue, UsesTheSystemToolWhenOneIsConfigured) {
  TempDir tmp;
  // The value in the file differs from what the fake tool prints, so the result shows which of the
  // two was used.
  auto bundle = write_bundle(tmp.path(), "App.app", {{"CFBundleIdentifier", "from-file"}});
  auto paths_value = fixture_paths({});
  // The fake tool echoes its arguments, and fails for the key "Missing" as the real one does.
  paths_value.bundle_reader = write_tool(tmp.path() / "bin", "plutil",
                                         "[ \"$2\" = Missing ] && exit 1\nprintf '%s|' \"$@\"; echo");
  ScopedPaths paths(paths_value);
  // The expected text is the tool's argument list with a bar after each item, which pins the order
  // of the arguments. The key is second, where the fake tool looks for "Missing". The line end
  // printed by echo is trimmed.
  EXPECT_EQ(config::bundle_value(bundle, "CFBundleIdentifier"),
            "-extract|CFBundleIdentifier|raw|-o|-|" + text(bundle / "Contents" / "Info.plist") + "|");
  EXPECT_EQ(config::bundle_value(bundle, "Missing"), std::nullopt);
}

TEST(FindDesktop, TakesTheFirstBundleThatProvesToBeTheClient) {
  TempDir tmp;
  const auto system = tmp.path() / "Applications", user = tmp.path() / "home" / "Applications";
  const std::map<std::string, std::string> codex = {{"CFBundleIdentifier", "com.openai.codex"},
                                                    {"CFBundleExecutable", "Codex"}};
  // At first the preferred name, Codex.app, exists only in the later folder, and the earlier
  // folder still wins. Once both names are in the first folder, the order of names decides.
  write_bundle(system, "ChatGPT.app", codex);
  write_bundle(user, "Codex.app", codex);
  ScopedPaths paths(fixture_paths({}, {system, user}));
  EXPECT_EQ(config::installed_desktop("codex-desktop"), system / "ChatGPT.app") << "folders before names";
  write_bundle(system, "Codex.app", codex);
  EXPECT_EQ(config::installed_desktop("codex-desktop"), system / "Codex.app") << "Codex.app before ChatGPT.app";
  EXPECT_EQ(config::installed_desktop("codex-cli"), std::nullopt);
  EXPECT_EQ(config::installed_desktop("unknown"), std::nullopt);

  struct Case {
    const char* name;
    std::map<std::string, std::string> strings;
    // Whether the fixture bundle also gets an executable file.
    bool make_executable;
  };
  // The bundle's name is right in each row, so the refusal comes from its contents. ".." would
  // lead from Contents/MacOS to a folder that exists, so existence alone must not be enough.
  const Case refused[] = {
      {"another bundle identifier", {{"CFBundleIdentifier", "com.example.other"}, {"CFBundleExecutable", "Claude"}}, true},
      {"no executable key", {{"CFBundleIdentifier", "com.anthropic.claudefordesktop"}}, true},
      {"executable with a slash", {{"CFBundleIdentifier", "com.anthropic.claudefordesktop"}, {"CFBundleExecutable", "a/Claude"}}, true},
      {"executable of two dots", {{"CFBundleIdentifier", "com.anthropic.claudefordesktop"}, {"CFBundleExecutable", ".."}}, false},
      {"executable missing", {{"CFBundleIdentifier", "com.anthropic.claudefordesktop"}, {"CFBundleExecutable", "Claude"}}, false},
  };
  for (const auto& c : refused) {
    TempDir apps;
    write_bundle(apps.path(), "Claude.app", c.strings, c.make_executable);
    EXPECT_EQ(config::find_desktop({apps.path()}, "com.anthropic.claudefordesktop", {"Claude.app"}), std::nullopt) << c.name;
  }
  TempDir apps;
  auto claude = write_bundle(apps.path(), "Claude.app",
                             {{"CFBundleIdentifier", "com.anthropic.claudefordesktop"}, {"CFBundleExecutable", "Claude"}});
  ::chmod((claude / "Contents/MacOS/Claude").c_str(), 0644);
  // The same bundle is asked for twice and only its permission bits change in between, from 0644
  // to 0700, so the execute bit alone turns none into a match.
  EXPECT_EQ(config::find_desktop({apps.path()}, "com.anthropic.claudefordesktop", {"Claude.app"}), std::nullopt)
      << "no execute bit";
  ::chmod((claude / "Contents/MacOS/Claude").c_str(), 0700);
  EXPECT_EQ(config::find_desktop({apps.path()}, "com.anthropic.claudefordesktop", {"Claude.app"}), claude);
}

TEST(ReadJsonConfig, MalformedIsAbsentButUnreadableFails) {
  TempDir tmp;
  auto good = config::read_json_config(tmp.write("good.json", R"({"a": 1})"));
  // There are three outcomes: an error, a success without a value, and a success with one. Both
  // layers are checked before the double dereference.
  ASSERT_TRUE(good && *good);
  EXPECT_EQ(**good, (Json{{"a", 1}}));
  // Valid JSON followed by other text counts as malformed as well.
  for (const char* bytes : {"{", "", "not json", "{\"a\": 1} trailing"}) {
    auto bad = config::read_json_config(tmp.write("bad.json", bytes));
    ASSERT_TRUE(bad) << bytes;
    EXPECT_FALSE(*bad) << bytes;
  }
  // A missing file gives the same answer as a malformed one, so a caller cannot tell them apart by
  // this result.
  auto missing = config::read_json_config(tmp.path() / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto big = config::read_json_config(tmp.write("big.json", std::string(5 * 1024 * 1024, ' ')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "invalid_config: Config exceeds 4 MiB limit");
  fs::create_directories(tmp.path() / "dir.json");
  EXPECT_FALSE(config::read_json_config(tmp.path() / "dir.json"));
}

TEST(ChatgptLogin, NeedsATokenAndAChatgptOrAbsentMode) {
  struct Case {
    const char* json;
    bool expected;
  };
  const Case cases[] = {
      {R"({"tokens": {"access_token": "abc"}})", true},
      {R"({"auth_mode": "chatgpt", "tokens": {"access_token": "abc"}})", true},
      {R"({"auth_mode": "apikey", "tokens": {"access_token": "abc"}})", false},
      {R"({"auth_mode": null, "tokens": {"access_token": "abc"}})", false},
      {R"({"tokens": {"access_token": " \t\u3000"}})", false},
      {R"({"tokens": {"access_token": 7}})", false},
      {R"({"tokens": null})", false},
      {R"({"access_token": "abc"})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config::has_chatgpt_login(Json::parse(c.json)), c.expected) << c.json;
}

// The dispatcher's installed-client guard reaches these lookups through the wiring.
TEST(InstalledGuard, ReachesTheLookupsThroughTheDispatcher) {
  TempDir tmp;
  // Must come before require_installed, which reaches the lookups through what is set up here.
  local::wire_services();
  const auto bin = tmp.path() / "bin", apps = tmp.path() / "Applications";
  write_tool(bin, "claude", "echo '2.0.14 (Claude Code)'");
  // Installed but failing, so the guard reports it differently from codex-cli, for which there is
  // no tool at all.
  write_tool(bin, "kimi", "exit 3");
  write_bundle(apps, "Claude.app", {{"CFBundleIdentifier", "com.anthropic.claudefordesktop"}, {"CFBundleExecutable", "Claude"}});
  ScopedPaths paths(fixture_paths({bin}, {apps}));
  struct Case {
    const char* agent;
    const char* error;  // empty when the guard passes
  };
  // Desktop clients are judged by their bundle and the others by running their tool. The last
  // message names the client id, while the one for a missing tool does not.
  const Case cases[] = {
      {"claude-cli", ""},
      {"claude-desktop", ""},
      {"kimi-code", "cli_unavailable: CLI failed to start or returned an error"},
      {"codex-cli", "agent_not_found: Install the CLI before connecting"},
      {"codex-desktop", "agent_not_found: Install codex-desktop before connecting"},
  };
  for (const auto& c : cases) {
    auto result = local::require_installed(Json{{"agentId", c.agent}});
    // A pass becomes an empty string, so one comparison covers both outcomes and error() is read
    // only after a refusal.
    EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.agent;
  }
}

}  // namespace
