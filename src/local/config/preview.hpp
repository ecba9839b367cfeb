#pragma once
// The connection preview of the configuration clients: the shared payload checks, the model list, the
// construction of one file edit with its hashes and hidden or redacted preview texts, the running-process
// guard and the registration of the plan. The Claude Code and Kimi Code writers live here; the Codex and
// Claude desktop writers are separate branches that fill the same working state. Nothing here writes a
// client file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local/storage/plan.hpp"

namespace config {

namespace fs = std::filesystem;
using common::Json;
using common::Result;

// At most this many models in one connection, and this many bytes in one model identifier.
inline constexpr std::size_t kMaxModels = 128;
inline constexpr std::size_t kMaxModelBytes = 200;
// Largest API key accepted.
inline constexpr std::size_t kMaxApiKeyBytes = 4096;

// The ordered model list of a connection, the default first: the default alone without a "models" key,
// else the payload's "models" without repeats with the default moved to the front. Errors:
// "invalid_model: Invalid model identifier", "invalid_model: models must be an array of model IDs",
// "invalid_model: Select between 1 and 128 models", "invalid_model: Invalid model identifier in models",
// "invalid_model: The default model must be included in models".
Result<std::vector<std::string>> selected_models(const Json& payload, const std::string& default_model);

// Appends the edit of one whole file unless `after` equals the existing `before` byte for byte. The hashes
// are the content hashes of both texts (none before for a new file). Preview texts: an "auth.json", or a
// "config.toml" whose old or new text holds "experimental_bearer_token", shows only fixed hidden texts;
// any other file shows "(new file)" or its redacted old text, and its redacted new text.
Result<void> push_edit(std::vector<storage::FileEdit>& edits, const fs::path& path,
                       const std::optional<std::string>& before, std::string after);

// What a client's writer adds to the plan, in order.
struct PreviewWork {
  std::vector<storage::FileEdit> edits;
  std::vector<std::string> warnings;
  std::vector<storage::RelatedFile> related;  // files that must be unchanged at apply
};

// The checked inputs that every writer receives.
struct PreviewInput {
  const Json& payload;               // the whole payload (writers read their own optional keys)
  std::string agent_id;              // exactly as given
  fs::path home;                     // resolved by config_home
  std::string api_key;               // checked, untrimmed
  std::vector<std::string> models;   // selected_models: the default model first
};

// The pretty JSON text of a client JSON file (sorted keys, two-space indentation, no final newline), or
// "invalid_config: <error>" when a text in it is not UTF-8.
Result<std::string> pretty_config(const Json& value);

// A client JSON file read so that the numbers the connection does not own keep their text when it is
// written back with the same `numbers` (pretty_config below), or read as it stands when `numbers` is null
// (a file that is only looked at): none gives an empty object; a parse failure gives "invalid_config: "
// and the parser's message without the bytes it quotes (a file's keys and tokens may be among them).
Result<Json> read_config_json(const std::optional<std::string>& bytes, common::ExactNumbers* numbers);
// pretty_config of a value read by read_config_json, each number written with the text it was read with.
Result<std::string> pretty_config(const Json& value, const common::ExactNumbers& numbers);

// Process environment variables that are set (even to an empty value), in the given order.
std::vector<std::string> set_environment(std::initializer_list<const char*> names);

// The Claude Code and Kimi Code writers on a checked input.
Result<void> claude_cli_edits(const PreviewInput& input, PreviewWork& work);
Result<void> kimi_edits(const PreviewInput& input, PreviewWork& work);

// The service's API origin (scheme and host), and the gateway base URL: the origin followed by "/v1".
std::string api_origin();
std::string gateway_base_url();

// Answers connection_preview for the five configuration clients: the registered plan's PlanPreview.
Result<Json> preview(const Json& payload);

}  // namespace config
