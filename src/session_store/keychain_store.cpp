/*
 * Keeps the signed-in session as a secret-store item and uses a small slot file to say which item
 * is current. Each operation first takes the file lock, then reads the slot, then locks the
 * in-memory note of the account this store last used; only then does it turn dialogs off and call
 * the backend. Replacing the slot file is the moment a sign-in or sign-out takes effect, so items
 * are added before it and deleted after it. Exceptions inside the four session operations become
 * StoreErrorKind::Other.
 */
#include "session_store/keychain_store.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/uuid.hpp"
#include "zeptu/build_settings.hpp"

namespace session_store {

namespace ks = platform::keychain_status;

namespace {

constexpr auto kOther = StoreErrorKind::Other;
// A slot holds at most a URN-form UUID; anything longer is corrupt and is not read further.
constexpr std::size_t kSlotReadLimit = 256;

// The unexpected value converts to a StoreResult of any value type, so one helper serves every
// function here.
std::unexpected<StoreErrorKind> failure(StoreErrorKind kind) { return std::unexpected(kind); }

// Reads errno, so it must be called before anything else can overwrite the failed call's code.
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

// The slot file's account: "active" when there is no file, the content when it is "signed-out" or a
// UUID text (as it is, never normalised), nothing when the content is anything else.
struct SlotRead {
  // Empty means corrupt content, which the caller may forgive; a failed open or read is an error
  // of read_slot itself.
  std::optional<std::string> account;
};

StoreResult<SlotRead> read_slot(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // Only a missing file stands for this account; the store itself writes just "signed-out" or a
    // fresh UUID to the slot.
    if (errno == ENOENT) return SlotRead{std::string(kActiveAccount)};
    return failure(kOther);
  }
  std::string content;
  // One byte more than the limit, so that too long a file shows itself: from 300 bytes a full read
  // takes 257, the loop ends, and 257 > 256 marks the slot as corrupt.
  char buffer[kSlotReadLimit + 1];
  while (content.size() <= kSlotReadLimit) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(kOther);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (content.size() > kSlotReadLimit) return SlotRead{};
  if (content == kSignedOutAccount || common::parse_uuid(content)) return SlotRead{std::move(content)};
  return SlotRead{};
}

// Switches the permission to show dialogs off for a group of secret-store calls, under the process-wide
// bracket, and back on afterwards when it was on.
class InteractionOff {
 public:
  // The mutex is taken before the setting is read. Otherwise a second thread could read the "off"
  // set by the first, take it for the original setting and leave dialogs off for good.
  static StoreResult<InteractionOff> enter(InteractionMutex& mutex, platform::KeychainBackend& backend) {
    auto guard = mutex.lock();
    if (!guard) return failure(kOther);
    auto allowed = backend.user_interaction_allowed();
    if (!allowed) return failure(kOther);
    if (*allowed && backend.set_user_interaction_allowed(false) != ks::kSuccess) return failure(kOther);
    return InteractionOff(std::move(*guard), backend, *allowed);
  }

  // Takes over the duty to restore. The source's flag is cleared, so destroying the temporary that
  // enter() moves into its result does not turn dialogs on again early.
  InteractionOff(InteractionOff&& other) noexcept
      : guard_(std::move(other.guard_)), backend_(other.backend_), restore_(std::exchange(other.restore_, false)) {}
  InteractionOff(const InteractionOff&) = delete;
  InteractionOff& operator=(const InteractionOff&) = delete;
  InteractionOff& operator=(InteractionOff&&) = delete;

  // The body runs before the members are destroyed, so the setting is restored while the mutex is
  // still held.
  ~InteractionOff() {
    if (!restore_) return;
    try {
      (void)backend_->set_user_interaction_allowed(true);
    } catch (...) {
      // Switching back is best effort; the bracket is released either way.
    }
  }

 private:
  InteractionOff(InteractionMutex::Guard guard, platform::KeychainBackend& backend, bool restore)
      : guard_(std::move(guard)), backend_(&backend), restore_(restore) {}

