/*
 * Undoes a connection in a models file that changed afterwards, by comparing the backup, the
 * applied snapshot and the current document. merge parses the three, takes the snapshot from the
 * backup folder or lets recover_applied rebuild it, then runs undo_models and undo_allowlist on
 * the current document and serializes the result. undo_models checks every managed identifier
 * before it changes anything, so a conflict leaves its document as it was. The applied hash ties
 * the snapshot to the connection being undone, whichever way the snapshot was obtained.
 */
#include "local/workbuddy/restore/merge.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "common/unicode.hpp"
#include "local/storage/atomic.hpp"
#include "local/storage/paths.hpp"
#include "local/workbuddy/document.hpp"

namespace workbuddy::restore {
namespace {

using common::fail;

using Runs = std::map<std::string, std::vector<const Json*>, std::less<>>;

// The entries of a list whose identifier is one of `ids`, grouped by identifier in list order.
Runs runs_of(const Json& list, const std::set<std::string, std::less<>>& ids) {
  // The map stores pointers into the list, so the list must outlive it and must not be changed
  // meanwhile.
  Runs runs;
  for (const auto& entry : list) {
    if (auto id = model_id(entry); id && ids.contains(*id)) runs[*id].push_back(&entry);
  }
  return runs;
}

// An identifier without entries yields a shared empty run, so absence compares like a run of
// length zero.
const std::vector<const Json*>& run_at(const Runs& runs, const std::string& id) {
  static const std::vector<const Json*> kNone;
  auto it = runs.find(id);
  return it == runs.end() ? kNone : it->second;
}

// The size test must come first, because this form of std::equal reads as many items from b as a
// holds. The entries are compared by value, not by address.
bool same_runs(const std::vector<const Json*>& a, const std::vector<const Json*>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Json* x, const Json* y) { return *x == *y; });
}

// A current entry still matches the entry the connection wrote: equal, or equal once a dropped mark is
// put back and the capability fields (which WorkBuddy tunes) are left out.
bool matches_applied(const Json& current, const Json& applied) {
  if (current == applied) return true;
  if (!current.is_object() || !applied.is_object()) return false;
  Json c = current, a = applied;
  // Only a missing mark is put back. A mark with another value stays and makes the comparison
  // fail, as does a changed key, address or other member outside the capability fields.
  if (!c.contains(kProviderMark) && is_managed(a)) c[std::string(kProviderMark)] = a[std::string(kProviderMark)];
  for (std::string_view field : kCapabilityFields) {
    c.erase(std::string(field));
    a.erase(std::string(field));
  }
  return c == a;
}

// The items of an array, for lookups by value.
std::set<Json> value_set(const Json& array) { return std::set<Json>(array.begin(), array.end()); }

