// Harness launch and diagnosis: a fake "dsh" that records how it was started, a fake application bundle
// and a launcher that records its arguments.
#include "local/dsh_config/launch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/fake_clients.hpp"
#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using testing_support::read_file;
using testing_support::ScopedPaths;
using testing_support::TempDir;

// Two recordings tell the two ways of starting apart: launched is the launcher's log and shows
// that an application was opened; started is written by the fake command itself.
class HarnessLaunch : public ::testing::Test {
 protected:
  HarnessLaunch() {
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_directories(apps);
    platform::Paths p = testing_support::fixture_paths({bin}, {apps});
    p.launcher = testing_support::write_recording_tool(root / "launcher-bin", "launcher", launched);
    paths.emplace(std::move(p));
  }
  // A "dsh" that answers --version and, started otherwise, writes its arguments, DSH_HOME, process
  // group and standard streams to a file (renamed into place when complete).
  void install_command() const {
    // The version branch exits before anything is recorded, so a version probe does not count as a
    // start. The streams are read first because inside the braces standard output is already the
    // temporary file. PATH is set so that readlink, ps, tr and mv are found whatever search path
    // the child was given. The final rename means that a reader polling for the file never sees
    // half of it.
    testing_support::write_tool(bin, "dsh",
                                "if [ \"$1\" = --version ]; then echo 'dsh 0.9.1'; exit 0; fi\n"
                                "PATH=/usr/bin:/bin\n"
                                "streams=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
                                "out=\"" + started.string() + "\"\n"
                                "{ printf '%s|' \"$#\" \"$@\"; echo; echo \"$DSH_HOME\"; ps -o pgid= -p $$ | tr -d ' ';"
                                " echo \"$streams\"; } > \"$out.tmp\"\n"
                                "mv \"$out.tmp\" \"$out\"\n");
  }
  void install_application() const {
    testing_support::write_bundle(apps, "DeepSeek Harness.app",
                                  {{"CFBundleIdentifier", "com.deepseek.dsh"}, {"CFBundleExecutable", "Harness"},
                                   {"CFBundleShortVersionString", "1.2.0"}});
  }
  // The record of the started child, waited for (the launch does not wait for the child itself).
  std::string child_record() const {
    // Waits at most about five seconds (500 times 10 ms). If the child never writes its record,
    // the read still follows and the comparison in the test fails.
    for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read_file(started);
  }

  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "dsh-home";
  const fs::path bin = root / "bin";
  const fs::path apps = root / "Applications";
  const fs::path launched = root / "launched.log";
  const fs::path started = root / "started.txt";
  std::optional<ScopedPaths> paths;
};

// The payload's home has to win over an inherited DSH_HOME, which is why the variable is set to
// another place first. It is removed right after the call, before the first assertion can end the
// test, so later tests do not inherit it.
TEST_F(HarnessLaunch, CommandLineClientStartsWebOnTheResolvedHome) {
  install_command();
  ::setenv("DSH_HOME", "/somewhere/else", 1);
  auto answer = dsh_config::launch(Json{{"home", home.string()}, {"agentId", "ignored"}});
  ::unsetenv("DSH_HOME");
  ASSERT_TRUE(answer) << answer.error();
  // The agentId in the answer is the harness's own; the payload's "ignored" does not appear.
  EXPECT_EQ(*answer, (Json{{"agentId", "deepseek-harness"}, {"installPath", (bin / "dsh").string()}, {"launched", true}}));
  // In the order the fake writes it: one argument, "web"; the home from the payload; the process
  // group, which is the test's own, so the child was not moved into a new one; and all three
  // standard streams on /dev/null.
  const std::string expected = "1|web|\n" + home.string() + "\n" + std::to_string(::getpgrp()) + "\n/dev/null /dev/null /dev/null\n";
  EXPECT_EQ(child_record(), expected);
  EXPECT_EQ(read_file(launched), "");
}

// With both installed the application wins, and the launcher gets the bundle path as its argument.
// No home is needed on this way, so an empty payload succeeds.
TEST_F(HarnessLaunch, ApplicationIsOpenedBeforeTheCommand) {
  install_command();
  install_application();
  auto answer = dsh_config::launch(Json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["installPath"], (apps / "DeepSeek Harness.app").string());
  EXPECT_EQ(read_file(launched), (apps / "DeepSeek Harness.app").string() + "\n");

  // The command is still installed here, but a launcher that fails ends the launch with an error;
  // the command is not tried as a substitute.
  platform::Paths broken = testing_support::fixture_paths({bin}, {apps});
  broken.launcher = testing_support::write_tool(root / "broken-bin", "launcher", "echo refused >&2; exit 1");
  ScopedPaths scoped(std::move(broken));
  auto failed = dsh_config::launch(Json::object());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("launch_failed: ")) << failed.error();
}

