#include "local/history/collect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "local/error.hpp"
#include "local/history/scan.hpp"
#include "local/storage/paths.hpp"

namespace history {
namespace {

std::string walk_error(const fs::path& at, int error) {
  return local::error("read_failed",
                      fmt::format("{}: {}", lossy_text(at), storage::system_text(std::error_code(error, std::generic_category()))));
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Depth first, entries in the order the listing gives them, descending into a folder as soon as it is
// met; links are reported and never followed. Each folder is opened relative to its parent's descriptor
// and the paths are built as texts: a lookup of the whole path and a path object per entry were most of
// the walk's time in a home of a hundred thousand logs. The entry's type is the one the listing gives;
// only where it gives none is the name looked up.
common::Result<void> walk(int parent, const char* name, std::string& path, SessionLogs& out) {
  common::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return common::fail(walk_error(path, errno));
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd.get()));
  if (!dir) return common::fail(walk_error(path, errno));
  const int dir_fd = fd.release();  // owned by the listing now
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return common::fail(walk_error(path, errno));
      return {};
    }
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    unsigned char type = entry->d_type;
    const std::size_t length = path.size();
    path += '/';
    path += entry_name;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return common::fail(walk_error(path, errno));
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
      out.warnings.push_back("Skipped symbolic link: " + lossy_text(path));
      ++out.symlinks;
    } else if (type == DT_DIR) {
      ZEPTU_TRY(walk(dir_fd, entry->d_name, path, out));
    } else if (type == DT_REG && is_session_log_name(entry_name)) {
      out.logs.push_back(path);
    }
    path.resize(length);
  }
}

// Sorts path texts in the order of their components, the order of comparing the path objects (the walk
// joins names with one separator). A separator sorts before every other byte, and a path holds no NUL
// byte: with each separator written as a NUL for the sort, the plain byte order of the texts is that
// order, and the comparison is the library's, which passes the long beginning that the paths of one home
// share many bytes at a time (sorting a hundred thousand logs is mostly these comparisons).
void sort_by_components(std::vector<std::string>& paths) {
  for (std::string& path : paths) std::replace(path.begin(), path.end(), '/', '\0');
  std::sort(paths.begin(), paths.end());
  for (std::string& path : paths) std::replace(path.begin(), path.end(), '\0', '/');
}

}  // namespace

bool is_session_log_name(const fs::path& name) { return is_session_log_name(std::string_view(name.native())); }

bool is_session_log_name(std::string_view text) {
  auto dot = text.rfind('.');
  return dot != std::string_view::npos && text.substr(dot + 1) == "jsonl";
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
    std::string path = dir.native();
    ZEPTU_TRY(walk(AT_FDCWD, dir.c_str(), path, out));
  }
  sort_by_components(out.logs);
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
