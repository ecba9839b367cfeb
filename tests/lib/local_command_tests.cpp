// The local command on the command surface: the default home and the data directory reach the dispatcher,
// decoding and road errors are answered unchanged, and the update gate orders local commands against an
// install (agent_latest_version excepted).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "app_update/updates.hpp"
#include "config/app_context.hpp"
#include "lib/answer.hpp"
#include "lib/commands.hpp"
#include "local/services.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_stub.hpp"

namespace app_config {
AssetTable fixture_assets();
}

namespace {

namespace fs = std::filesystem;
using common::Json;
using common::Result;
using lib_testing::Answer;
using namespace std::chrono_literals;

// Gates a fake operation until the test lets it go.
struct Latch {
  std::promise<void> opened;
  // Initialised from opened, so it has to be declared after it. The latch opens once: a second
  // set_value on the same promise throws.
  std::shared_future<void> wait = opened.get_future().share();
};

// Runs local_command through app::handle_command with echoing services, so a test sees what the
// dispatcher passed on. The services and paths are installed outside the fixture, and the
// constructor installs them afresh for each test.
class LocalCommand : public ::testing::Test {
 protected:
  LocalCommand() : app_(app_config::build_application_context(app_config::fixture_assets()), options(tmp_)) {
    ::unsetenv("WORKBUDDY_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
    fs::create_directories(home());
    platform::install_paths(platform::Paths::for_home(home(), std::nullopt));
    // The test keeps its own pointer to the same Updates, so it can take the gate that the
    // commands wait on.
    app_.manage<app_update::Updates>(updates_);

    // Builds a service that answers its payload back with the operation's name added. It keeps
    // only the pointer to that name, which stays valid because the callers pass string literals.
    auto echo = [this](const char* operation) {
      return [this, operation](const Json& payload) -> Result<Json> {
        // Blocks only when a test has set latch_, and only in detect; going through std::string
        // compares the text, not the pointers.
        if (operation == std::string("detect") && latch_) latch_->wait.wait();
        Json record = payload;
        record["operation"] = operation;
        if (!record.contains("agentId")) record["agentId"] = "codex-desktop";
        return record;
      };
    };
    local::Services s;
    s.config = s.harness = s.workbuddy =
        local::Family{echo("detect"), echo("preview"), echo("launch"), echo("diagnose"), echo("download")};
    s.history_preview = echo("history_preview");
    s.list_backups = [](const fs::path& dir) -> Result<Json> { return Json{{"dataDir", dir.string()}}; };
    s.connection_backups = [](const std::string&, const fs::path&, const fs::path&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{};
    };
    // No desktop application is found, which is what makes connection_preview answer
    // agent_not_found.
    s.installed_desktop = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };
    local::install_services(std::move(s));
    // Lookups that would leave the machine go nowhere.
    auto lookup = std::make_shared<latest::LookupConfig>();
    lookup->npm_origin = lookup->homebrew_origin =
        "https://127.0.0.1:" + std::to_string(testing_support::closed_local_port());
    lookup->root_pem = testing_support::unrelated_ca_pem();
    lookup->use_proxy = false;
    env_.lookup = lookup;
  }
  // The installed services capture this, so they are replaced by empty ones before the fixture's
  // members go.
  ~LocalCommand() override { local::install_services({}); }

  static shell::ShellOptions options(const testing_support::TempDir& tmp) {
    shell::ShellOptions o;
    o.data_dir = tmp.path() / "data";
    return o;
  }
  fs::path home() const { return tmp_.path() / "home"; }

  // Returns void because ASSERT_TRUE can only be used in such a function. The app is a parameter
  // so that a test can drive one other than app_.
  void invoke(shell::App& app, Json args, Answer& answer) {
    shell::Invocation call;
    call.command = "local_command";
    call.args = std::move(args);
    call.window_label = "main";
    call.responder = answer.responder();
    ASSERT_TRUE(app::handle_command(app, call, env_));
  }
  Json run(Json args) {
    Answer answer;
    invoke(app_, std::move(args), answer);
    EXPECT_TRUE(answer.wait());
    return answer.outcome();
  }

