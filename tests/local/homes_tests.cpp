// Client default homes and the environment rule; filling a payload's missing home.
#include "local/homes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;

// The lambda captures the map by value, so the lookup stays valid after the argument is gone. A
// name missing from the map gives nullopt and a name mapped to "" gives an empty string, which
// keeps "unset" and "set but empty" apart.
local::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The empty lookup keeps variables set on the host out of the result. An id outside the known set
// gets the Codex folder, so "something-else" expects /home/u/.codex.
TEST(DefaultConfigHome, DefaultsBelowTheUserHome) {
  const fs::path home = "/home/u";
  struct Case {
    std::string agent_id;
    fs::path expected;
  } cases[] = {
      {"codex-cli", "/home/u/.codex"},
      {"codex-desktop", "/home/u/.codex"},
      {"claude-cli", "/home/u/.claude"},
      {"claude-desktop", "/home/u/Library/Application Support/Claude-3p"},
      {"kimi-code", "/home/u/.kimi"},
      {"workbuddy", "/home/u/.workbuddy"},
      {"deepseek-harness", "/home/u/.dsh"},
      {"something-else", "/home/u/.codex"},
      {"Codex-CLI", "/home/u/.codex"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local::default_config_home(c.agent_id, home, env_of({})), c.expected) << c.agent_id;
  }
}

// A value is trimmed first, Unicode blanks such as U+00A0 and U+3000 included, and is then used
// only if it is an absolute path in valid UTF-8. So " \t/custom/codex \n" gives /custom/codex,
// while "relative/codex", a blank value and one holding the byte 0xff all give the default below
// the user home.
TEST(DefaultConfigHome, EnvironmentRule) {
  const fs::path home = "/home/u";
  struct Case {
    std::string agent_id;
    std::map<std::string, std::string> env;
    fs::path expected;
  } cases[] = {
      {"codex-cli", {{"CODEX_HOME", "/custom/codex"}}, "/custom/codex"},
      {"codex-desktop", {{"CODEX_HOME", " \t/custom/codex \n"}}, "/custom/codex"},
      {"codex-cli", {{"CODEX_HOME", "\u00a0/nbsp/trimmed\u3000"}}, "/nbsp/trimmed"},
      {"codex-cli", {{"CODEX_HOME", "relative/codex"}}, "/home/u/.codex"},
      {"codex-cli", {{"CODEX_HOME", "   "}}, "/home/u/.codex"},
      {"codex-cli", {{"CODEX_HOME", ""}}, "/home/u/.codex"},
      {"codex-cli", {{"CODEX_HOME", "/bad\xff/utf8"}}, "/home/u/.codex"},
      {"workbuddy", {{"WORKBUDDY_CONFIG_DIR", "/wb"}}, "/wb"},
      {"deepseek-harness", {{"DSH_HOME", " /dsh "}}, "/dsh"},
      // Each variable belongs to its own clients only.
      {"workbuddy", {{"CODEX_HOME", "/custom/codex"}}, "/home/u/.workbuddy"},
      {"claude-cli", {{"CODEX_HOME", "/custom/codex"}}, "/home/u/.claude"},
      {"unknown", {{"CODEX_HOME", "/custom/codex"}}, "/home/u/.codex"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local::default_config_home(c.agent_id, home, env_of(c.env)), c.expected) << c.agent_id;
  }
}

// The variables are read from the process environment at each call.
TEST(DefaultConfigHome, ReadsTheProcessEnvironmentAtEachCall) {
  const char* saved = std::getenv("DSH_HOME");
  // The value is copied because a later setenv or unsetenv may invalidate the pointer from getenv.
  // An empty optional records that the variable was not set.
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("DSH_HOME", "/first", 1);
  EXPECT_EQ(local::default_config_home("deepseek-harness", "/home/u"), fs::path("/first"));
  ::setenv("DSH_HOME", "/second", 1);
  // A value remembered from the first call would still give /first here.
  EXPECT_EQ(local::default_config_home("deepseek-harness", "/home/u"), fs::path("/second"));
  ::unsetenv("DSH_HOME");
  EXPECT_EQ(local::default_config_home("deepseek-harness", "/home/u"), fs::path("/home/u/.dsh"));
  // The checks above are EXPECT, not ASSERT, so a failed one still reaches this restore. If the
  // variable was unset at the start, the unsetenv above has already put that state back.
  if (keep) ::setenv("DSH_HOME", keep->c_str(), 1);
}

