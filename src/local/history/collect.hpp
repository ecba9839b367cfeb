#pragma once
// Finding the sources of a history plan inside a Codex home: the session logs below "sessions" (and
// "archived_sessions") and the state databases directly in the home.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace history {

namespace fs = std::filesystem;

struct SessionLogs {
  // Native path texts (a path object holds each of its components apart, several times the text's size,
  // and a large home has a hundred thousand logs), sorted by path, component by component.
  std::vector<std::string> logs;
  std::vector<std::string> warnings;  // "Skipped symbolic link: ..." in walk order
  std::uint64_t symlinks = 0;
};

// Walks "sessions" and, with include_archived, "archived_sessions" below home, never following symbolic
// links. A missing folder is passed over; a folder that is itself a link fails with "unsafe_path: ...".
common::Result<SessionLogs> collect_session_logs(const fs::path& home, bool include_archived);

// The entries directly in home named "state_*.sqlite" (any type), sorted by path.
common::Result<std::vector<fs::path>> collect_state_databases(const fs::path& home);

// True when the text after the file name's last dot is exactly "jsonl".
bool is_session_log_name(std::string_view name);

}  // namespace history
