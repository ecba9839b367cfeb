#pragma once
// Fault points of test builds: named steps of the apply and the restore where a crash test can stop the
// process, or a test can make the step fail, to prove that an interruption at that step loses nothing.
// They exist only when ZEPTU_FAULT_POINTS is defined; release builds compile every point to nothing.
//
// A point is selected by the environment of the process:
//   ZEPTU_FAULT_AT=<point>     the point ends the process at once with _exit(kFaultExitCode);
//   ZEPTU_FAULT_FAIL=<point>   the point answers "write_failed: Injected fault at <point>";
//   ZEPTU_FAULT_PAUSE=<point>  the point creates the file named by ZEPTU_FAULT_REACHED (when set) and waits
//                              until the file named by ZEPTU_FAULT_RELEASE exists (at most 30 seconds).
// <point> is a point's name, which selects its first hit, or "<name>:<index>" for points that are hit once
// per file or database, which selects the hit of that index (counted from 0).
//
// Points of the apply: apply_after_backup; per file edit i, while the new bytes of every file are made
// side by side: apply_file_streaming:p (after patch p of a streamed file was written to its temporary
// file), apply_file_write:i (temporary file filled, not yet flushed); then, file after file in plan order:
// apply_file_pending:i (every temporary file made and flushed, the target about to be checked again and
// renamed over; every file entry was saved as pending before the first), apply_file_renamed:i,
// apply_file_written:i (renamed and verified); per database edit k: apply_db_pending:k, apply_db_in_transaction:k (updates run,
// not committed), apply_db_spilled:k (updates run and their pages written to the main file, as a cache
// spill of a large transaction does, not committed: a stop there leaves a hot rollback journal),
// apply_db_committed:k, apply_db_written:k; apply_before_complete. Of the restore: restore_copy_made:i
// (while the files are examined side by side: the backup copy of entry i made and flushed beside its
// target, not yet renamed), restore_action_written:n (the n-th write, counted in writing order). Of the history preview:
// scan_session_streamed (a session log read to its end, not yet confirmed unchanged).
#include <string>
#include <string_view>

#include "common/result.hpp"

#ifdef ZEPTU_FAULT_POINTS
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#endif

namespace storage::fault {

inline constexpr int kFaultExitCode = 86;

#ifdef ZEPTU_FAULT_POINTS

namespace detail {

inline bool selects(const char* variable, std::string_view name, long index) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return false;
  std::string_view chosen(value);
  if (chosen == name) return true;
  if (index < 0 || !chosen.starts_with(name) || chosen.size() <= name.size() + 1 || chosen[name.size()] != ':')
    return false;
  return chosen.substr(name.size() + 1) == std::to_string(index);
}

inline bool exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0;
}

}  // namespace detail

// True when the environment selects the point in any of the three ways, for a step that must prepare the
// state the point is to show.
inline bool armed(std::string_view name, long index = -1) {
  return detail::selects("ZEPTU_FAULT_AT", name, index) || detail::selects("ZEPTU_FAULT_PAUSE", name, index) ||
         detail::selects("ZEPTU_FAULT_FAIL", name, index);
}

// A fault point; index is the file or database number for points hit once per entry, -1 otherwise.
inline common::Result<void> point(std::string_view name, long index = -1) {
  if (detail::selects("ZEPTU_FAULT_AT", name, index)) ::_exit(kFaultExitCode);
  if (detail::selects("ZEPTU_FAULT_PAUSE", name, index)) {
    if (const char* reached = std::getenv("ZEPTU_FAULT_REACHED")) {
      int fd = ::open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    const char* release = std::getenv("ZEPTU_FAULT_RELEASE");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (release != nullptr && !detail::exists(release) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (detail::selects("ZEPTU_FAULT_FAIL", name, index))
    return common::fail("write_failed: Injected fault at " + std::string(name));
  return {};
}

#else

inline bool armed(std::string_view, long = -1) { return false; }
inline common::Result<void> point(std::string_view, long = -1) { return {}; }

#endif

}  // namespace storage::fault
