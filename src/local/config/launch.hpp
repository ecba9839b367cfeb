#pragma once
// Launch, diagnosis and download of the configuration clients, and the result records of these three
// operations that every client family answers with. None of them writes a file; launching and opening a
// page go through the platform's default-handler launcher (a terminal window through its terminal
// command).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace config {

namespace fs = std::filesystem;
using common::Json;
using common::Result;

// The answer of agent_launch: {"agentId","installPath","launched"}.
struct LaunchResult {
  std::string agent_id;
  std::string install_path;  // the application bundle, or the command-line tool
  bool launched = true;
  Json to_json() const;
};

// One check of a diagnosis: {"id","message","ok"} with "path" on the "config" check and "variable" on an
// "environment" check.
struct DiagnoseCheck {
  std::string id;  // "agent", "config", "zeptu" or "environment"
  bool ok = false;
  std::string message;
  std::optional<Json> path;             // set on "config" only (null allowed)
  std::optional<std::string> variable;  // set on "environment" only
  Json to_json() const;
};

// The answer of agent_diagnose: {"agentId","checks","detection","home","ok"}.
struct DiagnoseReport {
  std::string agent_id;
  std::string home;
  std::vector<DiagnoseCheck> checks;
  bool ok = false;
  Json detection;  // the family's whole DetectionRecord
  Json to_json() const;
};

// The answer of agent_download: {"agentId","opened","url"}.
struct DownloadResult {
  std::string agent_id;
  std::string url;
  bool opened = false;
  Json to_json() const;
};

// Starts the client: a desktop application is opened through the launcher, a command-line client gets a
// terminal window. Errors: "invalid_input: agentId is required", "agent_not_found: Install <id or tool>
// first", "launch_failed: …", "unsupported_agent: Unknown terminal client".
Result<Json> launch(const Json& payload);
// Detection plus the checks agent, config, zeptu and one environment check per overriding variable that
// is set. A failed check is reported, not an error; the detection's error is returned unchanged.
Result<Json> diagnose(const Json& payload);
// The client's download or setup page, opened in the default browser unless "open" is the JSON false.
// Errors: "invalid_input: agentId is required", "unsupported_agent: No official download URL is
// configured", "download_failed: …".
Result<Json> download(const Json& payload);

// The "agent" check of a detection record: available, or installed but failing, or not found.
DiagnoseCheck agent_check(const Json& detection);
// Opens an application bundle with the launcher; "launch_failed: <error>" when that fails.
Result<void> launch_desktop(const fs::path& bundle);

// The answer of agent_download for a client whose page is url: the page opened in the default browser
// unless the payload's "open" is the JSON false. Error: "download_failed: …".
Result<Json> open_download(const std::string& agent_id, const std::string& url, const Json& payload);

// The download page of a configuration client; none for any other identifier.
std::optional<std::string> download_url(const std::string& agent_id);

}  // namespace config
