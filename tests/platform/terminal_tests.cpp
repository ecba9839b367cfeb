// The terminal command of the platform paths: read from the override file, run and waited for.
#include "platform/terminal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using testing_support::read_file;
using testing_support::TempDir;

// Writes an executable shell script and returns its path. Without the execute bits of mode 0755
// the path could not be started directly as a program.
fs::path script(const TempDir& tmp, const std::string& name, const std::string& body) {
  const fs::path path = tmp.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(TerminalCommand, ReadFromTheOverrideFile) {
  auto given = platform::Paths::from_json(Json{{"terminal", {"/usr/bin/env", "-a", "Terminal"}}});
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->terminal, (std::vector<std::string>{"/usr/bin/env", "-a", "Terminal"}));
  // An empty list is valid input and gives an empty command; it is the later attempt to open the
  // terminal that refuses to start it.
  auto none = platform::Paths::from_json(Json{{"terminal", Json::array()}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->terminal.empty());
  // A bare text is refused, not taken as a command of one word.
  auto bad = platform::Paths::from_json(Json{{"terminal", "/usr/bin/env"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid_input: terminal must be a list of texts");
}

TEST(TerminalCommand, RunsWithItsArgumentsAndReportsTheOutcome) {
  TempDir tmp;
  const fs::path log = tmp.path() / "args.log";
  platform::Paths paths;
  paths.terminal = {script(tmp, "ok", "printf '%s\\n' \"$@\" > '" + log.string() + "'").string(), "-a", "Terminal"};
  auto opened = platform::open_terminal(paths);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(*opened);
  // The log is read right after the call, so this holds only because the call waits for the script
  // to end. Each word of the list arrives as one argument, and the program's own path is not among
  // them.
  EXPECT_EQ(read_file(log), "-a\nTerminal\n");

  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::optional<bool> outcome;  // none: not started
  };
  // The answer has two layers: false means the program started but did not end well in time, an
  // error means that nothing was started.
  const Case cases[] = {
      {"failure status", {script(tmp, "fails", "exit 3").string()}, false},
      {"killed", {script(tmp, "killed", "kill -9 $$").string()}, false},
      {"past the deadline", {script(tmp, "slow", "exec sleep 5").string()}, false},
      {"missing program", {(tmp.path() / "absent").string()}, std::nullopt},
      {"nothing configured", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    paths.terminal = c.command;
    // The slow script would take five seconds against a limit of 300 ms. Its exec makes the sleep
    // replace the shell, so the process waited for is the sleep itself.
    auto result = platform::open_terminal(paths, std::chrono::milliseconds(300));
    if (c.outcome) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(*result, *c.outcome) << c.name;
    } else {
      EXPECT_FALSE(result) << c.name;
    }
  }
}

}  // namespace
