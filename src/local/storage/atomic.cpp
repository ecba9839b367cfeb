/*
 * Makes new file content in a temporary file beside its target and swaps it in by rename, so both
 * names sit in one folder. A TempFile is created, written, and then either committed in one call
 * or sealed and later published, in that order. The flag committed_ decides what the destructor
 * does: while it is false the temporary file is unlinked, so every early error return cleans up by
 * itself. TemporarySweep recognises leftovers through the same name pattern that temporary_name()
 * produces, so the two must change together.
 */
#include "local/storage/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/uuid.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"

namespace storage {
namespace {

// The folder that holds path, with a trailing slash ignored: "a/b/" first becomes "a/b" and then
// gives "a". A bare name such as "x.txt" gives an empty path, which every caller tests for.
fs::path parent_of(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename()) p = p.parent_path();  // "a/b/" names "a/b"
  return p.parent_path();
}

}  // namespace

std::string temporary_name() { return ".zeptu-" + common::uuid_v4() + ".tmp"; }

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view prefix = ".zeptu-", suffix = ".tmp";
  // 7 characters of prefix, 36 of UUID and 4 of suffix make 47. Checking the length first also
  // keeps prefix and suffix from overlapping and the fixed indexes below in range.
  if (name.size() != prefix.size() + 36 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view uuid = name.substr(prefix.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The version and variant digits that uuid_v4 sets.
  return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

// The coarse clock is the one the kernel stamps file times with: a file written after the start never
// reads as older than it.
TemporarySweep::TemporarySweep() { ::clock_gettime(CLOCK_REALTIME_COARSE, &started_); }

void TemporarySweep::sweep(const fs::path& target) {
  const fs::path folder = parent_of(target);
  // insert() answers false for a folder already in the set, so a second target in the same folder
  // costs no second listing.
  if (folder.empty() || !swept_.insert(folder).second) return;
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_temporary_name(name)) continue;
    struct stat st{};
    // The status is read, and the unlink done, relative to the opened folder, and a link is judged
    // as itself rather than by what it points to.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Strictly older: with a start of 100 s and 500 ns, a file stamped 100 s and 499 ns goes, and
    // one stamped 100 s and 500 ns stays.
    const bool older = st.st_mtim.tv_sec < started_.tv_sec ||
                       (st.st_mtim.tv_sec == started_.tv_sec && st.st_mtim.tv_nsec < started_.tv_nsec);
    if (older) (void)::unlinkat(dir.get(), name.c_str(), 0);
  }
}

void sync_folder(const fs::path& folder) {
  if (folder.empty()) return;
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fdatasync(dir.get());
}

void sync_parent(const fs::path& path) { sync_folder(parent_of(path)); }

Result<TempFile> TempFile::create(const fs::path& target) {
  ZEPTU_TRY(check_no_nul(target));
  fs::path parent = parent_of(target);
  if (parent.empty() || !target.has_filename()) return common::fail("unsafe_path: Missing parent directory");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return common::fail(local::error("write_failed", system_text(ec)));
  fs::path temp = parent / temporary_name();
  // Created with 0600 at once, so that no other user can open it in the moment before the mode is set.
  common::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return common::fail(local::os_error("write_failed", errno));
  // From here the object owns the file, so a failing fchmod below also removes it.
  TempFile file(target, temp, std::move(fd));
  if (::fchmod(file.fd(), 0600) != 0) return common::fail(local::os_error("permission_denied", errno));
  return file;
}

// The source is left marked as committed, so its destructor does not unlink the file that now
// belongs to the new object.
TempFile::TempFile(TempFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      committed_(std::exchange(other.committed_, true)),
      sealed_(other.sealed_) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file this object held so far is removed before its path is overwritten, since nothing
    // would know its name afterwards.
    discard();
    target_ = std::move(other.target_);
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    committed_ = std::exchange(other.committed_, true);
    sealed_ = other.sealed_;
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  fd_.reset();
  if (!committed_ && !path_.empty()) (void)::unlink(path_.c_str());
  committed_ = true;
}

Result<void> TempFile::write(std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write() may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with the
    // remaining 6.
    ssize_t n = ::write(fd_.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(local::os_error("write_failed", errno));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> TempFile::commit() {
  if (committed_) return common::fail("write_failed: Temporary file already used");
  // The data must reach the device before the rename, or a crash could leave the target's name on
  // a file whose bytes were never stored.
  if (::fdatasync(fd_.get()) != 0) return common::fail(local::os_error("write_failed", errno));
  if (::rename(path_.c_str(), target_.c_str()) != 0) return common::fail(local::os_error("write_failed", errno));
  committed_ = true;
  sync_parent(target_);
  fd_.reset();
  return {};
}

Result<void> TempFile::seal() {
  if (committed_ || !fd_) return common::fail("write_failed: Temporary file already used");
  if (::fdatasync(fd_.get()) != 0) return common::fail(local::os_error("write_failed", errno));
  if (::fstat(fd_.get(), &sealed_) != 0) return common::fail(local::os_error("write_failed", errno));
  // release() empties fd_ before the close, which is how publish() tells a sealed file from an
  // open one. The close is done by hand so that its error is reported.
  if (::close(fd_.release()) != 0) return common::fail(local::os_error("write_failed", errno));
  return {};
}

Result<void> TempFile::publish() {
  if (committed_ || fd_) return common::fail("write_failed: Temporary file is not sealed");
  if (::rename(path_.c_str(), target_.c_str()) != 0) return common::fail(local::os_error("write_failed", errno));
  committed_ = true;
  return {};
}

Result<void> atomic_bytes(const fs::path& path, std::string_view bytes) {
  ZEPTU_ASSIGN_OR_RETURN(TempFile file, TempFile::create(path));
  ZEPTU_TRY(file.write(bytes));
  return file.commit();
}

}  // namespace storage
