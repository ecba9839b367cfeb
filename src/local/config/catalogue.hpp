#pragma once
// The model catalogue of a Codex connection ("zeptu-models.json" in the Codex home): one entry per
// selected model, with its reasoning levels from the payload's "reasoning" capabilities or the built-in
// table, and the base instruction text supplied at build time.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace config {

// The catalogue file name in the Codex home.
inline constexpr std::string_view kCodexCatalogFile = "zeptu-models.json";

// The base instruction text written into every catalogue entry (a build input).
std::string_view codex_base_instructions();

// {"models": [entry...]}: one entry per model in list order (the default model first, priority 0).
// The payload's "reasoning" object (model identifier to capabilities) is read; nothing else. Cannot fail.
common::Json codex_catalog(const std::vector<std::string>& models, const common::Json& payload);

}  // namespace config
