#pragma once
// The Codex history migration plan: every session record of a Codex home whose model provider is another,
// non-blank name is rewritten to "openai" (as line patches of its session log), and the matching thread
// rows of the home's state databases are counted for the same rewrite. Nothing is written here: the plan
// is registered and applied like every other plan.
#include "common/json.hpp"
#include "common/result.hpp"

namespace history {

// The provider name every migrated record gets.
inline constexpr const char* kProvider = "openai";
// The client every history plan belongs to.
inline constexpr const char* kAgentId = "codex-desktop";

// Answers the local operation "history_preview": reads "home" and "includeArchived" (a boolean; anything
// else counts as true), scans the home and answers the registered plan's preview.
common::Result<common::Json> preview(const common::Json& payload);

}  // namespace history
