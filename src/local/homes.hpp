#pragma once
// Client default homes: the folder of each client's configuration below the user's home, unless the
// client's environment variable names an absolute folder. The variables are read at each call.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace local {

namespace fs = std::filesystem;

// Looks an environment variable up; none when unset. The default reads the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// The default home of a client: CODEX_HOME (codex-cli, codex-desktop), WORKBUDDY_CONFIG_DIR (workbuddy),
// DSH_HOME (deepseek-harness) when set, valid UTF-8 and absolute after trimming White_Space (the trimmed
// text), else the client's folder below user_home (".codex" for an unknown client).
fs::path default_config_home(std::string_view agent_id, const fs::path& user_home);
fs::path default_config_home(std::string_view agent_id, const fs::path& user_home, const EnvLookup& env);

// The default Codex home (the codex-cli rule) in canonical form when it can be resolved, else as it is;
// none when the user's home is unknown.
std::optional<fs::path> default_codex_home(const std::optional<fs::path>& user_home);
std::optional<fs::path> default_codex_home(const std::optional<fs::path>& user_home, const EnvLookup& env);

// Fills a payload's "home" when it is missing or blank, as the command surface does before dispatching:
// the default home of its agentId (a payload without a text agentId counts as "codex-desktop"), a Codex
// default replaced by its canonical path when that can be resolved. A payload that is not an object is
// left as it is. Errors: "home_unavailable" when a home must be filled and the user's home is unknown,
// "unsafe_path: …" when the default home cannot be written as text.
common::Result<void> fill_default_home(common::Json& payload, const std::optional<fs::path>& user_home);
common::Result<void> fill_default_home(common::Json& payload, const std::optional<fs::path>& user_home,
                                       const EnvLookup& env);

}  // namespace local