// With nothing installed, even a valid home is answered with agent_not_found. Once the command is
// there, its home must be given and must be absolute, because it becomes the child's DSH_HOME.
TEST_F(HarnessLaunch, Refusals) {
  auto missing = dsh_config::launch(Json{{"home", home.string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "agent_not_found: Install DeepSeek Harness first");

  install_command();
  for (const Json& payload : {Json{{"home", "relative/home"}}, Json::object()}) {
    auto refused = dsh_config::launch(payload);
    ASSERT_FALSE(refused) << payload.dump();
    EXPECT_TRUE(refused.error().starts_with("unsafe_path: ") || refused.error().starts_with("invalid_input: "))
        << refused.error();
  }
  // A refused launch must not have started the command. Version probes leave no trace in this
  // file, so its absence speaks only about real starts.
  EXPECT_FALSE(fs::exists(started));
}

// The phases build on one home and their order counts: first no client, then a working command,
// then a blocking home-level patch, and last a command that fails. A failed check is part of a
// successful answer; only a missing home makes the call itself fail.
TEST_F(HarnessLaunch, DiagnosisReportsThreeChecks) {
  const std::string origin = zeptu::build::api_origin;
  auto write = [&](const std::string& relative, const std::string& bytes) {
    fs::create_directories((home / relative).parent_path());
    std::ofstream(home / relative) << bytes;
  };
  write("profiles/web/cordis.patch.yml",
        "- id: llm-pi-ai\n  config:\n    providers:\n      zeptu:\n        api: openai-responses\n        baseURL: " +
            origin + "/v1\n        apiKeyEnv: ZEPTU_DSH_API_KEY\n        models:\n          - id: m1\n");
  write(".credentials.yaml", "version: 1\nrefs:\n  ZEPTU_DSH_API_KEY: sk\n");
  const Json payload{{"home", home.string()}};

  auto absent = dsh_config::diagnose(payload);
  ASSERT_TRUE(absent) << absent.error();
  // The overall flag needs all three checks: the profile and the provider are fine here, and the
  // missing executable alone makes it false.
  EXPECT_EQ((*absent)["ok"], false);
  // Comparing the whole array fixes the order agent, config, zeptu, which the index lookups
  // further down depend on. It also fixes that only the config check carries a path.
  EXPECT_EQ((*absent)["checks"], Json::array({
                                     Json{{"id", "agent"}, {"message", "Agent executable was not detected"}, {"ok", false}},
                                     Json{{"id", "config"}, {"message", "DeepSeek Harness profile exists"}, {"ok", true},
                                          {"path", (home / "profiles/web/cordis.patch.yml").string()}},
                                     Json{{"id", "zeptu"}, {"message", "Zeptu provider is active"}, {"ok", true}},
                                 }));
  EXPECT_EQ((*absent)["agentId"], "deepseek-harness");
  EXPECT_EQ((*absent)["home"], home.string());
  // The full detection record is nested in the answer; m1 is the id of the one model in the
  // profile written above.
  EXPECT_EQ((*absent)["detection"]["configuredModel"], "m1");

  install_command();
  auto healthy = dsh_config::diagnose(payload);
  ASSERT_TRUE(healthy) << healthy.error();
  EXPECT_EQ((*healthy)["ok"], true);
  EXPECT_EQ((*healthy)["checks"][0]["message"], "Agent executable detected");

  // A home-level patch that stops the connection: its error is the zeptu check's message.
  write("cordis.patch.yml", "- id: credentials\n  disabled: true\n");
  auto blocked = dsh_config::diagnose(payload);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ((*blocked)["ok"], false);
  EXPECT_EQ((*blocked)["checks"][2],
            (Json{{"id", "zeptu"}, {"message", "dsh_config_conflict: The home-level patch disables the native credential store"},
                  {"ok", false}}));

  // An installed command that fails to run.
  testing_support::write_tool(bin, "dsh", "exit 3");
  auto failing = dsh_config::diagnose(payload);
  ASSERT_TRUE(failing) << failing.error();
  // The command is present, so the message is the error from trying to run it and not "Agent
  // executable was not detected".
  EXPECT_EQ((*failing)["checks"][0]["message"], "cli_unavailable: CLI failed to start or returned an error");

  auto no_home = dsh_config::diagnose(Json::object());
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "invalid_input: home is required");
}

}  // namespace
