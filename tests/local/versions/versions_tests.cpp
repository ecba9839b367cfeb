/*
 * Checks how the version of an installed client is found, from the parsing of text up to the
 * record that shows it. A command-line tool is run through run_probe, which limits its time and
 * output, and its text is then searched for a version; a desktop bundle is read from its metadata
 * files without being started. Both ways end in a VersionInfo, whose status word explains a
 * missing version. The tools are small shell scripts in temporary folders, and ScopedPaths decides
 * which folders are searched, so the machine's own clients play no part. Several tests measure
 * real time, and their limits leave room around the expected durations.
 */
#include "local/versions/versions.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/child_checks.hpp"
#include "support/fake_clients.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;
using testing_support::fixture_paths;
using testing_support::ScopedPaths;
using testing_support::TempDir;
using testing_support::write_bundle;
using testing_support::write_codex;
using testing_support::write_tool;

// A version needs two to four numeric parts that are not all zero, and may carry a suffix after
// "-" or "+". Outer blanks, a byte order mark and a leading "v" are dropped first, so " V2.0 "
// gives "2.0". Anything else around the version rejects the whole text.
TEST(VersionText, CleanVersion) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The two long entries mark the length limit: "1." with 126 digits has 128 characters and
  // passes, and one digit more is refused.
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"v0.46.0", "0.46.0"},
      {" \xEF\xBB\xBF V2.0 \n", "2.0"},
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.3-beta.1+build.7", "1.2.3-beta.1+build.7"},
      {"0.0.1", "0.0.1"},
      {"1", std::nullopt},
      {"0.0.0", std::nullopt},
      {"0.0", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3 beta", std::nullopt},
      {"1.2.3\n4", std::nullopt},
      {"x1.2.3", std::nullopt},
      {"1." + std::string(126, '1'), "1." + std::string(126, '1')},
      {"1." + std::string(127, '1'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(versions::clean_version(c.text), c.expected) << c.text;
}

// Lines are tried from the top, and the first one that yields a valid version wins, so "codex
// 0.47.1" is taken and the 9.9.9 below it is not reached. A line must carry a known name or the
// word "version", and nothing may follow the version except a known name in brackets. Terminal
// colour codes are removed before matching.
TEST(VersionText, FirstLineThatAnnouncesAVersion) {
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"codex-cli 0.46.0\n", "0.46.0"},
      {"2.0.14 (Claude Code)\n", "2.0.14"},
      {"v2.0.14 (Claude Code)", "2.0.14"},
      {"kimi, version 1.5.2\n", "1.5.2"},
      {"KIMI-CODE Version: 1.5.2", "1.5.2"},
      {"deepseek harness version = 3.1.0", "3.1.0"},
      {"\x1b[1;32mcodex-cli \x1b[0m0.46.0\x1b[0m\r\n", "0.46.0"},
      {"Welcome to the tool!\nSee the docs.\r\ncodex 0.47.1\r\nversion 9.9.9\n", "0.47.1"},
      {"\xEF\xBB\xBF  version 1.2\n", "1.2"},
      {"claude 0.0.0\nclaude 1.0.1\n", "1.0.1"},  // a line whose version is rejected does not stop the scan
      {"codex-cli 0.46.0 (build 5)\n", std::nullopt},
      {"something 1.2.3\n", std::nullopt},
      {"1.2.3 (Other Tool)\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(versions::cli_text(c.output), c.expected) << c.output;
}

// Either name field may match, in any letter case, so a helper's name does not matter when the
// product name is right. The version must be a string that clean_version accepts. A number, or a
// document that is not an object, gives no version instead of an error.
TEST(VersionText, PackageVersionNeedsTheClientsOwnName) {
  struct Case {
    const char* agent;
    const char* json;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"codex-desktop", R"({"productName": "CoDeX", "version": "26.3.1"})", "26.3.1"},
      {"codex-desktop", R"({"name": "@OpenAI/Codex-Desktop", "version": "v1.2.3"})", "1.2.3"},
      {"codex-desktop", R"({"name": "electron-helper", "productName": "Codex", "version": "1.0.0"})", "1.0.0"},
      {"codex-desktop", R"({"name": "claude", "version": "1.0.0"})", std::nullopt},
      {"codex-desktop", R"({"name": "codex", "version": 5})", std::nullopt},
      {"codex-desktop", R"({"name": "codex", "version": "0.0"})", std::nullopt},
      {"claude-desktop", R"({"name": "@anthropic-ai/claude-desktop", "version": "0.9.3"})", "0.9.3"},
      {"workbuddy", R"({"name": "@tencent/workbuddy", "version": "2.1.0"})", "2.1.0"},
      {"deepseek-harness", R"({"productName": "DeepSeek Harness", "version": "4.0.0"})", "4.0.0"},
      {"kimi-code", R"({"name": "kimi", "version": "1.0.0"})", std::nullopt},
      {"codex-desktop", R"(["codex"])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versions::package_version(c.agent, Json::parse(c.json)), c.expected) << c.agent << " " << c.json;
  }
}

TEST(VersionText, InvalidUtf8IsReplaced) {
  // The literal is split because a hex escape takes all the hex digits that follow, and "b" would
  // become part of it.
  EXPECT_EQ(versions::utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(versions::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");             // one truncated sequence, one mark
  // ED cannot be followed by A0 in UTF-8, so no sequence begins and each of the three bytes gets
  // its own mark. In the line above, E2 82 is a valid beginning, so the two bytes share one.
  EXPECT_EQ(versions::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(versions::utf8_lossy("\xE2\x82\xAC\xF0\x9F\x98\x80"), "\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// The script is a single argument of the shell, so pipes, redirections and background jobs work as
// written.
common::ProcessRequest shell(const std::string& script) {
  common::ProcessRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", script};
  return r;
}

// Whether the process named in the file still runs (a killed one may linger as a zombie until it is reaped).
bool alive(const fs::path& pid_file) {
  auto text = testing_support::read_file(pid_file);
  // An empty file also counts as not running. A test must therefore check first that the id was
  // written, or a helper that never started would pass as killed.
  if (text.empty()) return false;
  auto stat = testing_support::read_file(fs::path("/proc") / std::to_string(std::stoi(text)) / "stat");
  // The program name stands in brackets and may itself contain blanks or brackets, so the last
  // closing one is searched. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
  // Without a bracket there was no such process.
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The caller gets one word for each kind of failure. In the first case a valid version was
// printed, but the exit code makes the run a failure and the output is not used.
TEST(ProbeRunner, StatusWordsOfFailedRuns) {
  struct Case {
    const char* name;
    common::ProcessRequest request;
    const char* status;
    std::chrono::milliseconds deadline;
  };
  common::ProcessRequest missing;
  missing.program = "/nonexistent/tool";
  const Case cases[] = {
      {"exit code", shell("echo 1.2.3; exit 1"), "command_failed", 3000ms},
      {"signal", shell("kill -TERM $$"), "command_failed", 3000ms},
      {"cannot start", missing, "spawn_failed", 3000ms},
      {"deadline", shell("sleep 5"), "timeout", 300ms},
      {"endless output on both pipes", shell("yes & yes >&2"), "timeout", 300ms},
  };
  for (const auto& c : cases) {
    // The arguments after the request are the deadline, the time to drain the pipes after the
    // exit, and the limit for standard output. The endless case passes the 1024 bytes quickly, but
    // only the deadline ends it.
    auto out = versions::run_probe(c.request, c.deadline, 200ms, 1024);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.status) << c.name;
  }
}

TEST(ProbeRunner, TheWholeGroupIsKilledAtTheDeadline) {
  TempDir tmp;
  const auto pid_file = tmp.path() / "helper.pid";
  // The shell records the id of its background child and then sleeps as well, so both processes
  // are running at the deadline. One second leaves time for the id to be written.
  auto out = versions::run_probe(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30"), 1000ms, 200ms, 1024);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "timeout");
  ASSERT_FALSE(testing_support::read_file(pid_file).empty()) << "the helper started";
  // A killed process needs a moment to disappear from the process table or become a zombie.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(pid_file));
}

TEST(ProbeRunner, ABackgroundHelperHoldingThePipeDoesNotHoldTheRun) {
  TempDir tmp;
  const auto pid_file = tmp.path() / "helper.pid";
  const auto start = std::chrono::steady_clock::now();
  // The background child inherits the output pipe and keeps it open after the shell has exited.
  // Waiting for the end of the stream would take 30 seconds, so the run must end by itself after
  // the 200 ms drain.
  auto out = versions::run_probe(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo codex 1.2.3"), 3000ms,
                                 200ms, 1024);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "codex 1.2.3\n");
  ASSERT_FALSE(testing_support::read_file(pid_file).empty()) << "the helper started";
  // The bound lies between the drain of 200 ms and the deadline of 3000 ms, so it tells the two
  // ways of ending apart.
  EXPECT_LT(elapsed, 2500ms) << "the run ends after the drain, not at the deadline";
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(pid_file)) << "the helper is killed with the group";
}

TEST(ProbeRunner, OutputIsCutAtItsLimits) {
  // 100 KiB on each stream; standard error keeps its own 64 KiB limit whatever the standard-output one.
  auto out = versions::run_probe(shell("head -c 102400 /dev/zero | tr '\\0' a; head -c 102400 /dev/zero | tr '\\0' b >&2"),
                                 3000ms, 200ms, versions::kProbeOutputLimit);
  ASSERT_TRUE(out) << out.error();
  // The 36864 bytes above the limit are dropped, and the run still counts as a success.
  EXPECT_EQ(out->out, std::string(65536, 'a'));
  EXPECT_EQ(out->err, std::string(65536, 'b'));
  auto big = versions::run_probe(shell("head -c 102400 /dev/zero | tr '\\0' b >&2"), 3000ms, 200ms,
                                 versions::kModelsOutputLimit);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->err.size(), 65536u);
  // Octal 377 is the byte 0xFF, which UTF-8 does not allow. The runner replaces it, so its callers
  // get valid text.
  auto bad = versions::run_probe(shell("printf 'v\\377'"), 3000ms, 200ms, 1024);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->out, "v\xEF\xBF\xBD");
}

TEST(CliProbe, StatusesOfAToolsVersionOutput) {
  TempDir tmp;
  // No search folders are given, so the scripts below keep to commands that are built into the
  // shell.
  ScopedPaths paths(fixture_paths({}));
  struct Case {
    const char* name;
    const char* body;
    const char* status;
    std::optional<std::string> version;
  };
  // Standard error is used when standard output holds no version, as in the second case. Output
  // made of blanks alone is "empty_output", while text without a version is "unrecognized_output".
  const Case cases[] = {
      {"stdout", "[ \"$1\" = --version ] && echo 'codex-cli 0.46.0'", "ok", "0.46.0"},
      {"stderr", "echo 'Claude Code' ; echo '2.0.14 (Claude Code)' >&2", "ok", "2.0.14"},
      {"fails after printing", "echo 'codex-cli 0.46.0'; exit 1", "command_failed", std::nullopt},
      {"unrecognised", "echo 'no version here' >&2", "unrecognized_output", std::nullopt},
      {"empty", "printf ' \\n\\t'", "empty_output", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = versions::cli(write_tool(tmp.path(), c.name, c.body));
    EXPECT_EQ(v.target, "cli");
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.version, c.version) << c.name;
    // Source and kind are set exactly when a version was found, so a reader never sees a source
    // without a version.
    EXPECT_EQ(v.source, c.version ? std::optional<std::string>("cli-command") : std::nullopt) << c.name;
    EXPECT_EQ(v.kind, c.version ? std::optional<std::string>("application") : std::nullopt) << c.name;
  }
  // No path means that the tool was not found, which differs from a path that cannot be started,
  // as in the last check.
  auto none = versions::cli(std::nullopt);
  EXPECT_EQ(none.status, "not_installed");
  EXPECT_EQ(none.target, "cli");
  EXPECT_EQ(versions::cli(tmp.path() / "absent").status, "spawn_failed");
}

TEST(CliProbe, ToolRunsWithItsOwnFolderFirstOnPath) {
  TempDir tmp;
  ScopedPaths paths(fixture_paths({"/x/bin", "/y/bin"}));
  const auto seen = tmp.path() / "path.txt";
  // The probe returns only the version, so the script itself writes down the search path that it
  // was given.
  auto tool = write_tool(tmp.path() / "bin", "kimi", "echo \"$PATH\" > '" + seen.string() + "'; echo 'kimi 1.5.2'");
  EXPECT_EQ(versions::cli(tool).version, "1.5.2");
  // The tool's own folder comes first, so programs lying beside it are found before those of the
  // same name elsewhere.
  EXPECT_EQ(testing_support::read_file(seen), (tmp.path() / "bin").string() + ":/x/bin:/y/bin\n");
}

TEST(CliProbe, ASlowToolTimesOutAtThreeSeconds) {
  TempDir tmp;
  // The system folders are needed here because sleep is a program of its own and not built into
  // the shell.
  ScopedPaths paths(fixture_paths({"/usr/bin", "/bin"}));
  const auto start = std::chrono::steady_clock::now();
  auto v = versions::cli(write_tool(tmp.path(), "slow-tool", "sleep 10; echo 'codex 1.0.0'"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(v.status, "timeout");
  EXPECT_EQ(v.version, std::nullopt);
  // The lower bound has a little slack below three seconds. The upper one stays well under the
  // script's ten, so a probe that waited for the script would fail.
  EXPECT_GE(elapsed, 2900ms);
  EXPECT_LT(elapsed, 6000ms);
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a probe reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Builds the bytes with shifts, lowest first, so the result does not depend on the machine's byte
// order: 0x01020304 gives 04 03 02 01.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// An Electron archive with one header text and the files' data after it.
std::string asar(const std::string& header, const std::string& data) {
  const std::uint32_t json = static_cast<std::uint32_t>(header.size());
  // The header text is padded to a multiple of 4, and its length word is added. For 5 characters
  // that is 4 + 8 = 12.
  const std::uint32_t payload = 4 + ((json + 3) / 4) * 4;
  std::string out = le32(4) + le32(payload + 4) + le32(payload) + le32(json) + header;
  // Fills the padding with zeros. With 5 characters the size is 8 + 12 + 4 = 24: the 16-byte
  // prefix and 8 for the padded text. The files' data starts there, and offsets are counted from
  // that point.
  out.resize(8 + payload + 4, '\0');
  return out + data;
}

// The extra keys go into the entry as raw JSON and must begin with a comma. The offset is raw as
// well, so a caller chooses between a string, which is the default, and a bare number.
std::string asar_with_package(const std::string& package, const std::string& extra_entry_keys = "",
                              const std::string& offset = "\"0\"") {
  std::string header = R"({"files":{"package.json":{"size":)" + std::to_string(package.size()) +
                       R"(,"offset":)" + offset + extra_entry_keys + "}}}";
  return asar(header, package);
}

// The expected order is the bundle's version, the package file, the archive, and last the build
// number. A source that is missing, malformed or belongs to another application is passed over,
// and only when none is left is the metadata unavailable.
TEST(DesktopProbe, SourcesInTheirOrder) {
  ScopedPaths paths(fixture_paths({}));
  const std::string codex_package = R"({"productName": "CODEX", "version": "26.1.0"})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> strings;
    std::optional<std::string> package;
    std::optional<std::string> archive;
    const char* status;
    std::optional<std::string> version;
    std::optional<std::string> source;
  };
  const std::map<std::string, std::string> base = {{"CFBundleIdentifier", "com.openai.codex"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    // Inserting into a map keeps the keys that are already there, so a case's own values win over
    // the base ones.
    extra.insert(base.begin(), base.end());
    return extra;
  };
  // The offset past the end is the largest 64-bit number, where adding the start of the data would
  // wrap round to a small position; it has to be refused. A build number is judged more loosely
  // than a version: "1234" and "0.0" both pass, but it needs a digit and allows no letters.
  const Case cases[] = {
      {"bundle version", with({{"CFBundleShortVersionString", "v26.304.1"}, {"CFBundleVersion", "9"}}), codex_package,
       std::nullopt, "ok", "26.304.1", "macos-bundle"},
      {"unclean bundle version falls through", with({{"CFBundleShortVersionString", "26"}}), codex_package, std::nullopt,
       "ok", "26.1.0", "electron-package"},
      {"package of another application", base, R"({"name": "electron", "version": "30.0.0"})",
       asar_with_package(codex_package), "ok", "26.1.0", "electron-asar"},
      {"malformed package", base, "{", asar_with_package(codex_package), "ok", "26.1.0", "electron-asar"},
      {"unpacked archive entry", with({{"CFBundleVersion", "1234"}}), std::nullopt,
       asar_with_package(codex_package, R"(,"unpacked":true)"), "ok", "1234", "macos-build"},
      {"linked archive entry", base, std::nullopt, asar_with_package(codex_package, R"(,"link":"x")"),
       "metadata_unavailable", std::nullopt, std::nullopt},
      {"offset that is a number", base, std::nullopt, asar_with_package(codex_package, "", "0"), "metadata_unavailable",
       std::nullopt, std::nullopt},
      {"offset past the end", base, std::nullopt, asar_with_package(codex_package, "", "\"18446744073709551615\""),
       "metadata_unavailable", std::nullopt, std::nullopt},
      {"bad archive magic", base, std::nullopt, "\x05" + asar_with_package(codex_package).substr(1),
       "metadata_unavailable", std::nullopt, std::nullopt},
      {"build number", with({{"CFBundleVersion", "1234"}}), std::nullopt, std::nullopt, "ok", "1234", "macos-build"},
      {"dotted build number", with({{"CFBundleVersion", "0.0"}}), std::nullopt, std::nullopt, "ok", "0.0", "macos-build"},
      {"build with a letter", with({{"CFBundleVersion", "1234a"}}), std::nullopt, std::nullopt, "metadata_unavailable",
       std::nullopt, std::nullopt},
      {"build of dots", with({{"CFBundleVersion", ".."}}), std::nullopt, std::nullopt, "metadata_unavailable",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that no package or archive from an earlier case can supply
    // the version.
    TempDir tmp;
    auto bundle = write_bundle(tmp.path(), "Codex.app", c.strings);
    if (c.package) write(bundle / "Contents/Resources/app/package.json", *c.package);
    if (c.archive) write(bundle / "Contents/Resources/app.asar", *c.archive);
    auto v = versions::desktop("codex-desktop", bundle);
    EXPECT_EQ(v.target, "desktop");
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.version, c.version) << c.name;
    EXPECT_EQ(v.source, c.source) << c.name;
    if (c.source) {
      // A build number is marked as such, so that it is not shown or compared as an application
      // version.
      EXPECT_EQ(v.kind, *c.source == "macos-build" ? "build" : "application") << c.name;
    }
  }
  EXPECT_EQ(versions::desktop("codex-desktop", std::nullopt).status, "not_installed");
}

// An archive that ends before its 16-byte prefix is skipped for the next source: its read stops at the
// end of the file. Each probe runs in a child process with an alarm, so that a read that never ends
// fails the test instead of holding it.
TEST(DesktopProbe, ArchiveShorterThanItsPrefixIsSkipped) {
  ScopedPaths paths(fixture_paths({}));
  const std::string whole = asar_with_package(R"({"productName": "codex", "version": "26.1.0"})");
  // An empty archive, one cut inside the second length word, and one that is a single byte short
  // of the prefix.
  for (const std::size_t length : {std::size_t{0}, std::size_t{6}, std::size_t{15}}) {
    SCOPED_TRACE(length);
    TempDir tmp;
    // The build number is the next source after the archive, so finding 77 shows that the probe
    // went on.
    auto bundle = write_bundle(tmp.path(), "Codex.app", {{"CFBundleIdentifier", "com.openai.codex"}, {"CFBundleVersion", "77"}});
    write(bundle / "Contents/Resources/app.asar", whole.substr(0, length));
    testing_support::run_checks_in_child([&]() -> std::optional<std::string> {
      ::alarm(10);
      const auto v = versions::desktop("codex-desktop", bundle);
      EXPECT_EQ(v.source, "macos-build");
      EXPECT_EQ(v.version, "77");
      return std::nullopt;
    });
  }
}

TEST(DesktopProbe, OversizedPackageFilesAreNotRead) {
  ScopedPaths paths(fixture_paths({}));
  TempDir tmp;
  auto bundle = write_bundle(tmp.path(), "Claude.app", {});
  std::string package = R"({"name": "claude", "version": "1.0.0"})";
  // Blanks after the object keep the JSON valid, so only the size, just over 1 MiB, can be the
  // reason for the refusal. The bundle has no other source to fall back on.
  write(bundle / "Contents/Resources/app/package.json", package + std::string(1024 * 1024, ' '));
  EXPECT_EQ(versions::desktop("claude-desktop", bundle).status, "metadata_unavailable");
  write(bundle / "Contents/Resources/app/package.json", package);
  EXPECT_EQ(versions::desktop("claude-desktop", bundle).version, "1.0.0");
  // A FIFO in place of the package file is skipped without waiting for a writer.
  fs::remove(bundle / "Contents/Resources/app/package.json");
  // Opening a FIFO for reading normally blocks until a writer comes, so the kind of file has to be
  // considered before reading.
  ASSERT_EQ(::mkfifo((bundle / "Contents/Resources/app/package.json").c_str(), 0600), 0);
  EXPECT_EQ(versions::desktop("claude-desktop", bundle).status, "metadata_unavailable");
}

TEST(BundledModels, RunsTheCodexToolInAScratchHomeWithoutKeys) {
  TempDir tmp;
  ::setenv("OPENAI_API_KEY", "sk-parent", 1);
  ::setenv("CODEX_API_KEY", "sk-parent", 1);
  const auto bin = tmp.path() / "bin";
  // Prints its scratch home, the keys it got, and its process id, session and controlling terminal.
  write_codex(bin,
              "[ \"$*\" = 'debug models --bundled' ] || exit 2\n"
              "set -- $(/bin/cat /proc/$$/stat)\n"
              "printf '  {\"home\": \"%s\", \"keys\": \"%s%s\", \"process\": [%s, %s, %s], \"models\": []}\\n' "
              "\"$CODEX_HOME\" \"${OPENAI_API_KEY-}\" \"${CODEX_API_KEY-}\" \"$1\" \"$6\" \"$7\"");
  ScopedPaths paths(fixture_paths({bin}));
  auto models = versions::bundled_models();
  ASSERT_TRUE(models);
  // The script joins both keys into this text, so a single one inherited from the test's
  // environment would show up.
  EXPECT_EQ((*models)["keys"], "");
  const Json& process = (*models)["process"];
  // The script reports its process id, its session and its terminal, in that order. A process
  // whose session has its own id is the leader of that session.
  EXPECT_EQ(process[1], process[0]) << "the listing leads a session of its own";
  EXPECT_EQ(process[2], 0) << "without a controlling terminal";
  const fs::path home = (*models)["home"].get<std::string>();
  EXPECT_FALSE(home.empty());
  EXPECT_FALSE(fs::exists(home)) << "the scratch home is removed";

  // Writing the tool again is enough for a new run, as the next test shows, so the earlier listing
  // is not returned here.
  write_codex(bin, "echo 'models: none'");
  EXPECT_EQ(versions::bundled_models(), std::nullopt);
  write_codex(bin, "echo '{}'; exit 1");
  EXPECT_EQ(versions::bundled_models(), std::nullopt);
  // Replaces the search folders with one that has no tool, which must give the same empty result
  // as a failed run.
  ScopedPaths none(fixture_paths({tmp.path() / "empty"}));
  EXPECT_EQ(versions::bundled_models(), std::nullopt);
}

TEST(BundledModels, AnOutcomeIsKeptWhileTheToolStaysTheSame) {
  TempDir tmp;
  const auto bin = tmp.path() / "bin";
  const auto calls = tmp.path() / "calls";
  const auto broken = tmp.path() / "broken";
  // Only the existence of this file matters, as the script tests for it before printing.
  std::ofstream(broken) << "";
  // Fails while the flag file exists; prints a listing with bytes that are not UTF-8 otherwise.
  const auto tool = write_codex(bin, "echo run >> '" + calls.string() + "'\n[ -e '" + broken.string() +
                                         "' ] && exit 1\nprintf '{\"models\": [], \"note\": \"\\377\"}'");
  ScopedPaths paths(fixture_paths({bin}));
  EXPECT_EQ(versions::bundled_listing(tool), nullptr);
  // From here the tool would succeed, but the tool file itself is unchanged, so the failure is
  // still the answer.
  fs::remove(broken);
  EXPECT_EQ(versions::bundled_listing(tool), nullptr) << "a failed run is kept for the same file";
  EXPECT_EQ(versions::bundled_models(), std::nullopt);
  // The script adds a line for each run. One line after three requests shows that both functions
  // use the same kept outcome.
  EXPECT_EQ(testing_support::read_file(calls), "run\n");

  // The same tool written again is another file: it runs again.
  write_codex(bin, "echo run >> '" + calls.string() + "'\n[ -e '" + broken.string() +
                       "' ] && exit 1\nprintf '{\"models\": [], \"note\": \"\\377\"}'");
  const auto first = versions::bundled_listing(tool);
  ASSERT_NE(first, nullptr);
  // The listing holds a byte that is not UTF-8. It is replaced so that the JSON can be read, and
  // the flag records that the original bytes were different.
  EXPECT_FALSE(first->was_utf8);
  EXPECT_EQ(first->value["note"], "\xEF\xBF\xBD");
  // The same pointer, not just an equal value: the kept listing is shared and not parsed again.
  EXPECT_EQ(versions::bundled_listing(tool), first);
  EXPECT_EQ(versions::bundled_models(), first->value);
  EXPECT_EQ(testing_support::read_file(calls), "run\nrun\n");

  write_codex(bin, "echo run >> '" + calls.string() + "'\necho '{\"models\": [1]}'");
  const auto updated = versions::bundled_listing(tool);
  ASSERT_NE(updated, nullptr);
  EXPECT_TRUE(updated->was_utf8);
  EXPECT_EQ(updated->value, Json::parse(R"({"models": [1]})"));
  // Three versions of the tool and three runs, although the listing was asked for more often.
  EXPECT_EQ(testing_support::read_file(calls), "run\nrun\nrun\n");
}

TEST(VersionAttach, SetsTheFiveKeysAndKeepsTheRest) {
  Json record = {{"agentId", "codex-cli"}, {"version", "old"}};
  // The fields are version, target, status, source and kind, in that order.
  versions::VersionInfo ok{"1.2.3", "cli", "ok", "cli-command", "application"};
  ok.attach(record);
  EXPECT_EQ(record, (Json{{"agentId", "codex-cli"}, {"version", "1.2.3"}, {"versionSource", "cli-command"},
                          {"versionKind", "application"}, {"versionTarget", "cli"}, {"versionStatus", "ok"}}));
  versions::VersionInfo missing{std::nullopt, "desktop", "not_installed", std::nullopt, std::nullopt};
  missing.attach(record);
  // The record still holds the values of the first attach. Missing ones must be written as null,
  // or the old version would stay beside the new status.
  EXPECT_EQ(record["version"], nullptr);
  EXPECT_EQ(record["versionSource"], nullptr);
  EXPECT_EQ(record["versionKind"], nullptr);
  EXPECT_EQ(record["versionTarget"], "desktop");
  EXPECT_EQ(record["agentId"], "codex-cli");
}

}  // namespace