// Returns the member whatever its type, unlike allow_list, so that undo_allowlist can tell an
// absent member from one that is not an array.
const Json* available_models(const Json& document) {
  if (!document.is_object()) return nullptr;
  auto it = document.find("availableModels");
  return it == document.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> serialize(const Json& document, const common::ExactNumbers* numbers) {
  auto bytes = output_bytes(document, numbers);
  if (!bytes) return fail(std::string(kConflict));
  return std::move(*bytes);
}

Result<void> undo_models(const Json& backup, const Json& applied, Json& current) {
  ZEPTU_ASSIGN_OR_RETURN(const Json backup_list, model_list(backup));
  ZEPTU_ASSIGN_OR_RETURN(const Json applied_list, model_list(applied));
  ZEPTU_ASSIGN_OR_RETURN(const Json current_list, model_list(current));

  // Collects identifiers marked on either side of the connection. This covers entries it wrote,
  // managed ones it dropped, and unmarked backup entries it replaced, because those share an
  // identifier with a written one.
  std::set<std::string, std::less<>> managed;
  for (const Json* list : {&backup_list, &applied_list}) {
    for (const auto& entry : *list) {
      if (!is_managed(entry)) continue;
      if (auto id = model_id(entry)) managed.insert(*id);
    }
  }

  const Runs current_runs = runs_of(current_list, managed);
  const Runs backup_runs = runs_of(backup_list, managed);
  const Runs applied_runs = runs_of(applied_list, managed);
  for (const auto& id : managed) {
    const auto& now = run_at(current_runs, id);
    // A run that already equals the backup needs no check. If the backup had no m1, deleting m1 by
    // hand therefore passes; if it had one, the deletion gives 0 entries against 1 written and is
    // a conflict.
    if (same_runs(now, run_at(backup_runs, id))) continue;
    const auto& wrote = run_at(applied_runs, id);
    if (now.size() != wrote.size()) return fail(std::string(kConflict));
    for (std::size_t k = 0; k < now.size(); ++k) {
      if (!matches_applied(*now[k], *wrote[k])) return fail(std::string(kConflict));
    }
  }

  Json merged = Json::array();
  for (const auto& entry : current_list) {
    auto id = model_id(entry);
    if (!id || !managed.contains(*id)) merged.push_back(entry);
  }
  // Going upwards through the backup lets entries already put back count towards later positions.
  // For backup [a, m, b] and remaining [a, b], m goes in at index 1 and the old order returns.
  // When the list has become shorter, the entry goes to its end.
  for (std::size_t i = 0; i < backup_list.size(); ++i) {
    const Json& entry = backup_list[i];
    auto id = model_id(entry);
    if (!id || !managed.contains(*id)) continue;
    const std::size_t at = std::min(i, merged.size());
    merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(at), entry);
  }

  if (current.is_array()) {
    current = std::move(merged);
    return {};
  }
  if (!merged.empty()) {
    current["models"] = std::move(merged);
    return {};
  }
  // An emptied list takes the form the backup had: null stays null, a list becomes an empty array,
  // and a member that did not exist is removed.
  if (backup.is_object() && backup.contains("models")) {
    current["models"] = backup["models"].is_null() ? Json(nullptr) : Json::array();
  } else {
    current.erase("models");
  }
  return {};
}

void undo_allowlist(const Json& backup, const Json& applied, Json& current) {
  const Json* before = available_models(backup);
  const Json* wrote = available_models(applied);
  if (before == nullptr && wrote == nullptr) return;
  if (before != nullptr && wrote != nullptr && *before == *wrote) return;
  // The edit changes an allow-list only where a non-empty array already existed, and it neither
  // creates nor removes the member. If either side lacks an array, the difference is not undone
  // here.
  if (before == nullptr || wrote == nullptr || !before->is_array() || !wrote->is_array()) return;
  if (!current.is_object()) return;
  auto it = current.find("availableModels");
  if (it == current.end() || !it->is_array()) return;
  Json& now = *it;

  // Nobody touched the list since the connection, so the old one returns exactly, with its order
  // and duplicates.
  if (now == *wrote) {
    now = *before;
    return;
  }
  // An emptied list restricts nothing; putting former items back would make it restrict again.
  if (now.empty()) return;
  const std::set<Json> written = value_set(*wrote), earlier = value_set(*before);
  std::vector<Json> kept;
  std::set<Json> in_kept;
  // Drops only what the connection added. For before ["a","x"], written ["x","b"] and now
  // ["x","b","y"], b goes, x and y stay, and the next loop puts a back at index 0, giving
  // ["a","x","y"]. An item present both before and after the connection but deleted since stays
  // deleted.
  for (const auto& item : now) {
    if (written.contains(item) && !earlier.contains(item)) continue;
    kept.push_back(item);
    in_kept.insert(item);
  }
  // Items the connection removed go back at their former positions.
  for (std::size_t i = 0; i < before->size(); ++i) {
    const Json& item = (*before)[i];
    if (written.contains(item) || in_kept.contains(item)) continue;
    const std::size_t at = std::min(i, kept.size());
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), item);
    in_kept.insert(item);
  }
  now = Json(std::move(kept));
}

