#pragma once
// Where the configuration clients are: the identifiers served here, a client's configuration home, the
// command-line tools on the search folders (and the PATH they are started with), the desktop applications
// recognised by their bundle properties, and two lenient readers of client JSON files. Nothing here
// writes; lookups never fail, they answer none.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

namespace config {

namespace fs = std::filesystem;
using common::Json;
using common::Result;

// True for "codex-cli", "codex-desktop", "claude-cli", "claude-desktop" and "kimi-code" (exact).
bool supported(std::string_view agent_id);

// The client's configuration home from the payload's "home" (the home-path rule of the store). For
// "claude-desktop" a home whose last component is exactly "Claude" becomes its sibling "Claude-3p",
// checked by the same rule.
Result<fs::path> config_home(std::string_view agent_id, const Json& payload);

// The command-line search folders: PATH's entries in order, the per-user tool folders below the home,
// then the fixed system folders (duplicates kept).
std::vector<fs::path> cli_search_dirs();
// The first executable regular file (links followed, any execute bit) named `tool` in an absolute folder
// of the list; relative and empty entries are skipped.
std::optional<fs::path> find_cli(const std::vector<fs::path>& dirs, std::string_view tool);
// find_cli over cli_search_dirs().
std::optional<fs::path> path_command(std::string_view tool);
// The child description of a tool: the program with PATH set to the tool's own folder followed by the
// search folders (the inherited PATH when an entry holds ":"). The caller adds the arguments and limits.
common::ProcessRequest cli_command(const fs::path& tool);
// The installed-tool check before a connection: "agent_not_found: Install the CLI before connecting" for
// no tool, "cli_unavailable: CLI failed to start or returned an error" when its "--version" probe could
// not start it or it failed.
Result<void> require_cli(const std::optional<fs::path>& tool);

// One value of a bundle's "Contents/Info.plist" (trimmed, leading byte-order marks removed); none when
// the file is missing, the key is absent, the value is empty or the reader fails.
std::optional<std::string> bundle_value(const fs::path& bundle, std::string_view key);
// The first bundle, folder by folder and name by name, whose CFBundleIdentifier equals `bundle_id` and
// whose CFBundleExecutable names an executable file in "Contents/MacOS".
std::optional<fs::path> find_desktop(const std::vector<fs::path>& dirs, std::string_view bundle_id,
                                     const std::vector<std::string>& names);
// The installed desktop application of a client (the application folders of the platform paths); none
// for a client that has no desktop application.
std::optional<fs::path> installed_desktop(std::string_view agent_id);

// A client JSON file: none when it is missing or is not valid JSON; the bounded reader's error when it
// exists but cannot be read (not a regular file, over 4 MiB, a read error).
Result<std::optional<Json>> read_json_config(const fs::path& path);
// Whether a Codex "auth.json" value holds a ChatGPT sign-in: a non-blank tokens.access_token string and
// an auth_mode that is absent or "chatgpt".
bool has_chatgpt_login(const Json& auth);

// An executable file: with links followed, a regular file with at least one execute bit.
bool is_executable_file(const fs::path& path);

}  // namespace config