  // Holds the bracket for the lifetime of this object.
  std::optional<InteractionMutex::Guard> guard_;
  platform::KeychainBackend* backend_;
  bool restore_;
};

// A locked keychain or a refused access, told apart by the default keychain's status.
StoreErrorKind map_status(platform::KeychainBackend& backend, platform::KeychainStatus status) {
  // Only these two statuses can mean a locked keychain or a refused access; any other is reported
  // as Other without a further query.
  if (status != ks::kInteractionNotAllowed && status != ks::kAuthFailed) return kOther;
  auto word = backend.default_keychain_status();
  if (!word) return kOther;
  // With the unlocked bit set, the keychain was open and the item was refused, giving Access; with
  // the bit clear the result is Locked.
  return (*word & platform::kKeychainUnlocked) != 0 ? StoreErrorKind::Access : StoreErrorKind::Locked;
}

}  // namespace

std::string service_name() { return std::string(zeptu::build::app_identifier) + std::string(kServiceSuffix); }

// What an operation holds from start to end. Members are destroyed in reverse order, so the guard
// on the current account is released before the file lock.
struct KeychainStore::Opened {
  common::UniqueFd lock;
  std::string slot;   // the slot account
  PoisonMutex<std::optional<std::string>>::Guard current;
};

KeychainStore::KeychainStore(std::string service, std::filesystem::path dir,
                             std::shared_ptr<platform::KeychainBackend> backend, InteractionMutex* interaction)
    : service_(std::move(service)), dir_(std::move(dir)), backend_(std::move(backend)), interaction_(interaction) {}

// Shared start of every operation. With lenient_slot a corrupt slot counts as signed out, which
// lets a new sign-in replace it; otherwise it is reported as Corrupt.
StoreResult<KeychainStore::Opened> KeychainStore::open_operation(bool lenient_slot) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return failure(kOther);
  const auto lock_path = dir_ / kLockFileName;
  // Each operation opens the file anew. flock belongs to the open file description, so this
  // excludes other threads of the process as well as other processes; closing the descriptor
  // releases it.
  common::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!lock) return failure(kOther);
  // Waited for as long as another holder (this process or another copy) keeps it.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failure(kOther);
  }
  // Read only under the lock, since another process may replace the slot until then.
  auto slot = read_slot(dir_ / kSlotFileName);
  if (!slot) return failure(slot.error());
  if (!slot->account) {
    if (!lenient_slot) return failure(StoreErrorKind::Corrupt);
    slot->account = std::string(kSignedOutAccount);
  }
  auto current = current_.lock();
  if (!current) return failure(kOther);
  return Opened{std::move(lock), std::move(*slot->account), std::move(*current)};
}

// Notes the slot's account as current before reading the item, even when it is "signed-out" or the
// read then fails. That note is what save() and clear() compare with the slot.
StoreResult<std::optional<SavedSession>> KeychainStore::load() {
  try {
    auto op = open_operation(false);
    if (!op) return failure(op.error());
    *op->current = op->slot;
    if (op->slot == kSignedOutAccount) return std::optional<SavedSession>();

    auto off = InteractionOff::enter(*interaction_, *backend_);
    if (!off) return failure(off.error());
    auto keychain = backend_->copy_default();
    if (!keychain) return failure(kOther);
    // The default keychain is asked first. Only "not found" leads to the second search, which
    // names no keychain; if that finds nothing either, the answer is an empty session and not an
    // error.
    auto found = backend_->find_generic_password(&*keychain, service_, op->slot);
    if (!found) {
      if (found.error() != ks::kItemNotFound) return failure(map_status(*backend_, found.error()));
      found = backend_->find_generic_password(nullptr, service_, op->slot);
      if (!found) {
        if (found.error() == ks::kItemNotFound) return std::optional<SavedSession>();
        return failure(kOther);
      }
    }
    auto session = decode(found->data);
    if (!session) return failure(session.error());
    return std::optional<SavedSession>(std::move(*session));
  } catch (...) {
    return failure(kOther);
  }
}

// Rewrites the existing item under its present account and leaves the slot alone. It needs an
// earlier load() or save_login() on this store, and fails once another process has changed the
// slot.
StoreResult<void> KeychainStore::save(const SavedSession& session) {
  try {
    auto data = encode(session);
    if (!data) return failure(data.error());
    auto op = open_operation(false);
    if (!op) return failure(op.error());
    // Only the process that owns the stored session may rewrite it.
    if (op->slot == kSignedOutAccount || !*op->current || **op->current != op->slot) return failure(kOther);

    auto off = InteractionOff::enter(*interaction_, *backend_);
    if (!off) return failure(off.error());
    auto found = backend_->find_generic_password(nullptr, service_, op->slot);
    // A missing item is a failure here; new items are created by save_login() alone.
    if (!found) return failure(kOther);
    if (backend_->modify_item_data(found->item, *data) != ks::kSuccess) return failure(kOther);
    return {};
  } catch (...) {
    return failure(kOther);
  }
}

