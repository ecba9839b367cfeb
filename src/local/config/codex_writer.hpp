#pragma once
// The Codex branch of the connection preview ("codex-cli" and "codex-desktop" share one home): the model
// catalogue, "config.toml" (route, model, reasoning effort, catalogue path, active profile in step) and,
// on the API-key route, "auth.json".
#include "common/result.hpp"
#include "local/config/preview.hpp"

namespace config {

// Called by the preview after its shared checks, for "codex-cli" and "codex-desktop". The catalogue's base
// instructions are those of the client being connected (codex_instructions_for). Reads the payload's
// "preserveCodexLogin" (a JSON boolean, else false), "reasoning" and "reasoningEffort".
//
// Edits, in order: "zeptu-models.json", "config.toml", then "auth.json" on the API-key route (each only
// when its bytes change). On the login-preserving route "auth.json" is a related file (with its content
// hash, none when missing). Warnings, in order: provider change, removed forced_login_method,
// process-environment overrides.
// Errors: "invalid_config: …" (decoding, TOML, JSON, active profile, auth.json not an object),
// "codex_login_required: ChatGPT login is missing or disabled", "codex_provider_conflict: …",
// "invalid_model: Unsupported reasoning effort", "invalid_model: Model catalog exceeds the configuration
// size limit", and the bounded reader's errors. Nothing is added to `work` on an error.
Result<void> codex_edits(const PreviewInput& input, PreviewWork& work);

}  // namespace config
