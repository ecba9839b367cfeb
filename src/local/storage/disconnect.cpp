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
  auto agent_id = local::required(payload, "agentId");
  if (!agent_id) return fail(agent_id.error());
  auto backup_id = local::required(payload, "backupId");
  if (!backup_id) return fail(backup_id.error());

  if (!client_home) return fail(local::unavailable("client home"));
  auto home = client_home(*agent_id, payload);
  if (!home) return fail(home.error());

  auto write = write_lock().lock();
  if (!write) return fail(write.error());
  auto home_locks = lock_home(*home, data_dir);
  if (!home_locks) return fail(home_locks.error());

  auto chain = connection_backups(*agent_id, *home, data_dir);
  if (!chain) return fail(chain.error());
  if (chain->empty() || chain->front() != *backup_id)
    return fail("connection_changed: Refresh this Agent before disconnecting");

  const RestoreOptions options = options_of(payload);
  std::uint64_t restored = 0;
  for (std::size_t i = 0; i < chain->size(); ++i) {
    if (i > 0) {
      auto record = local::detect(payload);
      if (!record) return fail(record.error());
      if (!still_connected(*record)) break;
    }
    auto folder = read_manifest((*chain)[i], data_dir);
    if (!folder) return fail(folder.error());
    auto answer = restore_locked(folder->dir, folder->manifest, options);
    if (!answer) return fail(answer.error());
    if (auto* conflict = std::get_if<RestoreConflict>(&*answer)) return conflict->to_json();
    ++restored;
  }
  return Json{{"backupId", *backup_id}, {"restartRequired", true}, {"restored", true}, {"restoredCount", restored}};
}

}  // namespace

Result<Json> disconnect(const Json& payload, const fs::path& data_dir, const ClientHome& client_home) {
  try {
    return disconnect_unguarded(payload, data_dir, client_home);
  } catch (const std::exception& e) {
    return fail(local::error("internal_error", e.what()));
  }
}

}  // namespace storage
