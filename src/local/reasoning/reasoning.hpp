#pragma once
// Reasoning-effort capabilities of Codex models: the levels a model accepts and the one to preselect,
// taken from the model entry itself, else from the installed Codex tool's built-in catalogue, else from
// a fixed table.
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace reasoning {

using common::Json;

// The nine effort levels in their fixed order.
inline constexpr std::string_view kLevels[] = {"none", "minimal", "low", "medium", "high",
                                               "xhigh", "max", "ultra", "persistent"};
// Most model entries accepted by one capabilities call.
inline constexpr std::size_t kMaxEntries = 4096;

// {"levels": [...], "default": level or null} from a value's "levels" (when the key exists) or
// "supported_reasoning_levels" array and its "default" or "default_reasoning_level"; none when the chosen
// value is not an array.
std::optional<Json> normalize(const Json& value);
// The built-in capabilities of a model identifier (without "openai/"), or null.
Json fallback(std::string_view model);
// codex_capabilities: the payload's "entries" mapped by their "id" to capabilities or null. Errors:
// "invalid_model: Invalid Codex directory" (entries missing, not an array, over 4096 items) and
// "invalid_input: id is required".
common::Result<Json> capabilities(const Json& payload);

}  // namespace reasoning
