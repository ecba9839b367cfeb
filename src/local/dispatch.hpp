#pragma once
// The one entry of every local operation: the operation is matched by its exact name and routed to the
// plan and backup operations of the store, the reasoning capabilities, the history plan, or one of the
// three client families chosen by the payload's agentId. Every answer is one JSON value or one local error
// text, returned unchanged from the function it was routed to.
#include <filesystem>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local/error.hpp"
#include "local/homes.hpp"
#include "local/services.hpp"

namespace local {

// Answers one local operation. "unknown_operation: Unsupported local operation" for a name that is none of
// the fourteen. Several dispatches may run at once; the dispatcher holds no lock.
Result<Json> dispatch(std::string_view operation, const Json& payload, const fs::path& data_dir);

// The installed-client guard run before connection_preview: the client's command-line tool or desktop
// application must be installed. Errors: "invalid_input: agentId is required", "agent_not_found: …",
// "cli_unavailable: …", "unsupported_agent: Unknown client".
Result<void> require_installed(const Json& payload);

}  // namespace local
