/*
 * Lists the backups found across the stores of a data directory and picks out those that can undo
 * a client's connection. backup_summaries does the scanning: it walks the stores in the order
 * backup_stores gives, reads at most one manifest per identifier through manifest_in_directory and
 * sorts the resulting rows. list_backups turns those rows into JSON, while connection_backups
 * filters them by kind, status, home and scope and keeps their order. Nothing is cached, so each
 * call reads the stores again.
 */
#include "local/storage/listing.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "common/path.hpp"
#include "common/uuid.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/stores.hpp"

namespace storage {
namespace {

using common::fail;
using common::Json;
using common::Result;

// The components of a path as they count for comparing homes: repeated and trailing separators and
// "." components after the first are dropped; letter case is kept.
std::vector<std::string> home_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    // Iterating a path already joins repeated separators but yields an empty last element for a
    // trailing one; with that dropped, "/a//b/" gives "/", "a", "b", the same as "/a/b".
    if (text.empty()) continue;
    // A leading "." stays, so "./a" and "a" differ; ".." is kept as text and not resolved.
    if (text == "." && !out.empty()) continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

bool same_path_components(const fs::path& a, const fs::path& b) { return home_components(a) == home_components(b); }

BackupSummary BackupSummary::of(const Manifest& m) {
  return BackupSummary{m.agent_id, m.backup_id, m.created_at, m.files.size(), m.home, m.kind, m.restored, m.status};
}

Json BackupSummary::to_json() const {
  Json out = Json::object();
  out["agentId"] = agent_id ? Json(*agent_id) : Json(nullptr);
  out["backupId"] = backup_id;
  out["createdAt"] = created_at;
  out["filesCount"] = files_count;
  out["home"] = home.native();  // read from a manifest's JSON text, so already UTF-8
  out["kind"] = kind;
  out["restored"] = restored;
  out["status"] = status;
  return out;
}

Result<std::vector<BackupSummary>> backup_summaries(const fs::path& data_dir) {
  std::unordered_set<std::string> seen;
  std::vector<BackupSummary> rows;
  ZEPTU_ASSIGN_OR_RETURN(const std::vector<fs::path> stores, backup_stores(data_dir));
  for (const auto& store : stores) {
    const fs::path folder = backups_dir(store);
    std::error_code ec;
    bool exists = fs::exists(folder, ec);
    if (ec) return fail(local::error("read_failed", system_text(ec)));
    if (!exists) continue;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(local::error("read_failed", system_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path entry = it->path();
      const std::string name = entry.filename().native();
      // Names that are not UTF-8 cannot be UUIDs either.
      if (!common::parse_uuid(name)) continue;
      // Seen before its manifest is read: an unusable copy in this store hides the later stores' copies.
      if (!seen.insert(name).second) continue;
      auto manifest = manifest_in_directory(name, entry);
      // One backup that cannot be read is left out rather than failing the whole listing; its
      // identifier stays in seen.
      if (!manifest) continue;
      rows.push_back(BackupSummary::of(manifest->manifest));
    }
    // A failed increment turns the iterator into the end iterator and so ends the loop; this check
    // tells a finished folder from an interrupted walk.
    if (ec) return fail(local::error("read_failed", system_text(ec)));
  }
  // The times are compared as text, so newest first holds as long as the manifests write them in
  // one sortable form.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const BackupSummary& a, const BackupSummary& b) { return a.created_at > b.created_at; });
  return rows;
}

Result<Json> list_backups(const fs::path& data_dir) {
  ZEPTU_ASSIGN_OR_RETURN(const std::vector<BackupSummary> rows, backup_summaries(data_dir));
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(row.to_json());
  return out;
}

std::optional<std::string> connection_scope(std::string_view agent_id) {
  if (agent_id == "codex-cli" || agent_id == "codex-desktop") return "codex";
  for (std::string_view own : {"claude-cli", "claude-desktop", "kimi-code", "workbuddy", "deepseek-harness"}) {
    if (agent_id == own) return std::string(own);
  }
  return std::nullopt;
}

Result<std::vector<std::string>> connection_backups(std::string_view agent_id, const fs::path& home,
                                                    const fs::path& data_dir) {
  auto scope = connection_scope(agent_id);
  if (!scope) return fail("unsupported_agent: Unknown connection scope");
  ZEPTU_ASSIGN_OR_RETURN(const std::vector<BackupSummary> rows, backup_summaries(data_dir));

  std::vector<std::string> chain;
  for (const auto& row : rows) {
    if (row.kind != "connection" || row.restored) continue;
    if (!restorable_status(row.status)) continue;
    if (!same_path_components(row.home, home)) continue;
    // scope holds a value here, so a row whose agent has no scope never compares equal; asking for
    // "codex-desktop" also finds backups made for "codex-cli".
    if (!row.agent_id || connection_scope(*row.agent_id) != scope) continue;
    chain.push_back(row.backup_id);
  }
  return chain;
}

}  // namespace storage
