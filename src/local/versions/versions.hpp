#pragma once
// Installed versions of the clients: "--version" probes of command-line tools under a hard deadline and
// output limits, desktop bundles' metadata (bundle properties, the Electron package file and archive
// header), the reduction of any output to a clean version string, and the Codex tool's built-in model
// catalogue. No probe fails: every problem becomes a status word or none.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

namespace versions {

namespace fs = std::filesystem;
using common::Json;

// The outcome of one probe; version, source and kind are set only when the status is "ok".
struct VersionInfo {
  std::optional<std::string> version;
  std::string target;  // "cli" or "desktop"
  std::string status;  // "ok", "not_installed", "spawn_failed", "read_failed", "timeout", "command_failed",
                       // "unrecognized_output", "empty_output", "metadata_unavailable"
  std::optional<std::string> source;  // "cli-command", "macos-bundle", "electron-package", "electron-asar",
                                      // "macos-build"
  std::optional<std::string> kind;    // "application", or "build" for "macos-build"

  // Sets version, versionSource, versionKind, versionTarget and versionStatus on a JSON object (none as
  // null); other keys stay. A value that is not an object becomes one.
  Json& attach(Json& object) const;
};

// Limits of the "--version" probe and the bundle-property read.
inline constexpr std::chrono::milliseconds kProbeDeadline{3000};
inline constexpr std::chrono::milliseconds kProbeDrain{200};
inline constexpr std::size_t kProbeOutputLimit = 64 * 1024;
// Limits of the built-in model listing.
inline constexpr std::chrono::milliseconds kModelsDeadline{5000};
inline constexpr std::chrono::milliseconds kModelsDrain{500};
inline constexpr std::size_t kModelsOutputLimit = 4 * 1024 * 1024;
// Standard error is kept up to this size whatever the standard-output limit.
inline constexpr std::size_t kStderrLimit = 64 * 1024;

struct ProbeOutput {
  std::string out;  // standard output, invalid UTF-8 replaced by U+FFFD
  std::string err;  // standard error, likewise
  bool out_was_utf8 = true;  // false when standard output held invalid UTF-8 before the replacement
};

// Runs a child to its exit (then drains its pipes for at most `drain`, never past the deadline) or to its
// deadline, counted from the start; its whole process group is killed when the run ends. The error is a
// status word: "spawn_failed", "read_failed", "timeout" or "command_failed" (a non-zero exit or a signal).
common::Result<ProbeOutput> run_probe(common::ProcessRequest child, std::chrono::milliseconds deadline,
                                      std::chrono::milliseconds drain, std::size_t stdout_limit);

// The version of a command-line tool from its "--version" output (target "cli").
VersionInfo cli(const std::optional<fs::path>& tool);
// The version of a desktop application bundle (target "desktop").
VersionInfo desktop(std::string_view agent_id, const std::optional<fs::path>& bundle);

// The first output line that announces a version, cleaned; none when no line does.
std::optional<std::string> cli_text(std::string_view output);
// A version text without blanks, byte-order marks and a leading "v"; none unless it is a dotted version
// of two to four numbers (with optional pre-release and build suffixes) that is not all zeros and holds
// at most 128 bytes.
std::optional<std::string> clean_version(std::string_view text);
// The clean "version" of a package file whose "name" or "productName" is one of the client's own package
// names (ASCII case ignored); none otherwise.
std::optional<std::string> package_version(std::string_view agent_id, const Json& package);

// The built-in model listing of one Codex tool.
struct BundledListing {
  Json value;               // the whole standard output, parsed as one JSON value
  bool was_utf8 = true;     // false when the output held invalid UTF-8 (replaced by U+FFFD before parsing)
};

// The built-in model listing of a Codex tool: "debug models --bundled" run with a scratch CODEX_HOME,
// without API keys in its environment and in a session of its own (no controlling terminal); none when
// it fails or prints no JSON. The outcome, a listing or none, is kept for the life of the process while
// the tool's file (links followed) keeps its identity, size and times, so the capabilities, the model
// catalogue and a repeated preview share one run of the tool (and a tool that hangs costs its deadline
// once); an updated or replaced tool is run again.
std::shared_ptr<const BundledListing> bundled_listing(const fs::path& tool);

// The listing of the "codex" tool on the command-line search folders; none when the tool is missing,
// fails or prints no JSON.
std::optional<Json> bundled_models();

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace versions
