#pragma once
// The disconnect of a client: its connection backups in its configuration home are restored newest
// first, under the write lock and the home lock files for the whole chain, until the client no longer
// reports itself connected to the gateway. Changed files are merged by their client's merger; with
// conflict review the caller gets the RestoreConflict of the first backup that has one and confirms it
// with its token in a second call.
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace storage {

namespace fs = std::filesystem;

// The configuration home of a client from its identifier and the payload (the client configuration's
// home rule, which rewrites the Claude desktop home to the folder of its gateway mode).
using ClientHome = std::function<common::Result<fs::path>(std::string_view agent_id, const common::Json& payload)>;

// Answers {"backupId","restartRequired":true,"restored":true,"restoredCount"} (backupId: the payload's),
// or, with "reviewConflicts" true, the RestoreConflict of the first backup of the chain that has one.
// Payload keys: agentId and backupId (required), home, reviewConflicts (only the JSON value true counts),
// conflictToken (read only with reviewConflicts true, and only as a text). Between two backups the
// client's detect (through the dispatcher's family table) decides whether the next older one is
// restored too: it is while the record's "connected" is true or its "incompatibleModel" is a text.
// Errors: "invalid_input: agentId is required", "invalid_input: backupId is required", the errors of
// client_home, "internal_error: Write lock", the home lock's busy error, the chain listing's errors,
// "connection_changed: Refresh this Agent before disconnecting" when the chain is empty or its newest
// backup is not backupId, and the errors of detect, the manifest reader and the restore. Backups
// restored before an error stay restored.
common::Result<common::Json> disconnect(const common::Json& payload, const fs::path& data_dir,
                                        const ClientHome& client_home);

}  // namespace storage
