/*
 * Finds versions by running a tool or by reading a bundle's metadata, and turns each failure into
 * a status word or none. cli and bundled_listing both go through run_probe, which imposes the
 * limits and reduces the run to text or an error word. desktop tries the metadata sources in turn,
 * from the short version down to the build number. Listing outcomes are shared across the process
 * through one mutex-guarded store, looked up by tool path and file identity.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "common/fd.hpp"
#include "common/unicode.hpp"
#include "local/config/discovery.hpp"
#include "local/versions/versions.hpp"

namespace versions {
namespace {

constexpr std::uint64_t kMaxPackageBytes = 1024 * 1024;
constexpr std::uint64_t kMaxAsarHeader = 16 * 1024 * 1024;

VersionInfo found(std::string target, std::string version, std::string source) {
  VersionInfo v;
  v.target = std::move(target);
  v.status = "ok";
  // Must come before source is moved from two lines below, as the comparison needs its text.
  v.kind = source == "macos-build" ? "build" : "application";
  v.version = std::move(version);
  v.source = std::move(source);
  return v;
}

VersionInfo failed(std::string target, std::string status) {
  VersionInfo v;
  v.target = std::move(target);
  v.status = std::move(status);
  return v;
}

// A regular file opened for reading; a FIFO or device in its place is refused without blocking.
struct OpenFile {
  common::UniqueFd fd;
  std::uint64_t size = 0;
};

std::optional<OpenFile> open_regular(const fs::path& path) {
  auto file = common::open_regular_file(path, common::FollowLinks::yes);
  if (!file) return std::nullopt;
  return OpenFile{std::move(file->fd), static_cast<std::uint64_t>(file->status.st_size)};
}

// Exactly `length` bytes at `offset`, or none.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t length) {
  // Allocated in full before the first read, so callers bound length beforehand; none here asks
  // for more than 16 MiB.
  std::string out(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after its size was taken.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

std::optional<Json> parse(std::string_view bytes) {
  auto json = common::parse_json(bytes);
  if (!json) return std::nullopt;
  return std::move(*json);
}

// "Contents/Resources/app/package.json": at most 1 MiB, read whole.
std::optional<std::string> electron_package(std::string_view agent_id, const fs::path& bundle) {
  auto file = open_regular(bundle / "Contents" / "Resources" / "app" / "package.json");
  if (!file || file->size > kMaxPackageBytes) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(file->fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxPackageBytes) return std::nullopt;  // grew while being read
  }
  auto json = parse(bytes);
  if (!json) return std::nullopt;
  return package_version(agent_id, *json);
}

// Reads four bytes, lowest first: 10 02 00 00 gives 0x210, or 528. The cast to unsigned char keeps
// bytes above 0x7f from being sign-extended. The caller guarantees that at + 3 lies inside b.
std::uint32_t le32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

// Digits only: a sign, a blank or an empty text gives none, while leading zeros are accepted.
std::optional<std::uint64_t> decimal_u64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap. At 1844674407370955161 a further 5
    // gives the largest 64-bit value and is accepted, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The "package.json" entry of "Contents/Resources/app.asar": a 16-byte size prefix, the JSON header, then
// the files' data.
std::optional<std::string> electron_archive(std::string_view agent_id, const fs::path& bundle) {
  auto file = open_regular(bundle / "Contents" / "Resources" / "app.asar");
  if (!file) return std::nullopt;
  auto prefix = read_at(file->fd.get(), 0, 16);
  if (!prefix) return std::nullopt;
  // Held in 64 bits, so that the additions of 8 below cannot wrap.
  const std::uint64_t header_size = le32(*prefix, 4), json_length = le32(*prefix, 12);
  if (le32(*prefix, 0) != 4) return std::nullopt;
  // The lower bound also keeps header_size - 8 on the next line from wrapping below zero.
  if (header_size < 8 || header_size > kMaxAsarHeader) return std::nullopt;
  if (json_length > header_size - 8) return std::nullopt;
  // header_size does not count the first 8 bytes, so the header ends at header_size + 8. With 528,
  // the JSON has at most 520 bytes from offset 16 on, and the file needs at least 536.
  if (file->size < header_size + 8) return std::nullopt;
  auto header_text = read_at(file->fd.get(), 16, json_length);
  if (!header_text) return std::nullopt;
  auto header = parse(*header_text);
  if (!header || !header->is_object()) return std::nullopt;
  auto files = header->find("files");
  if (files == header->end() || !files->is_object()) return std::nullopt;
  auto entry = files->find("package.json");
  if (entry == files->end() || !entry->is_object()) return std::nullopt;
  // A link entry carries no data of its own, and an unpacked one keeps its data outside the
  // archive; either way there is nothing to read at an offset.
  if (entry->contains("link")) return std::nullopt;
  if (auto unpacked = entry->find("unpacked"); unpacked != entry->end() && *unpacked != Json(false)) return std::nullopt;
  auto size = entry->find("size");
  if (size == entry->end() || !size->is_number_integer()) return std::nullopt;
  // The two integer kinds are compared apart, because a huge unsigned value read as signed could
  // come out negative. Past this test the length is between 0 and 1 MiB.
  if (size->is_number_unsigned() ? size->get<std::uint64_t>() > kMaxPackageBytes
                                 : (size->get<std::int64_t>() < 0 || size->get<std::int64_t>() > static_cast<std::int64_t>(kMaxPackageBytes))) {
    return std::nullopt;
  }
  const auto length = size->is_number_unsigned() ? size->get<std::uint64_t>() : static_cast<std::uint64_t>(size->get<std::int64_t>());
  // The archive stores offsets as decimal strings, counted from the end of the header and not from
  // the start of the file.
  auto offset_text = entry->find("offset");
  if (offset_text == entry->end() || !offset_text->is_string()) return std::nullopt;
  auto offset = decimal_u64(offset_text->get_ref<const std::string&>());
  if (!offset) return std::nullopt;
  const std::uint64_t base = header_size + 8;
  if (*offset > std::numeric_limits<std::uint64_t>::max() - base) return std::nullopt;
  const std::uint64_t start = base + *offset;
  // Written as a subtraction because start + length might wrap; the first test keeps the
  // difference from going below zero. With base 536 and offset 100, start is 636, and a file of
  // 1000 bytes allows a length of at most 364.
  if (start > file->size || length > file->size - start) return std::nullopt;
  auto bytes = read_at(file->fd.get(), start, length);
  if (!bytes) return std::nullopt;
  auto json = parse(*bytes);
  if (!json) return std::nullopt;
  return package_version(agent_id, *json);
}

// Accepts digits and dots with at least one digit, so "1234" passes here although clean_version
// demands a dot; "..." and an empty text do not pass.
bool build_number(std::string_view text) {
  if (text.size() > 128) return false;
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '.') return false;
  }
  return digit;
}

// A scratch folder in the temporary area, removed with its contents when the owner goes away.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    auto base = fs::temp_directory_path(ec);
    if (ec) return;
    std::string pattern = (base / "zeptu-codex-models-XXXXXX").native();
    // mkdtemp replaces the six X characters in place, so pattern holds the real name only after
    // success. On failure path_ stays empty, which is how the owner learns of it and why the
    // destructor then removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still used it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What identifies the file of a tool between two runs: device, inode, size and the modification and
// status-change times (links followed).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  // The status-change time catches a file rewritten with its size and modification time put back.
  std::int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// None when stat fails; bundled_listing then still runs the tool but neither looks up nor keeps
// the outcome.
std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The outcomes of the listing kept, one per tool path (the command-line tool and the one inside the
// desktop application), the oldest dropped beyond a few. A failed run is kept as well (as no listing), so
// that a client whose listing hangs costs its deadline once and not on every call.
class ListingStore {
 public:
  // The kept outcome (a listing, or null for a run that failed); none when nothing is kept for the file.
  std::optional<std::shared_ptr<const BundledListing>> find(const fs::path& tool, const FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    for (const auto& kept : kept_) {
      // A changed identity counts as not found.
      if (kept.tool == tool && kept.identity == identity) return kept.listing;
    }
    return std::nullopt;
  }
  void keep(const fs::path& tool, const FileIdentity& identity, std::shared_ptr<const BundledListing> listing) {
    std::lock_guard lock(mutex_);
    // Dropping the tool's own entry first keeps one per path and spares the others when a tool is
    // merely refreshed. With four other tools kept, the front one goes: it was stored longest ago,
    // since entries are added at the back and find does not reorder them.
    std::erase_if(kept_, [&](const Kept& kept) { return kept.tool == tool; });
    if (kept_.size() >= kMaxKept) kept_.erase(kept_.begin());
    kept_.push_back(Kept{tool, identity, std::move(listing)});
  }

 private:
  static constexpr std::size_t kMaxKept = 4;
  struct Kept {
    fs::path tool;
    FileIdentity identity;
    std::shared_ptr<const BundledListing> listing;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
};

ListingStore& listings() {
  static ListingStore store;
  return store;
}

}  // namespace

Json& VersionInfo::attach(Json& object) const {
  if (!object.is_object()) object = Json::object();
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  object["version"] = opt(version);
  object["versionSource"] = opt(source);
  object["versionKind"] = opt(kind);
  object["versionTarget"] = target;
  object["versionStatus"] = status;
  return object;
}

// The limits passed as arguments replace whatever the caller had set in child.
common::Result<ProbeOutput> run_probe(common::ProcessRequest child, std::chrono::milliseconds deadline,
                                      std::chrono::milliseconds drain, std::size_t stdout_limit) {
  child.deadline = deadline;
  child.drain = drain;
  child.max_stdout = stdout_limit;
  child.max_stderr = kStderrLimit;
  // The runner reads both pipes under poll, drops what exceeds the limits, and kills the child's whole
  // process group when the run ends (also after a normal exit).
  auto outcome = common::run_process(child);
  if (!outcome) return common::fail("spawn_failed");
  // Tested before the exit state, so a child killed at the deadline is reported as a timeout and
  // not as a failed command.
  if (outcome->timed_out) return common::fail("timeout");
  if (!outcome->exited || outcome->exit_code != 0) return common::fail("command_failed");
  // Validity is checked on the raw bytes, because the repaired text would always pass.
  return ProbeOutput{utf8_lossy(outcome->out), utf8_lossy(outcome->err), common::is_valid_utf8(outcome->out)};
}

VersionInfo cli(const std::optional<fs::path>& tool) {
  if (!tool) return failed("cli", "not_installed");
  auto request = config::cli_command(*tool);
  request.args = {"--version"};
  auto out = run_probe(std::move(request), kProbeDeadline, kProbeDrain, kProbeOutputLimit);
  // The error of run_probe is already a status word and is used unchanged.
  if (!out) return failed("cli", out.error());
  auto version = cli_text(out->out);
  if (!version) version = cli_text(out->err);
  if (version) return found("cli", std::move(*version), "cli-command");
  // Both streams must be blank for "empty_output"; text on either one gives "unrecognized_output".
  if (!common::is_blank(out->out) || !common::is_blank(out->err)) return failed("cli", "unrecognized_output");
  return failed("cli", "empty_output");
}

// A source is tried only when those before it gave nothing usable: a short version such as "beta",
// which clean_version rejects, leads on to the package file and then the archive. The build number
// is the last resort and is returned as it stands, without clean_version.
VersionInfo desktop(std::string_view agent_id, const std::optional<fs::path>& bundle) {
  if (!bundle) return failed("desktop", "not_installed");
  if (auto short_version = config::bundle_value(*bundle, "CFBundleShortVersionString")) {
    if (auto v = clean_version(*short_version)) return found("desktop", std::move(*v), "macos-bundle");
  }
  if (auto v = electron_package(agent_id, *bundle)) return found("desktop", std::move(*v), "electron-package");
  if (auto v = electron_archive(agent_id, *bundle)) return found("desktop", std::move(*v), "electron-asar");
  if (auto build = config::bundle_value(*bundle, "CFBundleVersion"); build && build_number(*build)) {
    return found("desktop", std::move(*build), "macos-build");
  }
  return failed("desktop", "metadata_unavailable");
}

std::shared_ptr<const BundledListing> bundled_listing(const fs::path& tool) {
  // Taken before the run: if the tool is replaced meanwhile, the outcome is stored under the old
  // identity, and the next call runs the new file.
  const auto identity = file_identity(tool);
  if (identity) {
    // The outer optional tells whether an outcome is kept, the inner pointer whether that run gave
    // a listing; a kept null is returned without another run.
    if (auto kept = listings().find(tool, *identity)) return *kept;
  }
  // Lives until the function returns, so the folder outlasts the run that uses it.
  ScratchDir scratch;
  if (scratch.path().empty()) return nullptr;  // no fault of the tool: not kept
  auto request = config::cli_command(tool);
  request.set_env["CODEX_HOME"] = scratch.path().native();
  request.unset_env = {"OPENAI_API_KEY", "CODEX_API_KEY"};
  request.args = {"debug", "models", "--bundled"};
  // Without a controlling terminal, the tool cannot write to the application's terminal.
  request.own_session = true;
  std::shared_ptr<const BundledListing> listing;
  // The store's lock is not held during the run, so callers that arrive together may each start
  // the tool; the last to finish is the one kept.
  auto out = run_probe(std::move(request), kModelsDeadline, kModelsDrain, kModelsOutputLimit);
  if (out) {
    // Output beyond the limit has been dropped by now; a JSON object cut short does not parse and
    // ends as a null listing.
    if (auto value = parse(out->out))
      listing = std::make_shared<const BundledListing>(BundledListing{std::move(*value), out->out_was_utf8});
  }
  if (identity) listings().keep(tool, *identity, listing);
  return listing;
}

std::optional<Json> bundled_models() {
  auto tool = config::path_command("codex");
  if (!tool) return std::nullopt;
  auto listing = bundled_listing(*tool);
  if (!listing) return std::nullopt;
  // Copies the JSON, since the listing itself is const and shared with the store.
  return listing->value;
}

}  // namespace versions
