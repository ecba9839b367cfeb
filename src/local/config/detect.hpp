#pragma once
// Detection of the configuration clients: where a client keeps its configuration, whether that points at
// the gateway (and with which model and effort), whether the tool or application is installed and
// runnable, and its version. Reads leniently and changes nothing: a missing, malformed or hand-written
// configuration reads as not connected; only a file that exists but cannot be read fails.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace config {

namespace fs = std::filesystem;
using common::Json;
using common::Result;

// What a client's configuration says about the gateway. A well-formed configuration that points
// elsewhere still reports its model (and effort).
struct GatewayDetection {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> model_label;
  std::optional<std::string> incompatible_model;
  bool gateway = false;   // the configuration points at the gateway
  bool preserve = false;  // the Codex managed provider route (keeps the ChatGPT sign-in)
};

// The configuration file of a client below its home ("config.toml", "settings.json" or
// "claude_desktop_config.json"); empty for an identifier that is not served here.
fs::path config_file(std::string_view agent_id, const fs::path& home);

// Reads the client's configuration at `config_path` (in `home`). Errors: a file that exists but cannot be
// read, and the Claude desktop library's read errors.
Result<GatewayDetection> configured_gateway(std::string_view agent_id, const fs::path& home, const fs::path& config_path);

// Answers detect for the five configuration clients: the DetectionRecord. Errors:
// "invalid_input: agentId is required", "unsupported_agent: …", the home rule's errors and read errors.
Result<Json> detect(const Json& payload);

}  // namespace config
