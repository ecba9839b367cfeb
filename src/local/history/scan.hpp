#pragma once
// One session log, streamed line by line: which lines are session records to migrate, their rewritten
// bytes as line patches, and the hash the file will have after the patches, in one pass and without ever
// holding more than one line in memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "local/storage/plan.hpp"

namespace history {

namespace fs = std::filesystem;

// Read buffer of the line reader.
inline constexpr std::size_t kReadBuffer = 64 * 1024;
// Longest line held in memory; a longer line counts as unparsable (its file is skipped).
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024 * 1024;

// Exact prefilter on a line's raw bytes: false only when the line cannot hold a "type" whose value is
// "session_meta", that is when it holds neither that word nor a \u00XX escape of one of its letters.
bool may_be_session_meta(std::string_view body);

// What one line's body (the line without its terminator) is.
struct LineVerdict {
  enum class Kind { blank, unparsable, kept, candidate };
  Kind kind = Kind::kept;
  std::string rewritten;  // candidate: compact JSON with the provider replaced, keys sorted
  std::string id;         // candidate: payload.id, or the fallback id when it is not a string
};

// Classifies one body. Fails only when a rewritten record cannot be written ("invalid_jsonl: ...").
common::Result<LineVerdict> examine_body(std::string_view body, std::string_view fallback_id);

// The outcome of streaming one log.
struct StreamScan {
  std::vector<storage::LinePatch> patches;  // ascending, one whole line each
  std::vector<std::string> ids;             // session identifiers of the candidate lines, in line order
  std::uint64_t unparsable = 0;             // unparsable (or over-long) lines
  std::uint64_t bytes = 0;                  // bytes read
  std::string hash_before;                  // SHA-256 of the bytes read, and
  std::string hash_after;                   // of the file as it reads after the patches (the same
                                            // without patches); both empty when a line was unparsable
                                            // (the file is skipped)
};

// Streams an open file through a kReadBuffer reader, hashing it as read and as patched in the same pass. Fails with "read_failed: ..." on a read error and
// with "invalid_jsonl: ..." when a record cannot be rewritten.
common::Result<StreamScan> scan_stream(int fd, std::string_view fallback_id,
                                       std::size_t max_line = kMaxLineBytes);

// One session log of the plan. Only a log with patches keeps its hashes: the others are left out of the
// plan, and a preview of a large home holds one of these per log.
struct SessionScan {
  bool skipped = false;  // unparsable lines: no patches, no identifiers
  std::string hash_before;  // empty without patches
  std::string hash_after;   // empty without patches
  std::vector<storage::LinePatch> patches;
  std::vector<std::string> ids;
};

// Opens the log (a regular file, links not followed), streams it once, then confirms that it did not
// change: the open file's status (device, inode, size, modification and change times) is read again,
// and the path still names that file; a file written or replaced meanwhile differs in one of them. The
// apply hashes the log again before it writes. Errors: "plan_stale: Session file disappeared" (absent),
// "unsafe_path: Symbolic-link targets are not supported", "read_failed: ..." (not a regular file, an
// open or read error), "invalid_jsonl: ...", "plan_stale: Session changed during scan".
common::Result<SessionScan> scan_session(const fs::path& path, std::size_t max_line = kMaxLineBytes);

// The path as text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(const fs::path& path);

}  // namespace history
