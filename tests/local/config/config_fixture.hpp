#pragma once
// A fixture machine for the configuration clients: a temporary tree with a client home, a tool folder and
// an application folder, platform paths pointed at them (a quiet lsof, a recording launcher and terminal),
// and helpers to set process environment variables for one test.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "local/config/preview.hpp"
#include "support/fake_clients.hpp"
#include "support/temp_dir.hpp"

namespace config_fixture {

namespace fs = std::filesystem;
using common::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_tool;

// Every process variable that a configuration client's preview, detection or diagnosis looks at.
inline const std::vector<std::string> kClientVariables = {
    "OPENAI_BASE_URL", "OPENAI_API_KEY", "CODEX_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN"};

// Sets (a value) or unsets (none) process variables for the life of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// None of the client variables set.
inline std::map<std::string, std::optional<std::string>> no_client_variables() {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& name : kClientVariables) out[name] = std::nullopt;
  return out;
}

// A fake Codex client in `dir` whose "debug models --bundled" prints the bytes of `listing` (kept in a
// file beside it), after running `before`; any other call prints its version.
inline fs::path write_listing_client(const fs::path& dir, const std::string& listing, const std::string& before = "") {
  fs::create_directories(dir);
  std::ofstream(dir / "listing.json", std::ios::binary | std::ios::trunc) << listing;
  return testing_support::write_codex(
      dir, "if [ \"$*\" != 'debug models --bundled' ]; then echo 'codex-cli 0.60.0'; exit 0; fi\n" + before +
               "/bin/cat '" + (dir / "listing.json").string() + "'");
}

// A realistic base instruction text of `size` bytes: lines of prose with quotes, backslashes and non-ASCII
// letters, as a client's own instructions hold them (JSON escaping makes the catalogue larger than the text).
inline std::string instruction_text(std::size_t size) {
  const std::string line = "- Prefer `rg` for searching; quote \"C:\\\\paths\" and keep the user's änderungen.\n";
  std::string text;
  while (text.size() + line.size() <= size) text += line;
  return text + std::string(size - text.size(), '.');
}

// The longest model list that a connection takes.
inline std::vector<std::string> many_models() {
  std::vector<std::string> models;
  for (std::size_t i = 0; i < config::kMaxModels; ++i) models.push_back("gateway-model-" + std::to_string(i));
  return models;
}

struct Machine {
  TempDir tmp{"zeptu-config"};
  fs::path root = fs::canonical(tmp.path());
  fs::path home = root / "home";
  fs::path tools = root / "tools";
  fs::path apps = root / "Applications";
  fs::path fakes = root / "fakes";
  fs::path launcher_log = root / "launcher.log";
  fs::path terminal_log = root / "terminal.log";
  platform::Paths paths;

  Machine() {
    fs::create_directories(home);
    fs::create_directories(tools);
    fs::create_directories(apps);
    paths = testing_support::fixture_paths({tools}, {apps});
    paths.lsof = write_tool(fakes, "lsof", "exit 1");
    paths.pgrep = write_tool(fakes, "pgrep", "exit 1");
    paths.launcher = testing_support::write_recording_tool(fakes, "open", launcher_log);
    paths.terminal = {testing_support::write_recording_tool(fakes, "terminal", terminal_log).string(), "-a", "Terminal"};
  }

  // Writes a file below the home and answers its path.
  fs::path write(const std::string& relative, const std::string& bytes) const {
    const fs::path path = home / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  std::string read(const std::string& relative) const { return read_file(home / relative); }

  Json payload(const std::string& agent, Json extra = Json::object()) const {
    extra["agentId"] = agent;
    if (!extra.contains("home")) extra["home"] = home.string();
    return extra;
  }
};

}  // namespace config_fixture
