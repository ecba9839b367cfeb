#include "local/storage/guard.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

constexpr const char* kOpen = "agent_running: Target data files are open; close the owning app and retry";
constexpr const char* kUnverified = "process_check_failed: Unable to verify target data files";
constexpr const char* kNoLsof = "process_check_failed: lsof is unavailable";
constexpr const char* kCodex = "agent_running: Close Codex before changing its default data directory";

std::string error_of(const common::Result<void>& r) { return r ? std::string("ok") : r.error(); }

class GuardTest : public ::testing::Test {
 protected:
  // A shell script standing in for a tool; `body` runs after the shebang line.
  fs::path script(const std::string& name, const std::string& body) {
    auto path = dir.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A tool that writes each run's arguments (one per line, then "--end") to a log, then runs `tail`.
  fs::path logging_tool(const std::string& name, const std::string& tail) {
    auto log = dir.path() / (name + ".log");
    return script(name, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                            "'; done\necho --end >> '" + log.string() + "'\n" + tail);
  }
  std::string log_of(const std::string& name) { return read_file(dir.path() / (name + ".log")); }

  storage::GuardTools tools(fs::path lsof, fs::path pgrep = {}, std::optional<fs::path> codex = std::nullopt) {
    storage::GuardTools t;
    t.lsof = std::move(lsof);
    t.pgrep = pgrep.empty() ? dir.path() / "bin/no-pgrep" : std::move(pgrep);
    t.default_codex_home = std::move(codex);
    return t;
  }

  TempDir dir{"zeptu-guard"};
  fs::path home = dir.path() / "home";
};

struct LsofCase {
  const char* name;
  const char* body;  // empty: no tool at that path
  const char* expected;
};

class LsofOutcome : public GuardTest, public ::testing::WithParamInterface<LsofCase> {};

TEST_P(LsofOutcome, DecidesFromOutputThenStatus) {
  const auto& c = GetParam();
  auto target = dir.write("home/config.toml", "x");
  fs::path lsof = std::string(c.body).empty() ? dir.path() / "bin/absent" : script("lsof", c.body);
  EXPECT_EQ(error_of(storage::guard_process(home, {target}, tools(lsof))), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lsof, LsofOutcome,
    ::testing::Values(LsofCase{"NothingPrintedStatusOne", "exit 1", "ok"},
                      LsofCase{"NothingPrintedStatusZero", "exit 0", "ok"},
                      LsofCase{"StandardErrorIgnored", "echo 'lsof: WARNING: cannot stat' >&2; exit 1", "ok"},
                      LsofCase{"StatusTwo", "exit 2", kUnverified},
                      LsofCase{"KilledBySignal", "kill -9 $$", kUnverified},
                      LsofCase{"ProcessIdPrinted", "echo 4242; exit 0", kOpen},
                      LsofCase{"OutputWinsOverBadStatus", "echo 4242; exit 2", kOpen},
                      LsofCase{"MissingTool", "", kNoLsof}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuardTest, NonExecutableLsofIsUnavailable) {
  auto target = dir.write("home/config.toml", "x");
  auto lsof = dir.write("bin/lsof", "#!/bin/sh\nexit 1\n");
  ::chmod(lsof.c_str(), 0644);
  EXPECT_EQ(error_of(storage::guard_process(home, {target}, tools(lsof))), kNoLsof);
}

TEST_F(GuardTest, PassesOnlyExistingTargetsInOrder) {
  auto b = dir.write("home/b.json", "b");
  auto a = dir.write("home/a.json", "a");
  dir.write("real/c.json", "c");
  fs::create_directories(home / "sub");
  fs::create_symlink(dir.path() / "real/c.json", home / "sub/c.json");
  fs::create_symlink(dir.path() / "real/missing", home / "sub/dangling");
  auto lsof = logging_tool("lsof", "exit 1");
  std::vector<fs::path> targets = {b, home / "new.toml", a, home / "sub/c.json", home / "sub/dangling"};
  ASSERT_EQ(error_of(storage::guard_process(home, targets, tools(lsof))), "ok");
  EXPECT_EQ(log_of("lsof"), "-t\n--\n" + b.string() + "\n" + a.string() + "\n" + (home / "sub/c.json").string() +
                                "\n--end\n");
}

TEST_F(GuardTest, NoExistingTargetRunsNoLsof) {
  auto lsof = logging_tool("lsof", "exit 2");
  EXPECT_EQ(error_of(storage::guard_process(home, {home / "a.toml", home / "b/c.json"}, tools(lsof))), "ok");
  EXPECT_EQ(error_of(storage::guard_process(home, {}, tools(dir.path() / "bin/absent"))), "ok");
  EXPECT_FALSE(fs::exists(dir.path() / "lsof.log"));
}

TEST_F(GuardTest, DeadlinePassedCannotVerify) {
  auto target = dir.write("home/config.toml", "x");
  auto t = tools(script("lsof", "sleep 5; exit 1"));
  t.deadline = std::chrono::milliseconds(200);
  EXPECT_EQ(error_of(storage::guard_process(home, {target}, t)), kUnverified);
}

// Far more argument bytes than one command line can carry: the targets go to lsof in batches, every one
// of them is checked once, and an open file found by a later batch is still reported.
TEST_F(GuardTest, TwentyThousandTargetsAreBatched) {
  const std::string long_name(120, 'n');
  std::vector<fs::path> targets;
  for (int i = 0; i < 20000; ++i) {
    targets.push_back(home / (std::to_string(i) + long_name));
  }
  fs::create_directories(home);
  for (const auto& t : targets) std::ofstream(t).put('x');
  std::size_t bytes = 0;
  for (const auto& t : targets) bytes += t.native().size() + 1;
  ASSERT_GT(bytes, static_cast<std::size_t>(::sysconf(_SC_ARG_MAX)));

  auto counts = dir.path() / "counts.log";
  auto lsof = script("lsof", "echo $(($# - 2)) >> '" + counts.string() + "'\nexit 1");
  ASSERT_EQ(error_of(storage::guard_process(home, targets, tools(lsof))), "ok");
  std::ifstream in(counts);
  int runs = 0, total = 0;
  for (int n; in >> n;) ++runs, total += n;
  EXPECT_EQ(total, 20000);
  EXPECT_GT(runs, 1);

  // One target held open, in the first batch, a middle one or the last: each is reported.
  for (std::size_t held : {std::size_t{0}, targets.size() / 2, targets.size() - 1}) {
    SCOPED_TRACE(held);
    auto marking = script("lsof-mark", "for a in \"$@\"; do [ \"$a\" = '" + targets[held].string() +
                                           "' ] && echo 77; done\nexit 1");
    EXPECT_EQ(error_of(storage::guard_process(home, targets, tools(marking))), kOpen);
  }
}

// A real process that holds the target open, found by a real lsof and by the walk over the process table.
class RealProcess : public GuardTest, public ::testing::WithParamInterface<bool> {
 protected:
  storage::GuardTools chosen() {
    if (!GetParam()) return tools(platform::Paths::system().lsof);
    storage::GuardTools t = tools(dir.path() / "bin/absent");  // the walk never asks lsof
    t.proc = "/proc";
    return t;
  }
};

TEST_P(RealProcess, HoldingTargetOpen) {
  if (!GetParam() && !fs::exists(platform::Paths::system().lsof)) GTEST_SKIP() << "no lsof on this machine";
  if (GetParam() && !fs::exists("/proc/self/fd")) GTEST_SKIP() << "no process table on this machine";
  const storage::GuardTools t = chosen();
  auto target = dir.write("home/state.sqlite", "db");
  auto other = dir.write("home/other.json", "{}");
  ASSERT_EQ(error_of(storage::guard_process(home, {target, other}, t)), "ok");

  // The child opens the target itself and keeps it open (no descriptor of this process reaches a child);
  // the guard is asked once it holds it.
  common::ProcessRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", "exec /bin/sleep 30 <\"$0\"", target.string()};
  auto child = common::spawn_detached(request);
  ASSERT_TRUE(child) << child.error();
  auto holds_target = [&] {
    std::error_code ec;
    for (const auto& held : fs::directory_iterator("/proc/" + std::to_string(*child) + "/fd", ec))
      if (fs::equivalent(held.path(), target, ec)) return true;
    return false;
  };
  for (int wait = 0; wait < 500 && !holds_target(); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(holds_target());
  EXPECT_EQ(error_of(storage::guard_process(home, {other, target}, t)), kOpen);
  EXPECT_EQ(error_of(storage::guard_process(home, {target, other}, t)), kOpen);
  EXPECT_EQ(error_of(storage::guard_process(home, {other}, t)), "ok");
  // Found by the file, whatever name reaches it.
  fs::create_symlink(target, home / "link.sqlite");
  EXPECT_EQ(error_of(storage::guard_process(home, {other, home / "link.sqlite"}, t)), kOpen);
  ::kill(*child, SIGKILL);
  common::wait_process(*child);
  EXPECT_EQ(error_of(storage::guard_process(home, {other, target}, t)), "ok");
}

INSTANTIATE_TEST_SUITE_P(Guard, RealProcess, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ProcessTable" : "Lsof"); });

// A process table that cannot be read leaves the targets unverified; a missing target needs no walk.
TEST_F(GuardTest, UnreadableProcessTableCannotVerify) {
  auto target = dir.write("home/config.toml", "x");
  auto t = tools(dir.path() / "bin/absent");
  t.proc = dir.path() / "no-proc";
  EXPECT_EQ(error_of(storage::guard_process(home, {target}, t)), kUnverified);
  EXPECT_EQ(error_of(storage::guard_process(home, {home / "new.toml"}, t)), "ok");
  dir.write("no-proc", "not a folder");
  EXPECT_EQ(error_of(storage::guard_process(home, {target}, t)), kUnverified);
}

TEST_F(GuardTest, DefaultCodexHomeAsksPgrepForEachName) {
  auto lsof = script("lsof", "exit 1");
  struct Case {
    const char* name;
    const char* tail;  // runs with the process name in $2
    const char* expected;
    const char* log;
  };
  const Case cases[] = {
      {"NoneRunning", "exit 1", "ok", "-x\nCodex\n--end\n-x\ncodex\n--end\n-x\nChatGPT\n--end\n"},
      {"LowerCaseRuns", "[ \"$2\" = codex ] && { echo 501; exit 0; }; exit 1", kCodex,
       "-x\nCodex\n--end\n-x\ncodex\n--end\n"},
      {"ChatGptRuns", "[ \"$2\" = ChatGPT ] && { echo 9; exit 0; }; exit 1", kCodex,
       "-x\nCodex\n--end\n-x\ncodex\n--end\n-x\nChatGPT\n--end\n"},
      {"SuccessWithoutOutputPassed", "exit 0", "ok", "-x\nCodex\n--end\n-x\ncodex\n--end\n-x\nChatGPT\n--end\n"},
      {"OutputWithBadStatusPassed", "echo 3; exit 3", "ok", "-x\nCodex\n--end\n-x\ncodex\n--end\n-x\nChatGPT\n--end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path() / "pgrep.log");
    auto pgrep = logging_tool("pgrep", c.tail);
    EXPECT_EQ(error_of(storage::guard_process(home, {}, tools(lsof, pgrep, home))), c.expected);
    EXPECT_EQ(log_of("pgrep"), c.log);
  }
}

TEST_F(GuardTest, PgrepOnlyForTheDefaultCodexHome) {
  auto lsof = script("lsof", "exit 1");
  auto pgrep = logging_tool("pgrep", "echo 1; exit 0");
  // Another home, or no default Codex home at all: no pgrep even while Codex runs.
  EXPECT_EQ(error_of(storage::guard_process(home, {}, tools(lsof, pgrep, dir.path() / "other/.codex"))), "ok");
  EXPECT_EQ(error_of(storage::guard_process(home, {}, tools(lsof, pgrep, std::nullopt))), "ok");
  EXPECT_FALSE(fs::exists(dir.path() / "pgrep.log"));
  // Equal by components.
  EXPECT_EQ(error_of(storage::guard_process(home, {}, tools(lsof, pgrep, fs::path(home.string() + "/")))), kCodex);
  // A missing pgrep is passed over.
  EXPECT_EQ(error_of(storage::guard_process(home, {}, tools(lsof, dir.path() / "bin/absent", home))), "ok");
}

// The open-file check comes first: an open target is reported even for the default Codex home.
TEST_F(GuardTest, OpenTargetReportedBeforeCodexCheck) {
  auto target = dir.write("home/config.toml", "x");
  auto pgrep = logging_tool("pgrep", "echo 1; exit 0");
  EXPECT_EQ(error_of(storage::guard_process(home, {target}, tools(script("lsof", "echo 5"), pgrep, home))), kOpen);
  EXPECT_FALSE(fs::exists(dir.path() / "pgrep.log"));
}

class CodexHomeEnv : public GuardTest {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("CODEX_HOME")) saved = v;
  }
  void TearDown() override {
    if (saved) ::setenv("CODEX_HOME", saved->c_str(), 1);
    else ::unsetenv("CODEX_HOME");
  }
  std::optional<std::string> saved;
};

// Without explicit tools the guard uses the process-wide paths: their lsof, their pgrep and, with
// CODEX_HOME unset, the user's ".codex" folder with links resolved as the default Codex home.
TEST_F(CodexHomeEnv, UsesProcessWidePaths) {
  ::unsetenv("CODEX_HOME");
  auto target = dir.write("home/config.toml", "x");
  fs::create_directories(dir.path() / "real/.codex");
  fs::create_symlink(dir.path() / "real", dir.path() / "user");
  platform::Paths paths = platform::Paths::for_home(dir.path() / "user", std::nullopt);
  paths.proc.clear();  // lsof is asked
  paths.lsof = script("lsof", "exit 2");
  paths.pgrep = logging_tool("pgrep", "exit 1");
  platform::install_paths(paths);
  EXPECT_EQ(error_of(storage::guard_process(home, {target})), kUnverified);
  EXPECT_EQ(error_of(storage::guard_process(home, {})), "ok");
  EXPECT_FALSE(fs::exists(dir.path() / "pgrep.log"));
  EXPECT_EQ(error_of(storage::guard_process(dir.path() / "real/.codex", {})), "ok");
  EXPECT_EQ(log_of("pgrep"), "-x\nCodex\n--end\n-x\ncodex\n--end\n-x\nChatGPT\n--end\n");
  // CODEX_HOME names another default home.
  fs::remove(dir.path() / "pgrep.log");
  ::setenv("CODEX_HOME", (" " + home.string() + " ").c_str(), 1);
  EXPECT_EQ(error_of(storage::guard_process(dir.path() / "real/.codex", {})), "ok");
  EXPECT_FALSE(fs::exists(dir.path() / "pgrep.log"));
  EXPECT_EQ(error_of(storage::guard_process(home, {})), "ok");
  EXPECT_TRUE(fs::exists(dir.path() / "pgrep.log"));
  platform::install_paths(platform::Paths::system());
}

}  // namespace
