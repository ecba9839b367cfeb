/*
 * Runs platform::open_with_launcher against small shell scripts written to a temporary directory,
 * which take the place of the system's opener. One test reads back the arguments the script
 * received; the other compares the error texts of several failing launches.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/launcher.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

std::filesystem::path script(const testing_support::TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0700);
  return path;
}

TEST(Launcher, RunsTheOpenerWithTheAddressAsOnlyArgument) {
  testing_support::TempDir dir;
  const auto log = dir.path() / "args";
  // printf repeats its format for each argument, so a single | at the end of the log proves that
  // one argument arrived, with & and the quotes untouched.
  const auto opener = script(dir, "opener", "printf '%s|' \"$@\" > '" + log.string() + "'\n");
  ASSERT_TRUE(platform::open_with_launcher(opener, "https://www.example.test/login?a=1&b='2'"));
  EXPECT_EQ(testing_support::read_file(log), "https://www.example.test/login?a=1&b='2'|");
}

TEST(Launcher, FailuresAreOneLineTexts) {
  testing_support::TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // Only the first line of standard error enters the text; "second" is dropped.
  const Case cases[] = {
      {"fails", "echo 'no method available' >&2\necho second >&2\nexit 4\n",
       "fails failed with exit status 4: no method available"},
      {"silent", "exit 3\n", "silent failed with exit status 3"},
      {"killed", "kill -9 $$\n", "killed failed with signal 9"},
  };
  for (const Case& c : cases) {
    auto outcome = platform::open_with_launcher(script(dir, c.name, c.body), "https://x.test");
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.error);
  }
  // The limit is reported in whole seconds, so 300 ms reads as 0.
  auto slow = platform::open_with_launcher(script(dir, "slow", "sleep 30\n"), "https://x.test", 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "slow did not finish within 0 seconds");
  auto missing = platform::open_with_launcher(dir.path() / "none", "https://x.test");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to run ")) << missing.error();
  EXPECT_FALSE(platform::open_with_launcher("", "https://x.test"));
}

}  // namespace
