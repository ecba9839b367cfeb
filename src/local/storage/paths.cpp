/*
 * Turns path text into checked paths, and reads, stats and hashes the files behind them. Failures
 * travel as Result values whose text starts with an error code. home_path applies the strictest
 * path rules; home_path_of and validate_restore_path reuse them for homes that are already paths.
 * File contents are reached through open_regular, which does not follow a link in the last
 * component, and db_hash builds on file_hash to fingerprint a database together with its
 * write-ahead log. No state is kept between calls, so a result describes the file system only at
 * the moment of the call.
 */
#include "local/storage/paths.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/fd.hpp"
#include "common/path.hpp"
#include "common/sha256.hpp"
#include "common/unicode.hpp"
#include "local/error.hpp"

namespace storage {
namespace {

// The components of a path without the empty trailing one of "a/b/".
std::vector<fs::path> parts(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// Compares whole components, so "/a/../b" is caught while a name such as "a..b" passes.
bool has_dot_dot(const fs::path& p) {
  for (const auto& c : p) {
    if (c == "..") return true;
  }
  return false;
}

// True when stat() with links followed succeeds.
bool exists_followed(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

Result<fs::path> canonical(const fs::path& p, std::string_view code) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return common::fail(local::os_error(code, errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// The leading paths of an absolute path: the root, then one more component each, up to the whole path.
std::vector<fs::path> leading_paths(const fs::path& p) {
  std::vector<fs::path> out;
  fs::path current;
  for (const auto& c : parts(p)) {
    current = current.empty() ? c : current / c;
    out.push_back(current);
  }
  return out;
}

constexpr std::string_view kConfigNotRegular = "unsafe_path: A configuration target must be a regular file";

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

// Only these two categories carry errno numbers; a value from another category would be turned
// into an unrelated message.
std::string system_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return local::os_error_text(ec.value());
  return ec.message();
}

// System calls stop at the first NUL, so a path holding one would be checked and opened under a
// shorter name than the one stored.
Result<void> check_no_nul(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return common::fail("unsafe_path: Path contains a NUL byte");
  return {};
}

Result<std::string> path_to_text(const fs::path& path) {
  ZEPTU_TRY(check_no_nul(path));
  auto text = common::path_text(path);
  if (!text) return common::fail("unsafe_path: Path is not valid UTF-8");
  return *text;
}

Result<fs::path> text_to_path(std::string_view text) {
  auto p = common::text_path(text);
  if (!p) return common::fail("unsafe_path: Path contains a NUL byte");
  return *p;
}

// Accepts a home that does not exist yet: the existing part is made canonical and the rest is
// appended as plain text. That is why ".." is refused first, since nothing would resolve it in the
// appended part.
Result<fs::path> home_path(const Json& object) {
  ZEPTU_ASSIGN_OR_RETURN(const std::string text, local::required(object, "home"));
  ZEPTU_ASSIGN_OR_RETURN(const fs::path home, text_to_path(text));
  if (!home.is_absolute() || has_dot_dot(home))
    return common::fail("unsafe_path: An absolute data directory is required");

  auto leading = leading_paths(home);
  // Runs before realpath, which would resolve links silently and leave nothing to refuse.
  for (const auto& lead : leading) {
    struct stat st{};
    if (::lstat(lead.c_str(), &st) != 0) {
      // Saved at once, because the stat inside exists_followed may overwrite errno.
      int err = errno;
      if (!exists_followed(lead)) continue;  // absent: passed over
      return common::fail(local::os_error("read_failed", err));
    }
    // A dangling link is refused as well: the home would be wherever the link points once its target
    // appears.
    if (S_ISLNK(st.st_mode)) return common::fail("unsafe_path: Symbolic-link directories are not supported");
  }

  fs::path candidate;
  if (exists_followed(home)) {
    ZEPTU_ASSIGN_OR_RETURN(candidate, canonical(home, "directory_missing"));
  } else {
    // The nearest existing ancestor, made canonical, with the missing rest joined below it.
    std::size_t found = leading.size();
    // Testing before decrementing lets the unsigned index reach 0 without wrapping below it.
    for (std::size_t i = leading.size(); i-- > 0;) {
      if (exists_followed(leading[i])) {
        found = i;
        break;
      }
    }
    if (found == leading.size()) return common::fail("unsafe_path: No existing ancestor");
    ZEPTU_ASSIGN_OR_RETURN(candidate, canonical(leading[found], "unsafe_path"));
    // parts and leading_paths give one item per component, so an index means the same in both. For
    // "/data/new/x" with only "/data" present, found is 1, and the loop appends "new" and "x" from
    // index 2 on.
    auto all = parts(home);
    for (std::size_t i = found + 1; i < all.size(); ++i) {
      if (all[i] != ".") candidate /= all[i];
    }
  }

  struct stat st{};
  bool exists = ::stat(candidate.c_str(), &st) == 0;
  // A missing candidate passes, an existing one must be a directory, and the empty relative path
  // refuses the root itself.
  if ((exists && !S_ISDIR(st.st_mode)) || candidate.relative_path().empty())
    return common::fail("unsafe_path: Invalid data directory");
  // The resolved home becomes text in plans and manifests.
  ZEPTU_TRY(path_to_text(candidate));
  return candidate;
}

Result<fs::path> home_path_of(const fs::path& home) {
  ZEPTU_ASSIGN_OR_RETURN(const std::string text, path_to_text(home));
  return home_path(Json{{"home", text}});
}

// Containment is decided on the text of the path, so ".." has to be refused with it: "/h/u/../x"
// begins with "/h/u" yet lies outside. The links are checked last, because a link below the home
// could also lead out of it.
Result<void> validate_restore_path(const fs::path& target, const fs::path& home) {
  ZEPTU_TRY(check_no_nul(target));
  if (!target.is_absolute() || has_dot_dot(target) || !common::starts_with_components(target, home))
    return common::fail("unsafe_backup: Backup target escapes its home");
  ZEPTU_ASSIGN_OR_RETURN(const fs::path resolved, home_path_of(home));
  // The home must still resolve to exactly itself, so callers have to pass the canonical form that
  // home_path returned.
  if (!common::same_components(resolved, home)) return common::fail("unsafe_path: Backup home identity changed");
  for (const auto& lead : leading_paths(target)) {
    struct stat st{};
    // A component that cannot be examined is passed over, so a target whose file or folders are
    // gone can still be validated.
    if (::lstat(lead.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) return common::fail("unsafe_path: A restore target became a symbolic link");
  }
  return {};
}

// An absent file gives an empty optional, an empty file an empty string. max_bytes must be below
// the largest size_t, since the cap adds one to it.
Result<std::optional<std::string>> read_small(const fs::path& path, std::uintmax_t max_bytes, std::string_view too_large) {
  ZEPTU_TRY(check_no_nul(path));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return common::fail(local::os_error("read_failed", errno));
  }
  if (!S_ISREG(st.st_mode)) return common::fail(std::string(kConfigNotRegular));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return common::fail(std::string(too_large));
  // Opened without following a link swapped in after the status check.
  ZEPTU_ASSIGN_OR_RETURN(common::RegularFile file, open_regular(path, kConfigNotRegular, "read_failed"));
  const struct stat& opened = file.status;
  common::UniqueFd& fd = file.fd;
  std::string bytes;
  // One byte more than the bound tells a file that grew after the status check.
  const std::size_t cap = static_cast<std::size_t>(max_bytes) + 1;
  // The spare byte lets an unchanged file reach its end without a resize. With max_bytes 10 and a
  // 4-byte file, the buffer is 5 and the second read returns 0. Had the file grown to 20 bytes,
  // the buffer would go to 11, fill up, and fail the size check after the loop.
  bytes.resize(std::min<std::size_t>(cap, static_cast<std::size_t>(opened.st_size) + 1));
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() >= cap) break;
      bytes.resize(std::min(cap, bytes.size() * 2 + 4096));
    }
    // The buffer has room left here; a read of length zero would return 0 and pass for the end of
    // the file.
    ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(local::os_error("read_failed", errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return common::fail(std::string(too_large));
  bytes.resize(used);
  return std::optional<std::string>(std::move(bytes));
}

std::string sha(std::string_view bytes) { return common::sha256_hex(bytes); }

// Links and other non-regular files give the caller's own message; a missing file or a failed open
// gives the system's error under the caller's code.
Result<common::RegularFile> open_regular(const fs::path& path, std::string_view not_regular, std::string_view code) {
  auto file = common::open_regular_file(path, common::FollowLinks::no);
  if (file) return std::move(*file);
  switch (file.error().kind) {
    case common::OpenFault::symlink:
    case common::OpenFault::not_regular:
      return common::fail(std::string(not_regular));
    case common::OpenFault::missing:
    case common::OpenFault::failed:
      break;
  }
  return common::fail(local::os_error(code, file.error().error));
}

// Device and inode reveal a file replaced by another, even one of equal size. The change time also
// moves when a program sets the modification time back.
bool same_file_status(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Result<Status> status_of(const fs::path& path) {
  struct ::stat st{};
  if (::lstat(path.c_str(), &st) == 0) return Status(st);
  // ENOTDIR means that a parent is not a directory, so nothing can exist at this path; it counts
  // as absent.
  if (errno == ENOENT || errno == ENOTDIR) return Status{};
  return common::fail(local::os_error("read_failed", errno));
}

// Two absent files count as unchanged. Testing a alone is enough before both are dereferenced, as
// the first comparison has shown that they agree.
bool unchanged(const Status& a, const Status& b) {
  return a.has_value() == b.has_value() && (!a || same_file_status(*a, *b));
}

Result<std::optional<std::string>> file_hash(const fs::path& path) {
  ZEPTU_TRY(check_no_nul(path));
  if (!exists_followed(path)) return std::optional<std::string>{};
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return common::fail(local::os_error("read_failed", errno));
  if (S_ISLNK(st.st_mode)) return common::fail("unsafe_path: Symbolic-link targets are not supported");
  ZEPTU_ASSIGN_OR_RETURN(common::RegularFile file, open_regular(path, kHashedNotRegular, "read_failed"));
  const common::UniqueFd& fd = file.fd;
  common::Sha256 hash;
  std::string buffer(kHashChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(local::os_error("read_failed", errno));
    }
    if (n == 0) break;
    // Only the n bytes just read are hashed; a short read leaves older data in the rest of the
    // buffer.
    hash.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(hash.final_hex());
}

// Hashes "ab" and "cd" give ab|Some("cd"), and without a log ab|None. db_hash hashes this text, so
// any change to its form changes every fingerprint, and those already stored in manifests stop
// matching.
std::string db_fingerprint_text(std::string_view main_hash, const std::optional<std::string>& wal_hash) {
  std::string text(main_hash);
  text += '|';
  if (wal_hash) {
    text += "Some(\"";
    text += *wal_hash;
    text += "\")";
  } else {
    text += "None";
  }
  return text;
}

fs::path wal_path(const fs::path& database) {
  fs::path wal = database;
  // Appends to the file name itself, "x.db" to "x.db-wal"; the / operator would make it a child
  // path.
  wal += "-wal";
  return wal;
}

Result<void> check_database_companions(const fs::path& database) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path companion = database;
    companion += suffix;
    ZEPTU_ASSIGN_OR_RETURN(const Status st, status_of(companion));
    if (!st) continue;
    if (S_ISLNK(st->st_mode)) return common::fail("unsafe_path: Symbolic-link targets are not supported");
    if (!S_ISREG(st->st_mode)) return common::fail(std::string(kHashedNotRegular));
  }
  return {};
}

namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// A rollback journal that holds something: SQLite treats it as hot (and rolls it back on the next read by
// a connection that may write) unless another connection is still inside its transaction.
bool journal_present(const fs::path& database) {
  fs::path journal = database;
  journal += "-journal";
  struct stat st{};
  return ::lstat(journal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Lets SQLite roll a hot journal back: a read-write connection that runs one read. A read-only one cannot,
// and answers "attempt to write a readonly database" instead. A failure here is left to the reads that
// follow, which report it in their own words.
void recover_hot_journal(const fs::path& database) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // SQLite usually hands back a handle even when opening fails, so it is owned before the result
  // is looked at.
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) return;
  sqlite3_busy_timeout(db.get(), 1000);
  // Opening alone does not read the file; this query makes SQLite take a lock and look for the
  // journal.
  sqlite3_exec(db.get(), "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
}

}  // namespace

Result<std::string> db_hash(const fs::path& path) {
  // The main file and the files beside it are checked before SQLite opens it: a FIFO in their place would
  // block that open.
  ZEPTU_ASSIGN_OR_RETURN(std::optional<std::string> main, file_hash(path));
  if (!main) return common::fail("read_failed: Database disappeared");
  ZEPTU_TRY(check_database_companions(path));
  if (journal_present(path)) {
    recover_hot_journal(path);
    // The rollback writes to the main file, so the hash taken before it is stale.
    ZEPTU_ASSIGN_OR_RETURN(main, file_hash(path));
    if (!main) return common::fail("read_failed: Database disappeared");
  }
  // Committed changes can sit in the log before they reach the main file, so the main hash alone
  // would miss them.
  ZEPTU_ASSIGN_OR_RETURN(std::optional<std::string> log, file_hash(wal_path(path)));
  // A log left behind empty gives the same fingerprint as no log at all.
  if (log && *log == kEmptySha) log.reset();
  return sha(db_fingerprint_text(*main, log));
}

}  // namespace storage