// Adds the new item under a fresh account, points the slot at it, then deletes the old one. A
// failure reported before the slot changes leaves the previous session in place.
StoreResult<void> KeychainStore::save_login(const SavedSession& session) {
  try {
    auto data = encode(session);
    if (!data) return failure(data.error());
    auto op = open_operation(true);
    if (!op) return failure(op.error());
    const std::string previous = op->slot;

    auto off = InteractionOff::enter(*interaction_, *backend_);
    if (!off) return failure(off.error());
    const std::string account = common::uuid_v4();
    auto keychain = backend_->copy_default();
    if (!keychain) return failure(map_status(*backend_, keychain.error()));
    if (auto status = backend_->add_generic_password(*keychain, service_, account, *data); status != ks::kSuccess)
      return failure(map_status(*backend_, status));
    // The slot still names the previous account, so the item just added would never be used and is
    // removed again.
    if (!publish(account)) {
      remove_readable(account);
      return failure(kOther);
    }
    *op->current = account;
    // Does nothing when the slot was "signed-out" or was corrupt and read as such.
    remove_readable(previous);
    return {};
  } catch (...) {
    return failure(kOther);
  }
}

// Signing out succeeds at once when nothing is stored. If this store has noted no account yet, it
// clears whatever session the slot names.
StoreResult<void> KeychainStore::clear() {
  try {
    auto op = open_operation(false);
    if (!op) return failure(op.error());
    if (op->slot == kSignedOutAccount) return {};
    // The stored session belongs to a sign-in of another process.
    if (*op->current && **op->current != op->slot) return {};
    if (!publish(kSignedOutAccount)) return failure(kOther);
    *op->current = std::string(kSignedOutAccount);
    // From here on the item is unreachable; deleting it is tidying up.
    if (auto off = InteractionOff::enter(*interaction_, *backend_)) remove_readable(op->slot);
    return {};
  } catch (...) {
    return failure(kOther);
  }
}

common::Result<void> KeychainStore::publish(std::string_view account) const {
  // Created in the slot's own directory so that the rename stays within one file system and is
  // atomic. mkostemp fills in the X characters in place, so temp then holds the real name.
  std::string temp = (dir_ / ".tmpXXXXXX").string();
  common::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return common::fail(errno_text("cannot create", temp));
  // The message is built as the argument, before closing and unlinking can change errno.
  auto abandon = [&](std::string text) {
    fd.reset();
    ::unlink(temp.c_str());
    return common::fail(std::move(text));
  };
  std::size_t written = 0;
  // write may accept only part of the text, so the loop goes on from the first unwritten byte.
  while (written < account.size()) {
    ssize_t n = ::write(fd.get(), account.data() + written, account.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno_text("cannot write", temp));
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the slot name does not lead to a file whose
  // content never reached storage.
  if (::fsync(fd.get()) != 0) return abandon(errno_text("cannot flush", temp));
  // release() gives up ownership first, so abandon() does not close the same descriptor twice.
  if (::close(fd.release()) != 0) return abandon(errno_text("cannot close", temp));
  const auto slot = dir_ / kSlotFileName;
  if (::rename(temp.c_str(), slot.c_str()) != 0) return abandon(errno_text("cannot replace", slot));
  // The rename itself reaches storage with the directory.
  common::UniqueFd dir_fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The outcome is ignored because the slot is already replaced: an error here would make
  // save_login() delete the very item that the slot now names.
  if (dir_fd) (void)::fsync(dir_fd.get());
  return {};
}

// Searches without naming a keychain, as save() does, and drops the status of the deletion.
void KeychainStore::remove_readable(std::string_view account) {
  if (account == kSignedOutAccount) return;
  auto found = backend_->find_generic_password(nullptr, service_, account);
  if (found) (void)backend_->delete_item(found->item);
}

std::unique_ptr<SessionStore> native_store(const std::filesystem::path& dir) {
  return native_store(dir, platform::secret_service_keychain());
}

std::unique_ptr<SessionStore> native_store(const std::filesystem::path& dir,
                                           std::shared_ptr<platform::KeychainBackend> backend) {
  // The interaction argument keeps its default, so all stores made here share the one process-wide
  // bracket.
  return std::make_unique<KeychainStore>(service_name(), dir, std::move(backend));
}

}  // namespace session_store
