/*
 * Looks a client up in a fixed rule table and turns its rule into a folder: the path in the
 * client's environment variable when that is usable, otherwise a folder below the user's home. The
 * overloads without a lookup argument pass process_env to those that take one. The Codex and
 * payload functions build on default_config_home and then try to resolve the result on the file
 * system. Nothing is remembered between calls.
 */
#include "local/homes.hpp"

#include <cstdlib>
#include <system_error>

#include "common/path.hpp"
#include "common/unicode.hpp"

namespace local {
namespace {

struct HomeRule {
  std::string_view agent_id;
  const char* variable;  // nullptr: none
  std::string_view folder;
};

constexpr HomeRule kRules[] = {
    {"codex-cli", "CODEX_HOME", ".codex"},
    {"codex-desktop", "CODEX_HOME", ".codex"},
    {"claude-cli", nullptr, ".claude"},
    {"claude-desktop", nullptr, "Library/Application Support/Claude-3p"},
    {"kimi-code", nullptr, ".kimi"},
    {"workbuddy", "WORKBUDDY_CONFIG_DIR", ".workbuddy"},
    {"deepseek-harness", "DSH_HOME", ".dsh"},
};

bool is_codex(std::string_view agent_id) { return agent_id == "codex-cli" || agent_id == "codex-desktop"; }

}  // namespace

// A variable that is set but empty gives an empty string, not none; default_config_home then turns
// it down because it does not start with '/'.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path default_config_home(std::string_view agent_id, const fs::path& user_home) {
  return default_config_home(agent_id, user_home, process_env);
}

fs::path default_config_home(std::string_view agent_id, const fs::path& user_home, const EnvLookup& env) {
  const char* variable = nullptr;
  // These starting values serve an unknown client: no variable is read for it, so CODEX_HOME has
  // no effect there.
  std::string_view folder = ".codex";
  for (const auto& rule : kRules) {
    if (rule.agent_id == agent_id) {
      variable = rule.variable;
      folder = rule.folder;
      break;
    }
  }
  if (variable != nullptr) {
    if (auto value = env(variable); value && common::is_valid_utf8(*value)) {
      // " /opt/x " yields /opt/x, while "~/x" and "x" fall through to the folder below user_home.
      std::string_view trimmed = common::trim_white_space(*value);
      if (trimmed.starts_with('/') && trimmed.find('\0') == std::string_view::npos) return fs::path(std::string(trimmed));
    }
  }
  return user_home / fs::path(std::string(folder));
}

std::optional<fs::path> default_codex_home(const std::optional<fs::path>& user_home) {
  return default_codex_home(user_home, process_env);
}

std::optional<fs::path> default_codex_home(const std::optional<fs::path>& user_home, const EnvLookup& env) {
  if (!user_home) return std::nullopt;
  fs::path home = default_config_home("codex-cli", *user_home, env);
  // With an error code, canonical reports a folder that does not exist here instead of throwing.
  std::error_code ec;
  fs::path resolved = fs::canonical(home, ec);
  return ec ? home : resolved;
}

common::Result<void> fill_default_home(common::Json& payload, const std::optional<fs::path>& user_home) {
  return fill_default_home(payload, user_home, process_env);
}

common::Result<void> fill_default_home(common::Json& payload, const std::optional<fs::path>& user_home,
                                       const EnvLookup& env) {
  if (!payload.is_object()) return {};
  // This comes before the user_home check, so a payload that brings its own home succeeds even
  // when the user's home is unknown.
  if (auto current = common::string_member(payload, "home"); current && !common::is_blank(*current)) return {};
  if (!user_home) return common::fail("home_unavailable");
  std::string agent_id = common::string_member(payload, "agentId").value_or("codex-desktop");
  fs::path home = default_config_home(agent_id, *user_home, env);
  // An unknown client gets the ".codex" folder too, but is not resolved, since only the two Codex
  // identifiers pass this test.
  if (is_codex(agent_id)) {
    std::error_code ec;
    fs::path resolved = fs::canonical(home, ec);
    if (!ec) home = std::move(resolved);
  }
  // Converted after resolving, because a link's target can bring in other bytes. The payload is
  // written only once this succeeds, so an error leaves it unchanged.
  auto text = common::path_text(home);
  if (!text) return common::fail("unsafe_path: Path is not valid UTF-8");
  payload["home"] = *text;
  return {};
}

}  // namespace local