TEST(DefaultCodexHome, CanonicalWhenItResolves) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp.path() / "real-codex");
  fs::create_directories(tmp.path() / "user");
  // The link makes the canonical path differ from the plain join user/.codex, so the first check
  // below can tell them apart.
  fs::create_directory_symlink(tmp.path() / "real-codex", tmp.path() / "user/.codex");
  // The expected path is built from tmp.path(), so this equality also needs the temporary path
  // itself to contain no symlinks.
  EXPECT_EQ(local::default_codex_home(tmp.path() / "user", env_of({})), tmp.path() / "real-codex");
  // Nothing exists at none/.codex, so it cannot be resolved and the plain join is answered instead
  // of an error.
  EXPECT_EQ(local::default_codex_home(tmp.path() / "none", env_of({})), tmp.path() / "none/.codex");
  // Without a user home there is no answer, even though CODEX_HOME holds an absolute path.
  EXPECT_EQ(local::default_codex_home(std::nullopt, env_of({{"CODEX_HOME", "/x"}})), std::nullopt);
}

TEST(FillDefaultHome, FillsMissingOrBlankHomes) {
  testing_support::TempDir tmp;
  const fs::path user = tmp.path() / "user";
  fs::create_directories(tmp.path() / "linked-codex");
  fs::create_directories(user);
  fs::create_directory_symlink(tmp.path() / "linked-codex", user / ".codex");
  // This link points at the same folder as .codex on purpose: if the Claude default were resolved
  // too, its row would give linked-codex instead of the link's own path.
  fs::create_directory_symlink(tmp.path() / "linked-codex", user / ".claude");
  struct Case {
    Json payload;
    Json home;  // expected "home" afterwards
  } cases[] = {
      // Without agentId the payload counts as codex-desktop; a Codex default is made canonical.
      {Json::object(), (tmp.path() / "linked-codex").string()},
      {Json{{"home", "  "}, {"agentId", "codex-cli"}}, (tmp.path() / "linked-codex").string()},
      // Other clients keep their default as it is.
      {Json{{"agentId", "claude-cli"}}, (user / ".claude").string()},
      {Json{{"agentId", "kimi-code"}, {"home", ""}}, (user / ".kimi").string()},
      {Json{{"agentId", 5}}, (tmp.path() / "linked-codex").string()},
      // A given home is kept.
      {Json{{"agentId", "codex-cli"}, {"home", "/given"}}, "/given"},
  };
  // Each case is copied because the call writes "home" into the payload. The text taken before the
  // call lets a failure message show the input, not the filled result.
  for (auto c : cases) {
    auto before = c.payload.dump();
    ASSERT_TRUE(local::fill_default_home(c.payload, user, env_of({}))) << before;
    EXPECT_EQ(c.payload["home"], c.home) << before;
  }
  // A missing home needs the user home to build a default, so its absence is an error here. The
  // next payload already has a home and succeeds without one.
  Json payload = Json::object();
  EXPECT_EQ(local::fill_default_home(payload, std::nullopt, env_of({})).error(), "home_unavailable");
  Json kept{{"home", "/given"}};
  EXPECT_TRUE(local::fill_default_home(kept, std::nullopt, env_of({})));
  // A payload that is not an object counts as success and is left as it was.
  Json not_object = 3;
  EXPECT_TRUE(local::fill_default_home(not_object, user, env_of({})));
  EXPECT_EQ(not_object, Json(3));
}

}  // namespace
