#pragma once
// The manifest of a backup folder ("manifest.json"): the record of what the backup holds and how far the
// change that it guards has gone. Written with a fixed field order; read back strictly (one object, known
// fields checked, repeated fields refused, unknown fields skipped).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace storage {

namespace fs = std::filesystem;

// Progress of the guarded change (`Manifest::status`).
namespace backup_status {
inline constexpr std::string_view preparing = "preparing";          // folder made, copies under way
inline constexpr std::string_view prepared = "prepared";            // every copy and snapshot made
inline constexpr std::string_view applying = "applying";            // saved just before the first write
inline constexpr std::string_view completed = "completed";          // every write done and confirmed
inline constexpr std::string_view rolled_back = "rolled_back";      // the writes were undone
inline constexpr std::string_view restore_required = "restore_required";  // undoing the writes failed too
inline constexpr std::string_view restored = "restored";            // restored; `restored` is true
}  // namespace backup_status

// True for the statuses from which a backup can be restored: applying, completed, restore_required.
bool restorable_status(std::string_view status);

// Progress of one entry (`BackupEntry::state`); an entry read without the key has the empty text.
namespace entry_state {
inline constexpr std::string_view prepared = "prepared";
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view applied = "applied";
}  // namespace entry_state

// The format version written and accepted.
inline constexpr std::uint32_t kManifestVersion = 1;
// Largest manifest that is read back. Larger than the bound of configuration files, since a history
// backup of many thousands of session logs writes a long manifest.
inline constexpr std::uintmax_t kManifestReadLimit = 64u * 1024u * 1024u;
// The manifest's file name inside a backup folder.
inline constexpr std::string_view kManifestFile = "manifest.json";

// One backed-up file or database. JSON keys, in written order: path, backupName, beforeHash, afterHash,
// existed, database, state, sourceHash.
struct BackupEntry {
  fs::path path;            // the file or database that the entry guards
  std::string backup_name;  // the copy inside the backup folder: "file-N.backup" or "database-N.sqlite"
  // File: hash before the change (none when it did not exist). Database: hash of the snapshot file.
  std::optional<std::string> before_hash;
  // File: expected hash after the change. Database: none until the apply records the fingerprint after.
  std::optional<std::string> after_hash;
  bool existed = false;   // always true for a database
  bool database = false;  // true for a database snapshot
  std::string state;      // entry_state; empty when read without the key
  // Hash of the live source before the change: file hash, or database fingerprint.
  std::optional<std::string> source_hash;

  bool operator==(const BackupEntry&) const = default;
};

// A backup's manifest. JSON keys, in written order: version, backupId, planId, kind, home, createdAt,
// agentId, status, restored, files, stats.
struct Manifest {
  std::uint32_t version = kManifestVersion;
  std::string backup_id;  // the backup folder's name
  std::string plan_id;
  std::string kind;  // "connection" or "history"
  fs::path home;
  std::string created_at;  // RFC 3339 in UTC (common::rfc3339_utc)
  std::optional<std::string> agent_id;
  std::string status;  // backup_status
  bool restored = false;
  std::vector<BackupEntry> files;
  common::Json stats;  // copy of the plan's statistics object

  bool operator==(const Manifest&) const = default;
};

// A backup folder with its manifest.
struct BackupFolder {
  fs::path dir;
  Manifest manifest;
};

// The manifest's bytes: pretty JSON, two-space indentation, fields in the fixed order, every field
// written (absent values as null), no final newline. Fails with "backup_failed: path contains invalid
// UTF-8 characters" when the home or an entry path cannot be written as text.
common::Result<std::string> serialize_manifest(const Manifest& manifest);

// Parses manifest bytes strictly: one JSON object and white space only. Errors are the reader's message
// ending with " at line L column C"; a missing field reads "missing field `x`", the first missing one in
// written order, at the end of its object; a repeated field "duplicate field `x`" at its key. Checks
// neither the version nor the identifier (see manifest_in_directory). The message has no error code.
common::Result<Manifest> parse_manifest(std::string_view bytes);

// Writes backup_dir/manifest.json through the atomic writer (mode 0600).
common::Result<void> save_manifest(const fs::path& backup_dir, const Manifest& manifest);

// Finds the folder of backup_id in the backup stores of data_dir (current store first; the first store
// holding a folder of that name decides) and reads its manifest with manifest_in_directory.
// backup_id must be a UUID in a standard text form ("invalid_input: Invalid backup identifier"); the
// text as given names the folder. No folder: "backup_missing: Backup not found".
common::Result<BackupFolder> read_manifest(std::string_view backup_id, const fs::path& data_dir);

// Reads and checks the manifest of one backup folder: the folder path passes the home-path rules, the
// manifest is a regular file of at most kManifestReadLimit bytes ("backup_missing: Backup not found"
// when absent), parses strictly ("backup_corrupt: <message>"), has version 1 and a backupId equal to
// backup_id byte for byte ("backup_corrupt: Backup metadata does not match"), and every backupName is
// one plain file name ("unsafe_backup: Invalid backup source").
common::Result<BackupFolder> manifest_in_directory(std::string_view backup_id, const fs::path& backup_dir);

// True when name is exactly one plain path component, so that joining it to the backup folder stays in
// the folder: "a" and "a/" pass; "", "a/b", "./a", "../a", "/a", "/", "." and ".." fail.
bool safe_backup_name(std::string_view name);

}  // namespace storage
