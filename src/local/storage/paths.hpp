#pragma once
// Client homes and the files inside them: resolving a home from a payload, keeping paths inside their home,
// bounded reads of configuration files, and the content hashes that plans and backups compare.
//
// Symbolic links are refused rather than followed: a home below a link, a target that is a link and a
// configuration file that is a link all fail. Paths holding a NUL byte are refused everywhere, and a path
// that has to become text but is not valid UTF-8 is refused rather than altered.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace storage {

namespace fs = std::filesystem;
using common::Json;
using common::Result;

// Largest configuration file read by read_small, and the error of a larger one.
inline constexpr std::uintmax_t kMaxConfigBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kConfigTooLarge = "invalid_config: Config exceeds 4 MiB limit";
// The error of file_hash for a path that is not a regular file (a FIFO, socket, device or directory).
inline constexpr std::string_view kHashedNotRegular = "unsafe_path: Hashed targets must be regular files";
// Read chunk of file_hash.
inline constexpr std::size_t kHashChunk = 65536;

// The resolved home of an object's "home" key (the payload, or an object built by the caller): absolute,
// no "..", no existing symbolic-link component, canonical; a folder that does not exist yet is allowed
// below an existing one. Errors: "invalid_input: home is required", "unsafe_path: …", "read_failed: …",
// "directory_missing: …".
Result<fs::path> home_path(const Json& object);
// home_path of a path (builds the object {"home": <text>}); a path that is not text is refused.
Result<fs::path> home_path_of(const fs::path& home);

// Succeeds when target is absolute, has no "..", lies in home (by components), home still resolves to
// itself and no leading part of target is a symbolic link.
Result<void> validate_restore_path(const fs::path& target, const fs::path& home);

// The bytes of a regular file of at most max_bytes (a larger one fails with too_large); none when the path
// does not exist. The file is never read through a symbolic link, and one that grows past the bound
// between the status check and the read is refused too.
Result<std::optional<std::string>> read_small(const fs::path& path, std::uintmax_t max_bytes = kMaxConfigBytes,
                                              std::string_view too_large = kConfigTooLarge);

// Opens a file of a home for reading through common::open_regular_file, links not followed: nothing waits
// on a FIFO, socket or device. Anything but a regular file (a link included) fails with not_regular, any
// other failure (a missing file too) with "<code>: <system text>".
Result<common::RegularFile> open_regular(const fs::path& path, std::string_view not_regular, std::string_view code);

// True when two status readings of a file show the same bytes: the fields that any write to the file,
// or its replacement, changes (device, inode, size, modification and change time) are equal.
bool same_file_status(const struct ::stat& a, const struct ::stat& b);
// What a name showed at one moment: nothing, or the file's status.
using Status = std::optional<struct ::stat>;
// The status of the name itself (links not followed); none when it does not exist.
Result<Status> status_of(const fs::path& path);
// Two readings of a name agree: both found nothing, or both the same file unwritten (same_file_status).
bool unchanged(const Status& a, const Status& b);

// SHA-256 of bytes in lower-case hexadecimal.
std::string sha(std::string_view bytes);
// SHA-256 of a file's bytes, streamed in kHashChunk pieces; none when the path does not exist (also a
// link whose target is absent). A path that is itself a link fails, and so does anything but a regular
// file (kHashedNotRegular), at once.
Result<std::optional<std::string>> file_hash(const fs::path& path);

// The fixed fingerprint text of a database: "<main>|None" or "<main>|Some(\"<wal>\")".
std::string db_fingerprint_text(std::string_view main_hash, const std::optional<std::string>& wal_hash);
// The fingerprint of a SQLite database: sha() of db_fingerprint_text over the main file's hash and the
// hash of the "-wal" file beside it. An empty "-wal" file counts as none: opening a WAL database
// read-only leaves one behind, and it carries no change of the content. A hot rollback journal beside the
// database (left by a process killed inside a transaction) is rolled back first, by SQLite itself, so that
// the fingerprint and every later read see the committed content.
Result<std::string> db_hash(const fs::path& path);
// The path of the write-ahead log of a database: its path with "-wal" appended.
fs::path wal_path(const fs::path& database);
// Succeeds when each of the files SQLite opens beside a database by itself ("-journal", "-wal", "-shm"),
// where it exists, is a regular file (its own status, no link followed); otherwise the error file_hash
// gives for such a file: "unsafe_path: Symbolic-link targets are not supported" or kHashedNotRegular.
// SQLite opens them with a blocking open, so that a FIFO in their place would hold the caller and every
// lock it holds. Called under those locks before each SQLite open of a client database, and by db_hash.
Result<void> check_database_companions(const fs::path& database);

// The path as text for JSON, plans and manifests: "unsafe_path: Path contains a NUL byte" or
// "unsafe_path: Path is not valid UTF-8" instead of an altered text.
Result<std::string> path_to_text(const fs::path& path);
// A path from text: "unsafe_path: Path contains a NUL byte" when it holds one.
Result<fs::path> text_to_path(std::string_view text);
// Refuses a path that holds a NUL byte (it would be cut short by every system call).
Result<void> check_no_nul(const fs::path& path);

// The system's description of an error code, as used after "code: " in local error texts.
std::string system_text(const std::error_code& ec);

}  // namespace storage
