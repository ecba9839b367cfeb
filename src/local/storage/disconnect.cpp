/*
 * Takes a request through a fixed sequence: required keys, client home, locks, backup chain, then
 * one restore per backup. A failed step returns its error at once, so no restore starts before the
 * chain is read and its front matches the caller's backupId. From the second backup on, a fresh
 * detect precedes the restore, because the restore before it can change what the client reports.
 */
#include "local/storage/disconnect.hpp"

#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "local/error.hpp"
#include "local/services.hpp"
#include "local/storage/listing.hpp"
#include "local/storage/locks.hpp"
#include "local/storage/manifest.hpp"
#include "local/storage/registry.hpp"
#include "local/storage/restore.hpp"

namespace storage {
namespace {

using common::fail;
using common::Json;
using common::Result;

// The client still counts as connected: detect reports it connected, or names a configured model that
// the gateway connection cannot serve (its connection has to be taken back all the same).
bool still_connected(const Json& record) {
  if (const Json* connected = common::member(record, "connected"); connected != nullptr && connected->is_boolean() &&
                                                                    connected->get<bool>())
    return true;
  const Json* incompatible = common::member(record, "incompatibleModel");
  return incompatible != nullptr && incompatible->is_string();
}

// A token sent without review is ignored, and one that is not a string leaves options.token as it
// was constructed.
RestoreOptions options_of(const Json& payload) {
  RestoreOptions options;
  const Json* review = common::member(payload, "reviewConflicts");
  options.review = review != nullptr && review->is_boolean() && review->get<bool>();
  if (options.review) {
    if (const Json* token = common::member(payload, "conflictToken"); token != nullptr && token->is_string())
      options.token = token->get<std::string>();
  }
  return options;
}

Result<Json> disconnect_unguarded(const Json& payload, const fs::path& data_dir, const ClientHome& client_home) {
  ZEPTU_ASSIGN_OR_RETURN(const std::string agent_id, local::required(payload, "agentId"));
  ZEPTU_ASSIGN_OR_RETURN(const std::string backup_id, local::required(payload, "backupId"));

  if (!client_home) return fail(local::unavailable("client home"));
  ZEPTU_ASSIGN_OR_RETURN(const fs::path home, client_home(agent_id, payload));

  // Both locks are locals held until return, so the chain is listed, compared and restored under
  // the same hold; listing it earlier would let it change before the comparison.
  ZEPTU_ASSIGN_OR_RETURN(auto write, write_lock().lock());
  ZEPTU_ASSIGN_OR_RETURN(const HomeLocks home_locks, lock_home(home, data_dir));

  ZEPTU_ASSIGN_OR_RETURN(const std::vector<std::string> chain, connection_backups(agent_id, home, data_dir));
  if (chain.empty() || chain.front() != backup_id)
    return fail("connection_changed: Refresh this Agent before disconnecting");

  const RestoreOptions options = options_of(payload);
  std::uint64_t restored = 0;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // The first backup is restored without asking detect. With three backups and a client that
    // reports itself disconnected after two restores, the check at i = 2 ends the loop and
    // restoredCount is 2.
    if (i > 0) {
      ZEPTU_ASSIGN_OR_RETURN(const Json record, local::detect(payload));
      if (!still_connected(record)) break;
    }
    ZEPTU_ASSIGN_OR_RETURN(BackupFolder folder, read_manifest(chain[i], data_dir));
    ZEPTU_ASSIGN_OR_RETURN(const RestoreAnswer answer, restore_locked(folder.dir, folder.manifest, options));
    // A conflict goes back as a successful result, not an error, and ends the chain here.
    if (auto* conflict = std::get_if<RestoreConflict>(&answer)) return conflict->to_json();
    ++restored;
  }
  return Json{{"backupId", backup_id}, {"restartRequired", true}, {"restored", true}, {"restoredCount", restored}};
}

}  // namespace

Result<Json> disconnect(const Json& payload, const fs::path& data_dir, const ClientHome& client_home) {
  // Exceptions, such as those from JSON handling, become an error result here.
  try {
    return disconnect_unguarded(payload, data_dir, client_home);
  } catch (const std::exception& e) {
    return fail(local::error("internal_error", e.what()));
  }
}

}  // namespace storage
