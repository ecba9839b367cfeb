/*
 * Replaces the running application's bundle with the one in the pending archive. `install` checks
 * the location, takes the pending slot and then the update gate, compares the pending update with
 * a fresh offer, verifies the bytes and hands them to `install_archive`. That function unpacks
 * into a hidden sibling folder and swaps bundles with two renames, undoing the first if the second
 * fails. Entry names and links are judged as text before anything is written for them. Failures
 * travel as `Failure` values and become message keys only in `install`.
 */
#include "app_update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "app_update/check.hpp"
#include "app_update/signature.hpp"

namespace app_update {
namespace fs = std::filesystem;
namespace {

std::string key(std::string_view k) { return std::string(k); }

// Leaves out the root and the empty last element that a trailing slash produces, so callers can
// index and count real names only.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    std::string text = part.string();
    if (text.empty() || text == "/") continue;
    out.push_back(std::move(text));
  }
  return out;
}

int default_rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A relative entry name with "." components dropped; nothing when absolute, empty or holding "..".
std::optional<std::vector<std::string>> safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` admits the empty part after a trailing slash: "Foo.app/" yields "Foo.app", then an empty
  // part that is skipped.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A name such as "./" leaves no component and is refused, so element 0 exists in every returned
  // list.
  if (parts.empty()) return std::nullopt;
  return parts;
}

// A symbolic link must resolve, lexically, inside the top-level folder that holds it.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Starts in the folder holding the link. For "Foo.app/Contents/link", the target "../MacOS/x"
  // ends at "Foo.app/MacOS/x" and passes, while "../../x" is refused at its second "..".
  std::vector<std::string> at(entry.begin(), entry.end() - 1);
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    std::string_view part =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (at.size() <= 1) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Empty only for a link at the archive's top level whose target names nothing, such as ".".
  return !at.empty();
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path out = root;
  for (const auto& p : parts) out /= p;
  return out;
}

// A positive number is taken as a system error, so a full disk or a denied write keeps its own
// message key; anything else becomes `Other`.
Failure write_failure(archive* writer, std::string_view what) {
  int error = archive_errno(writer);
  std::string detail =
      std::string(what) + ": " + (archive_error_string(writer) ? archive_error_string(writer) : "");
  return error > 0 ? Failure::io(error, detail) : Failure::other(detail);
}

// Copies the archive entry by entry from memory to disk below `root`. An error stops at once and
// leaves the partial tree for the caller to remove; the owning pointers free both libarchive
// handles on every return.
std::expected<void, Failure> extract(std::string_view bytes, const fs::path& root) {
  using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
  using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;
  Reader reader(archive_read_new(), &archive_read_free);
  Writer writer(archive_write_disk_new(), &archive_write_free);
  if (!reader || !writer) return std::unexpected(Failure::other("cannot start the archive reader"));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // With the symlink option libarchive refuses to write through a link on disk. The paths given to
  // it are absolute, so a link within `root` itself would count too; `install_archive` therefore
  // resolves the folder first.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(Failure::other("the update is not a gzip-compressed tar archive"));

  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Results below `ARCHIVE_WARN` are failures; a mere warning lets the entry through.
    if (rc < ARCHIVE_WARN) return std::unexpected(Failure::other("the update archive is damaged"));
    const char* raw_name = archive_entry_pathname(entry);
    auto name = safe_name(raw_name ? raw_name : "");
    if (!name) return std::unexpected(Failure::other("unsafe entry name in the update archive"));
    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      auto target = safe_name(hardlink);
      // Both names must share their first component: "Foo.app/a" may link to "Foo.app/b" but not
      // to "Bar.app/b".
      if (!target || (*target)[0] != (*name)[0])
        return std::unexpected(Failure::other("a hard link of the update archive leaves its folder"));
      // Rewritten below `root` like the entry name, since a relative hard link target would be
      // looked up from the process's working directory.
      archive_entry_set_hardlink(entry, join(root, *target).c_str());
    } else if (type == AE_IFLNK) {
      // The target is checked but written as stored: being relative, it still resolves after the
      // bundle has been renamed into place.
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*name, target))
        return std::unexpected(Failure::other("a symbolic link of the update archive leaves its folder"));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(Failure::other("the update archive holds a device, pipe or socket"));
    }
    archive_entry_set_pathname(entry, join(root, *name).c_str());
    // Drops the set-user-ID, set-group-ID and sticky bits. This must precede the header call,
    // which creates the file from these values.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return std::unexpected(write_failure(writer.get(), "extract"));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while ((rc = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
        return std::unexpected(write_failure(writer.get(), "write"));
    }
    // The block loop also ends on a read error, so only end-of-file proves that the entry's data
    // is complete.
    if (rc != ARCHIVE_EOF) return std::unexpected(Failure::other("the update archive is damaged"));
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return std::unexpected(write_failure(writer.get(), "finish"));
  }
  // Closing applies attributes that libarchive postponed, such as folder times and permissions, so
  // it can still fail after all entries were written.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN)
    return std::unexpected(write_failure(writer.get(), "close"));
  return {};
}

// The one "<name>.app" folder at the top of the extracted tree.
std::optional<fs::path> find_app(const fs::path& root) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(root, ec)) {
    // `is_directory` follows links, hence the separate symlink test. Other items at the top are
    // ignored.
    if (item.path().extension() != ".app" || !item.is_directory(ec) || item.is_symlink(ec)) continue;
    // Two bundles give the same answer as none, because there is no rule for choosing between
    // them.
    if (found) return std::nullopt;
    found = item.path();
  }
  return found;
}

// A new, empty, uniquely named folder beside `bundle`.
std::expected<fs::path, Failure> sibling_folder(const fs::path& bundle, std::string_view tag) {
  // For "/Applications/Foo.app" and the tag "update" this is
  // "/Applications/.Foo.app.update-XXXXXX". Sharing the parent folder lets the swap use plain
  // renames instead of copying between file systems.
  std::string pattern =
      (bundle.parent_path() / ("." + bundle.filename().string() + "." + std::string(tag) + "-XXXXXX"))
          .string();
  // `mkdtemp` overwrites the X's in place and needs a writable, null-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr)
    return std::unexpected(Failure::io(errno, "cannot create a folder beside the application"));
  return fs::path(buffer.data());
}

// Removes a folder tree at scope end, ignoring errors. Clearing `path` disarms it.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

common::Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail("cannot read the path of the running program: " + ec.message());
  return path;
}

std::optional<std::string> validate_install_location(const fs::path& executable) {
  // "/Applications/Foo.app/Contents/MacOS/foo" passes: its folder ends in "Contents", "MacOS". The
  // size test comes first because it guards the index `size() - 2`.
  auto parts = components(executable.parent_path());
  if (parts.size() < 2 || parts[parts.size() - 2] != "Contents" || parts.back() != "MacOS")
    return key(kUpdateMoveApp);
  fs::path bundle = bundle_of(executable);
  if (components(bundle).empty() || bundle.extension() != ".app") return key(kUpdateMoveApp);
  // macOS may run a quarantined application from a randomized read-only path containing this
  // folder; replacing that copy would not update the one the user opened.
  for (const auto& part : components(executable))
    if (part == "AppTranslocation") return key(kUpdateMoveApp);
  const std::string& text = executable.native();
  // `statvfs` would stop at an embedded null and judge a shorter path.
  if (text.find('\0') != std::string::npos) return key(kUpdateInstallError);
  struct statvfs info {};
  if (::statvfs(text.c_str(), &info) != 0) return key(kUpdateInstallError);
  // A read-only volume, such as a mounted disk image, cannot take the new bundle, so the user is
  // asked to move the application.
  if (info.f_flag & ST_RDONLY) return key(kUpdateMoveApp);
  return std::nullopt;
}

fs::path bundle_of(const fs::path& executable) {
  // Works on the text alone: "/Applications/Foo.app/Contents/MacOS/foo" gives
  // "/Applications/Foo.app".
  return executable.parent_path().parent_path().parent_path();
}

std::expected<void, Failure> install_archive(const fs::path& bundle, std::string_view archive,
                                             const RenameFunction& rename) {
  // An empty function selects `::rename`. The const reference keeps the chosen object alive until
  // the function returns.
  const RenameFunction& move = rename ? rename : RenameFunction(default_rename);
  auto staging = sibling_folder(bundle, "update");
  if (!staging) return std::unexpected(staging.error());
  RemoveOnExit staging_cleanup{*staging};
  std::error_code ec;
  // Links are judged against the real folder, never through a link in its path.
  fs::path root = fs::canonical(*staging, ec);
  if (ec) return std::unexpected(Failure::io(ec.value(), "cannot resolve the extraction folder"));
  if (auto done = extract(archive, root); !done) return std::unexpected(done.error());
  auto app = find_app(root);
  if (!app) return std::unexpected(Failure::other("the update archive holds no single application bundle"));

  // A folder can be renamed onto an existing folder only if that one is empty. After the move this
  // path is the old bundle itself, not a parent of it.
  auto previous = sibling_folder(bundle, "previous");
  if (!previous) return std::unexpected(previous.error());
  RemoveOnExit previous_cleanup{*previous};
  if (int error = move(bundle, *previous); error != 0)
    return std::unexpected(Failure::io(error, "cannot move the installed application aside"));
  // No bundle stands at the installed path between the two renames, so a failure here must first
  // try to move the old one back.
  if (int error = move(*app, bundle); error != 0) {
    if (move(*previous, bundle) != 0) {
      // Without this the cleanup would delete the only remaining copy of the application.
      previous_cleanup.path.clear();  // the previous application stays where it is
      return std::unexpected(Failure::rollback("the previous application was left at " + previous->string()));
    }
    // Reports the error of the failed swap; the old bundle is back in place by now.
    return std::unexpected(Failure::io(error, "cannot move the new application into place"));
  }
  // On return the guards delete the old bundle and whatever is left in the extraction folder.
  return {};
}

common::Result<void> install(Updates& updates, const UpdateConfig& config, std::string_view version,
                             const InstallOptions& options) {
  return guarded(kUpdateInstallError, [&]() -> common::Result<void> {
    auto executable = options.executable_path ? options.executable_path() : running_executable();
    if (!executable) return common::fail(key(kUpdateInstallError));
    if (auto refused = validate_install_location(*executable)) return common::fail(*refused);

    // Does not wait: while a download or another install holds the slot, the command answers
    // `updateBusy`.
    auto slot = updates.pending.try_lock();
    if (!slot) return common::fail(key(kUpdateBusy));
    // Declared after the slot, so the gate is released first.
    UpdateGate::Guard gate = updates.gate.write();

    // A feed failure returns with the slot untouched, so the pending archive can still be
    // installed later.
    ZEPTU_ASSIGN_OR_RETURN(const std::optional<Release> offered, available(config));
    auto& held = slot->value();
    std::optional<Release> pending = held ? release_from_json(held->release) : std::nullopt;
    // Comparing signatures as well catches an archive published anew under the same version
    // number. Any mismatch discards the pending update, and a new download is needed.
    if (!offered || !held || !pending || held->version != version || offered->version != version ||
        pending->signature != offered->signature) {
      held.reset();
      return common::fail(key(kUpdateChanged));
    }
    // The slot is emptied before the work starts, so a failed install also requires a new
    // download. `pending` is a separate record and stays usable.
    PendingUpdate update = std::move(*held);
    held.reset();

    // The install task: verify the bytes once more, then replace the bundle.
    std::expected<void, Failure> outcome;
    try {
      auto public_key = decode_public_key(config.pubkey);
      if (!public_key) {
        outcome = std::unexpected(public_key.error());
      } else if (auto verified = verify_signature(update.archive, pending->signature, *public_key,
                                                  pending->version, config.require_signed_version);
                 !verified) {
        outcome = std::unexpected(verified.error());
      } else {
        outcome = install_archive(bundle_of(*executable), update.archive, options.rename);
      }
    } catch (...) {
      return common::fail(key(kUpdateInstallError));
    }
    if (!outcome) return common::fail(update_error(outcome.error()));
    if (options.restart) options.restart();
    return {};
  });
}

}  // namespace app_update
