#pragma once
// The model catalogue of a Codex connection ("zeptu-models.json" in the Codex home): one entry per
// selected model, with its reasoning levels from the payload's "reasoning" capabilities or the built-in
// table, and the base instruction text that the connected Codex client gives its own default model (the
// text supplied at build time when the client cannot give it).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "local/versions/versions.hpp"

namespace config {

// The catalogue file name in the Codex home.
inline constexpr std::string_view kCodexCatalogFile = "zeptu-models.json";

// Largest base instruction text taken from a client's model listing.
inline constexpr std::size_t kMaxListedInstructionBytes = 64 * 1024;

// The base instruction text supplied at build time, written when the client gives none.
std::string_view codex_base_instructions();

// The Codex client that a connection of `agent_id` configures: the "codex" tool on the command-line
// search folders for "codex-cli", the "codex" tool inside the installed desktop application
// ("Contents/Resources/codex") for "codex-desktop"; none when it is not there (or for another client).
std::optional<std::filesystem::path> codex_client(std::string_view agent_id);

// The "base_instructions" of the listing's default model: the object item of its "models" array with the
// lowest numeric "priority" (items without one come after all others; the first on a tie). None unless
// that text is a string that is not blank, was valid UTF-8 as the client printed it, and holds at most
// kMaxListedInstructionBytes bytes.
std::optional<std::string> listed_base_instructions(const versions::BundledListing& listing);

// The base instruction text of a connection of `agent_id`: the connected client's own (from its model
// listing, shared with the reasoning capabilities), else the build input.
std::string codex_instructions_for(std::string_view agent_id);

// {"models": [entry...]}: one entry per model in list order (the default model first, priority 0), every
// entry carrying `base_instructions`. The payload's "reasoning" object (model identifier to capabilities)
// is read; nothing else. Cannot fail.
common::Json codex_catalog(const std::vector<std::string>& models, const common::Json& payload,
                           std::string_view base_instructions);

}  // namespace config
