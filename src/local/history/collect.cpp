#include "local/history/collect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/parallel.hpp"
#include "local/error.hpp"
#include "local/history/scan.hpp"
#include "local/storage/paths.hpp"

namespace history {
namespace {

std::string walk_error(const fs::path& at, int error) {
  return local::error("read_failed",
                      fmt::format("{}: {}", lossy_text(at), storage::system_text(std::error_code(error, std::generic_category()))));
}

// One folder of the walk as its listing gave it: the links, folders and session logs in it, in listing
// order, and the error that ended the listing, if one did (the entries before it are kept).
struct Listing {
  struct Entry {
    std::uint32_t offset;   // the name's first byte in `names`
    std::uint32_t length;
    unsigned char type;     // DT_LNK, DT_DIR or DT_REG
    std::size_t child = 0;  // a folder: the index of its own listing
  };
  std::string path;
  std::string names;  // the entries' names one after the other (a hundred thousand small texts cost
                      // several times their bytes)
  std::vector<Entry> entries;
  std::vector<std::uint32_t> by_name;  // the entries' indices in the order of their names
  std::optional<std::string> error;

  std::string_view name(const Entry& entry) const { return std::string_view(names).substr(entry.offset, entry.length); }
  std::string join(const Entry& entry) const {
    std::string out;
    out.reserve(path.size() + 1 + entry.length);
    out.append(path).append(1, '/').append(name(entry));
    return out;
  }
};

// Lists one folder. The entry's type is the one the listing gives; only where it gives none is the name
// looked up.
void list_folder(Listing& folder) {
  common::UniqueFd fd(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  common::DirHandle dir(fd ? ::fdopendir(fd.get()) : nullptr);
  if (!dir) {
    folder.error = walk_error(folder.path, errno);
    return;
  }
  const int dir_fd = fd.release();  // owned by the listing now
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) folder.error = walk_error(folder.path, errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        folder.error = walk_error(folder.path + "/" + std::string(name), error);
        break;
      }
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_LNK || type == DT_DIR || (type == DT_REG && is_session_log_name(name))) {
      folder.entries.push_back({static_cast<std::uint32_t>(folder.names.size()), static_cast<std::uint32_t>(name.size()), type});
      folder.names.append(name);
    }
  }
  folder.names.shrink_to_fit();
  folder.entries.shrink_to_fit();
  folder.by_name.resize(folder.entries.size());
  for (std::size_t i = 0; i < folder.by_name.size(); ++i) folder.by_name[i] = static_cast<std::uint32_t>(i);
  std::sort(folder.by_name.begin(), folder.by_name.end(), [&](std::uint32_t a, std::uint32_t b) {
    return folder.name(folder.entries[a]) < folder.name(folder.entries[b]);
  });
}

// Every folder below root, listed a depth at a time with the folders of one depth side by side: a home of
// a hundred thousand logs spent most of its walk in one folder after the other.
common::Result<std::vector<Listing>> list_tree(const std::string& root) {
  std::vector<Listing> folders(1);
  folders[0].path = root;
  for (std::size_t first = 0; first < folders.size();) {
    const std::size_t last = folders.size();
    auto listed =
        common::run_ordered<void>(last - first, common::default_threads(), [&](std::size_t k) -> common::Result<void> {
          list_folder(folders[first + k]);
          return {};
        });
    for (auto& slot : listed) {
      if (slot && !*slot) return common::fail(slot->error());  // only a failure of the process itself
    }
    for (std::size_t i = first; i < last; ++i) {
      for (Listing::Entry& entry : folders[i].entries) {
        if (entry.type != DT_DIR) continue;
        entry.child = folders.size();
        Listing child;
        child.path = folders[i].join(entry);
        folders.push_back(std::move(child));
      }
    }
    first = last;
  }
  return folders;
}

// The walk's answer, depth first in listing order as one folder after the other would give it: the
// links reported (never followed) and the first error met.
common::Result<void> report(const std::vector<Listing>& folders, std::size_t i, SessionLogs& out) {
  const Listing& folder = folders[i];
  for (const Listing::Entry& entry : folder.entries) {
    if (entry.type == DT_LNK) {
      out.warnings.push_back("Skipped symbolic link: " + lossy_text(folder.join(entry)));
      ++out.symlinks;
    } else if (entry.type == DT_DIR) {
      ZEPTU_TRY(report(folders, entry.child, out));
    }
  }
  if (folder.error) return common::fail(*folder.error);
  return {};
}

// The logs, depth first with each folder's entries in the order of their names: the order of comparing
// the paths component by component (every path below an entry shares its components up to that name).
void logs_in_order(const std::vector<Listing>& folders, std::size_t i, std::vector<std::string>& logs) {
  const Listing& folder = folders[i];
  for (std::uint32_t k : folder.by_name) {
    const Listing::Entry& entry = folder.entries[k];
    if (entry.type == DT_DIR) logs_in_order(folders, entry.child, logs);
    else if (entry.type == DT_REG) logs.push_back(folder.join(entry));
  }
}

}  // namespace

bool is_session_log_name(std::string_view text) {
  auto dot = text.rfind('.');
  return dot != std::string_view::npos && text.substr(dot + 1) == "jsonl";
}

common::Result<SessionLogs> collect_session_logs(const fs::path& home, bool include_archived) {
  SessionLogs out;
  std::vector<const char*> folders{"sessions"};
  if (include_archived) folders.push_back("archived_sessions");
  std::vector<std::pair<std::string, std::vector<std::string>>> roots;  // (name, its logs in order)
  for (const char* name : folders) {
    fs::path dir = home / name;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) continue;  // missing (or unreadable): passed over
    if (::lstat(dir.c_str(), &st) != 0) return common::fail(local::os_error("read_failed", errno));
    if (S_ISLNK(st.st_mode)) return common::fail("unsafe_path: Session directories must not be symbolic links");
    if (!S_ISDIR(st.st_mode)) continue;  // a file of that name holds no logs
    ZEPTU_ASSIGN_OR_RETURN(const std::vector<Listing> tree, list_tree(dir.native()));
    ZEPTU_TRY(report(tree, 0, out));
    std::vector<std::string> logs;
    logs_in_order(tree, 0, logs);
    roots.emplace_back(name, std::move(logs));
  }
  // The folders are names directly in the home: their logs come in the order of the names.
  std::sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, logs] : roots) {
    if (out.logs.empty()) out.logs = std::move(logs);
    else std::move(logs.begin(), logs.end(), std::back_inserter(out.logs));
  }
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