  // tmp_ comes first: options(tmp_) is needed to build app_, and the directory must outlast the
  // app that uses it.
  testing_support::TempDir tmp_;
  shell::App app_;
  app::CommandEnv env_;
  std::shared_ptr<app_update::Updates> updates_ = std::make_shared<app_update::Updates>();
  std::unique_ptr<Latch> latch_;
};

TEST_F(LocalCommand, DefaultHomeAndDataDirectoryReachTheDispatcher) {
  // A Codex default home that is a symbolic link is passed on as its target.
  fs::create_directories(tmp_.path() / "real-codex");
  fs::create_directory_symlink(tmp_.path() / "real-codex", home() / ".codex");
  struct Case {
    Json args;
    std::string key;
    Json expected;
  };
  // A blank home counts as missing and gets the default, here .kimi, but " /given" is passed on
  // with its leading blank. history_preview names no agent and still gets the Codex home; the echo
  // adds its own agentId only after the home has been filled in.
  const Case cases[] = {
      {{{"operation", "detect"}, {"payload", {{"agentId", "workbuddy"}}}}, "home", (home() / ".workbuddy").string()},
      {{{"operation", "history_preview"}, {"payload", Json::object()}}, "home", (tmp_.path() / "real-codex").string()},
      {{{"operation", "detect"}, {"payload", {{"agentId", "kimi-code"}, {"home", "  "}}}}, "home", (home() / ".kimi").string()},
      {{{"operation", "detect"}, {"payload", {{"agentId", "kimi-code"}, {"home", " /given"}}}}, "home", " /given"},
      {{{"operation", "backups_list"}, {"payload", nullptr}}, "dataDir", (tmp_.path() / "data").string()},
  };
  for (const Case& c : cases) {
    const Json outcome = run(c.args);
    ASSERT_TRUE(outcome.contains("ok")) << c.args.dump() << " -> " << outcome.dump();
    EXPECT_EQ(outcome["ok"][c.key], c.expected) << c.args.dump();
  }
}

TEST_F(LocalCommand, FailuresAreAnsweredUnchanged) {
  struct Case {
    Json args;
    std::string error;
  };
  // The first three fail while the arguments are decoded; the others come from past that point and
  // start with a code before the colon.
  const Case cases[] = {
      {{{"payload", Json::object()}}, "invalid argument `operation` of command `local_command`: the required key is missing"},
      {{{"operation", "detect"}}, "invalid argument `payload` of command `local_command`: the required key is missing"},
      {{{"operation", 7}, {"payload", nullptr}}, "invalid argument `operation` of command `local_command`: expected a string, got number"},
      {{{"operation", "detect"}, {"payload", "x"}}, "invalid_input: payload must be an object"},
      {{{"operation", "backups_lists"}, {"payload", nullptr}}, "unknown_operation: Unsupported local operation"},
      {{{"operation", "connection_preview"}, {"payload", {{"agentId", "claude-desktop"}}}},
       "agent_not_found: Install claude-desktop before connecting"},
      {{{"operation", "connection_preview"}, {"payload", {{"home", "/h"}}}}, "invalid_input: agentId is required"},
      {{{"operation", "agent_latest_version"}, {"payload", {{"agentId", " "}}}}, "invalid_input: agentId is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args), (Json{{"error", c.error}})) << c.args.dump();

  // Without a user home a home cannot be filled in; one that is given needs none.
  platform::install_paths(platform::Paths::for_home(std::nullopt, std::nullopt));
  EXPECT_EQ(run({{"operation", "detect"}, {"payload", {{"agentId", "workbuddy"}}}}), (Json{{"error", "home_unavailable"}}));
  EXPECT_TRUE(run({{"operation", "detect"}, {"payload", {{"home", "/h"}}}}).contains("ok"));

  // Without a data directory nothing runs, and the shell's text is the answer.
  shell::App lost(app_config::build_application_context(app_config::fixture_assets()), shell::ShellOptions{});
  lost.manage<app_update::Updates>(updates_);
  Answer answer;
  invoke(lost, {{"operation", "backups_list"}, {"payload", nullptr}}, answer);
  ASSERT_TRUE(answer.wait());
  EXPECT_EQ(answer.outcome(), (Json{{"error", "unknown path: the application data directory cannot be resolved"}}));
}

TEST_F(LocalCommand, AnInstallHoldingTheGateMakesLocalCommandsWait) {
  auto install = updates_->gate.write();
  Answer waiting;
  invoke(app_, {{"operation", "backups_list"}, {"payload", nullptr}}, waiting);
  // The latest-version lookup takes no share of the gate.
  EXPECT_EQ(run({{"operation", "agent_latest_version"}, {"payload", {{"agentId", "kimi-code"}}}}), (Json{{"ok", nullptr}}));
  // kimi-code has no document, so the lookup above answered null without a request. It finished
  // while the gate was held, and the command asked for before it is still waiting.
  EXPECT_FALSE(waiting.wait(300ms));
  install.release();
  ASSERT_TRUE(waiting.wait());
  EXPECT_TRUE(waiting.outcome().contains("ok"));
}

TEST_F(LocalCommand, AnInstallWaitsForRunningLocalCommands) {
  // Set before the command is invoked, because detect looks at latch_ when it runs; it then keeps
  // its share of the gate until the test opens the latch.
  latch_ = std::make_unique<Latch>();
  Answer running;
  invoke(app_, {{"operation", "detect"}, {"payload", Json::object()}}, running);
  // invoke may return before the command has its share of the gate, so the test polls for up to
  // about 1 s. Asking for the exclusive side earlier could let the install go first.
  for (int i = 0; i < 500 && updates_->gate.readers() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(updates_->gate.readers(), 1u);
  // write() blocks while a reader is inside, so it runs on another thread; the future hands what
  // it returns back to the test.
  auto install = std::async(std::launch::async, [this] { return updates_->gate.write(); });
  EXPECT_EQ(install.wait_for(300ms), std::future_status::timeout);
  // A local command that asks after the install began waiting queues behind it.
  Answer later;
  invoke(app_, {{"operation", "backups_list"}, {"payload", nullptr}}, later);
  // backups_list does not touch the latch, so the gate alone holds it back: a waiting install
  // blocks new readers even though only a reader is inside.
  EXPECT_FALSE(later.wait(200ms));

  latch_->opened.set_value();
  ASSERT_TRUE(running.wait());
  EXPECT_TRUE(running.outcome().contains("ok"));
  ASSERT_EQ(install.wait_for(5s), std::future_status::ready);
  auto held = install.get();
  // The install now holds the gate, so the later command goes on waiting until held is released.
  EXPECT_FALSE(later.wait(200ms));
  held.release();
  ASSERT_TRUE(later.wait());
  EXPECT_TRUE(later.outcome().contains("ok"));
}

TEST_F(LocalCommand, LatestVersionIsFetchedEvenWhileAnInstallHoldsTheGate) {
  testing_support::TlsStub registry([](const testing_support::StubRequest& r) {
    if (r.path == "/@openai/codex/latest") return testing_support::StubResponse::json(R"({"version":"0.50.1"})");
    return testing_support::StubResponse::json("{}", 404);
  });
  // A copy, so that only the npm origin and the root change; the cask origin keeps pointing at the
  // closed port.
  auto lookup = std::make_shared<latest::LookupConfig>(*env_.lookup);
  lookup->npm_origin = registry.origin();
  lookup->root_pem = registry.ca_pem();
  env_.lookup = lookup;
  auto install = updates_->gate.write();
  EXPECT_EQ(run({{"operation", "agent_latest_version"}, {"payload", {{"agentId", "codex-cli"}}}}), (Json{{"ok", "0.50.1"}}));
  // The cask documents come from the other origin, where nothing listens here.
  EXPECT_EQ(run({{"operation", "agent_latest_version"}, {"payload", {{"agentId", "claude-desktop"}}}}),
            (Json{{"error", "network_error"}}));
  EXPECT_EQ(registry.requests_to("/@openai/codex/latest").size(), 1u);
}

}  // namespace