Result<std::optional<std::string>> recover_applied(const Json& backup, const Json& current,
                                                   std::string_view applied_hash,
                                                   const common::ExactNumbers* numbers) {
  auto list = model_list(current);
  if (!list) return std::optional<std::string>{};
  const std::string url = gateway_url();
  // Two candidate sets are gathered: entries that still carry the mark, and those together with
  // entries that lost it but still show the gateway address, vendor and name.
  std::vector<const Json*> marked, all;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto u = entry.find("url");
    if (u == entry.end() || !u->is_string() || u->get_ref<const std::string&>() != url) continue;
    auto is_zeptu = [&](const char* key) {
      auto v = entry.find(key);
      return v != entry.end() && v->is_string() && v->get_ref<const std::string&>() == "Zeptu";
    };
    const bool managed = is_managed(entry);
    if (!managed && !(is_zeptu("vendor") && is_zeptu("name"))) continue;
    if (managed) marked.push_back(&entry);
    all.push_back(&entry);
  }

  for (const auto* pass : {&marked, &all}) {
    if (pass->empty()) continue;
    // The first entry's key serves for the whole set, because the edit writes one key into all its
    // entries.
    auto key = pass->front()->find("apiKey");
    if (key == pass->front()->end() || !key->is_string()) continue;
    // List order is kept, since the edit appends entries in the order of this vector and another
    // order would give other bytes.
    std::vector<std::string> models;
    for (const Json* entry : *pass) {
      if (auto id = model_id(*entry)) models.push_back(*id);
    }
    // The edit is replayed on a copy of the backup, so capability fields come from there and later
    // tuning in the current file does not disturb the hash. Only an exact hash match is accepted.
    Json rebuilt = backup;
    ZEPTU_TRY(edit(rebuilt, models, key->get<std::string>()));
    auto bytes = output_bytes(rebuilt, numbers);
    if (!bytes) continue;
    if (storage::sha(*bytes) == applied_hash) return std::optional<std::string>(std::move(*bytes));
  }
  return std::optional<std::string>{};
}

Result<std::optional<std::string>> merge(const fs::path& backup_dir, const std::optional<std::string>& backup_bytes,
                                         const std::string& current_bytes, std::string_view applied_hash) {
  // The three documents are read by one object, so that equal number texts compare equal between them,
  // and the merged file keeps the text of every number.
  common::ExactNumbers numbers;
  ZEPTU_ASSIGN_OR_RETURN(const Json backup, parse_document(backup_bytes, &numbers));
  auto current = parse_document(current_bytes, &numbers);
  if (!current) return fail(std::string(kConflict));
  // Tested here so that a malformed "models" in the current file is reported as a conflict rather
  // than as the configuration error model_list would give.
  if (current->is_object()) {
    auto models = current->find("models");
    if (models != current->end() && !models->is_null() && !models->is_array()) return fail(std::string(kConflict));
  }
  if (*current == backup) return std::optional<std::string>{};

  const fs::path snapshot_path = backup_dir / kAppliedFile;
  ZEPTU_ASSIGN_OR_RETURN(std::optional<std::string> snapshot, storage::read_small(snapshot_path));
  std::string snapshot_bytes;
  if (snapshot) {
    if (storage::sha(*snapshot) != applied_hash) return fail("backup_corrupt: WorkBuddy applied snapshot hash mismatch");
    snapshot_bytes = std::move(*snapshot);
  } else {
    ZEPTU_ASSIGN_OR_RETURN(std::optional<std::string> rebuilt,
                           recover_applied(backup, *current, applied_hash, &numbers));
    if (!rebuilt) return fail(std::string(kConflict));
    // Stored before the merge goes on, so that a later attempt finds the snapshot even if the
    // current file can no longer yield it. A failed write ends the merge.
    ZEPTU_TRY(storage::atomic_bytes(snapshot_path, *rebuilt));
    snapshot_bytes = std::move(*rebuilt);
  }
  ZEPTU_ASSIGN_OR_RETURN(const Json applied, parse_document(snapshot_bytes, &numbers));
  // Nothing changed since the connection, so there are no later edits to keep and the plain
  // restore is enough.
  if (*current == applied) return std::optional<std::string>{};

  Json merged = std::move(*current);
  ZEPTU_TRY(undo_models(backup, applied, merged));
  undo_allowlist(backup, applied, merged);

  if (merged == backup) return std::optional<std::string>{};
  // With no file before the connection, the backup parses as an empty object, which never equals
  // an empty array. A bare list with nothing left therefore needs its own test.
  if (!backup_bytes && merged.is_array() && merged.empty()) return std::optional<std::string>{};
  ZEPTU_ASSIGN_OR_RETURN(std::string bytes, serialize(merged, &numbers));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace workbuddy::restore
