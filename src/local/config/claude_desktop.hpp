#pragma once
// The Claude desktop connection: the model rules (which identifiers the app can use through the
// gateway), display labels, the configuration library ("configLibrary/_meta.json" and one profile file
// per identifier) and the branch of the connection preview.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local/config/preview.hpp"

namespace config {

// True when the identifier, lower-cased, is matched by the accepted pattern and not by the rejected one.
bool claude_desktop_accepts(std::string_view model);

// The trimmed label when `label` is a string of at most 200 bytes, not blank, without control
// characters; otherwise the model identifier. `label` may be null (none given).
std::string claude_model_label(std::string_view model, const Json* label);

// The profile that the library index in `home` selects: none when the index or the profile is missing or
// not JSON, or appliedId is not 36 characters of lower-case hexadecimal digits and hyphens. Errors: the
// home-path check of the library folder and read failures.
Result<std::optional<Json>> active_claude_profile(const fs::path& home);

// Selects a profile in a library index: appliedId set, every entry named "Zeptu" removed and
// {"id": id, "name": "Zeptu"} appended. Errors: "invalid_config: Claude metadata must be an object",
// "invalid_config: Claude profile entries must be an array".
Result<void> select_claude_profile(Json& index, const std::string& profile_id);

// Called by the preview after its shared checks for "claude-desktop" (the home is already the "Claude-3p"
// folder). Reads the payload's "modelLabels". Draws a new profile identifier on every call.
// Edits, in order: "claude_desktop_config.json" (when it changes), "configLibrary/<id>.json" (always new:
// before text "(new file)"), "configLibrary/_meta.json". No warnings, no related files.
// Errors: "claude_desktop_incompatible_model: Claude Desktop requires an Anthropic gateway model.
// Unsupported model: <id>", "invalid_config: …", and the bounded reader's errors. Nothing is added to
// `work` on an error.
Result<void> claude_desktop_edits(const PreviewInput& input, PreviewWork& work);

}  // namespace config
