#include "local/history/collect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "local/error.hpp"
#include "local/history/scan.hpp"
#include "local/storage/paths.hpp"

namespace history {
namespace {

std::string walk_error(const fs::path& at, const std::error_code& ec) {
  return local::error("read_failed", fmt::format("{}: {}", lossy_text(at), storage::system_text(ec)));
}

// Depth first, entries in the order the listing gives them, descending into a folder as soon as it is
// met; links are reported and never followed.
common::Result<void> walk(const fs::path& dir, SessionLogs& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return common::fail(walk_error(dir, ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return common::fail(walk_error(dir, ec));
    const fs::directory_entry& entry = *it;
    // The entry's type as the listing gave it: asking for its status would look every name up again,
    // a hundred thousand lookups in a large home. Only where the listing gives no type is it looked up.
    const bool link = entry.is_symlink(ec);
    if (ec) return common::fail(walk_error(entry.path(), ec));
    if (link) {
      out.warnings.push_back("Skipped symbolic link: " + lossy_text(entry.path()));
      ++out.symlinks;
      continue;
    }
    const bool folder = entry.is_directory(ec);
    if (ec) return common::fail(walk_error(entry.path(), ec));
    if (folder) {
      ZEPTU_TRY(walk(entry.path(), out));
      continue;
    }
    const bool regular = entry.is_regular_file(ec);
    if (ec) return common::fail(walk_error(entry.path(), ec));
    if (regular && is_session_log_name(entry.path().filename())) out.logs.push_back(entry.path().native());
  }
  if (ec) return common::fail(walk_error(dir, ec));
  return {};
}

// The order of the paths' components: a separator sorts before every other byte. The walk joins names
// with one separator, so this is the order of comparing the path objects.
bool before_by_components(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Paths of one home share a long beginning (the home itself, "sessions", the date folders), which is
  // passed over eight bytes at a time: sorting a hundred thousand logs is mostly these comparisons.
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= n; i += sizeof(std::uint64_t)) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    if (x != y) break;
  }
  for (; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace

bool is_session_log_name(const fs::path& name) {
  const std::string& text = name.native();
  auto dot = text.rfind('.');
  return dot != std::string::npos && std::string_view(text).substr(dot + 1) == "jsonl";
}

common::Result<SessionLogs> collect_session_logs(const fs::path& home, bool include_archived) {
  SessionLogs out;
  std::vector<const char*> folders{"sessions"};
  if (include_archived) folders.push_back("archived_sessions");
  for (const char* name : folders) {
    fs::path dir = home / name;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) continue;  // missing (or unreadable): passed over
    if (::lstat(dir.c_str(), &st) != 0) return common::fail(local::os_error("read_failed", errno));
    if (S_ISLNK(st.st_mode)) return common::fail("unsafe_path: Session directories must not be symbolic links");
    if (!S_ISDIR(st.st_mode)) continue;  // a file of that name holds no logs
    ZEPTU_TRY(walk(dir, out));
  }
  std::sort(out.logs.begin(), out.logs.end(), before_by_components);
  return out;
}

common::Result<std::vector<fs::path>> collect_state_databases(const fs::path& home) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (ec) return common::fail(local::error("read_failed", storage::system_text(ec)));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = lossy_text(it->path().filename());
    if (name.starts_with("state_") && name.ends_with(".sqlite")) found.push_back(it->path());
  }
  if (ec) return common::fail(local::error("read_failed", storage::system_text(ec)));
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace history
