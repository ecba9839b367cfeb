#pragma once
// The three-way merge of WorkBuddy's "models.json" when a connection is undone and the file changed
// since: the current file keeps what the user or WorkBuddy changed later, and loses only what the
// connection did, judged against the backed-up file (before the connection) and the applied snapshot
// (exactly what the connection wrote). Entries of the connection changed beyond capability tuning are a
// conflict.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace workbuddy::restore {

namespace fs = std::filesystem;
using common::Json;
using common::Result;

inline constexpr std::string_view kConflict = "restore_conflict: WorkBuddy model settings changed after connection";
// The applied snapshot kept in the connection's backup folder.
inline constexpr std::string_view kAppliedFile = "workbuddy-applied.json";

// Merged bytes, none (restore the backup copy the plain way), or an error: the conflict, a read, write
// or parse failure, or "backup_corrupt: WorkBuddy applied snapshot hash mismatch". A snapshot missing from
// the backup folder is rebuilt and stored there first when the current file allows it.
Result<std::optional<std::string>> merge(const fs::path& backup_dir, const std::optional<std::string>& backup,
                                         const std::string& current, std::string_view applied_hash);

// Takes the connection's entries out of the current document's model list and puts back the entries
// they had replaced at their former positions; the conflict when the connection's entries were changed.
Result<void> undo_models(const Json& backup, const Json& applied, Json& current);

// Takes the connection's changes out of the current document's "availableModels".
void undo_allowlist(const Json& backup, const Json& applied, Json& current);

// The output form of the document, or the conflict when it cannot be written. Documents read with
// `numbers` are written with the text of their numbers, as the connection wrote them.
Result<std::string> serialize(const Json& document, const common::ExactNumbers* numbers = nullptr);

// The applied snapshot rebuilt from the connection's entries still in the current document and the
// backed-up document, when it hashes to the applied hash; none otherwise. An error of the edit is passed on.
Result<std::optional<std::string>> recover_applied(const Json& backup, const Json& current,
                                                   std::string_view applied_hash,
                                                   const common::ExactNumbers* numbers = nullptr);

}  // namespace workbuddy::restore
