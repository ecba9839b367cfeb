#pragma once
// The session store on the user's secret store (the keychain): every sign-in is one generic-password item
// under a fresh account name, and the slot file "session-keychain-slot" in the application data directory
// names the item of the current session. The lock file "session-keychain.lock" next to it serialises the
// operations of every running copy of the application that uses the same directory.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "platform/keychain.hpp"
#include "session_store/poison_mutex.hpp"
#include "session_store/session_store.hpp"

namespace session_store {

inline constexpr std::string_view kSlotFileName = "session-keychain-slot";
inline constexpr std::string_view kLockFileName = "session-keychain.lock";
inline constexpr std::string_view kLegacySessionFileName = "account-session.json";
// Slot account meaning that no session is stored.
inline constexpr std::string_view kSignedOutAccount = "signed-out";
// Account that a missing slot file stands for.
inline constexpr std::string_view kActiveAccount = "active";
inline constexpr std::string_view kServiceSuffix = ".account-session";
inline constexpr std::string_view kKeychainPersistence = "keychain";

// The service name of every item: the application identifier followed by ".account-session".
std::string service_name();

// The process-wide bracket around secret-store calls: the permission to show dialogs is a setting of the
// whole process, so switching it off, calling and switching it back must not interleave between threads.
using InteractionMutex = PoisonMutex<std::monostate>;
namespace macos {
inline InteractionMutex INTERACTION;
}  // namespace macos

class KeychainStore final : public SessionStore {
 public:
  // Touches nothing on disk or in the secret store. `interaction` is the process-wide bracket; tests may
  // give their own.
  KeychainStore(std::string service, std::filesystem::path dir, std::shared_ptr<platform::KeychainBackend> backend,
                InteractionMutex* interaction = &macos::INTERACTION);

  std::string_view persistence() const override { return kKeychainPersistence; }
  StoreResult<std::optional<SavedSession>> load() override;
  StoreResult<void> save(const SavedSession& session) override;
  StoreResult<void> save_login(const SavedSession& session) override;
  StoreResult<void> clear() override;

  const std::string& service() const { return service_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  // Atomically replaces the slot file with the account name (no line end). On failure the old slot stays.
  common::Result<void> publish(std::string_view account) const;
  struct Opened;
  StoreResult<Opened> open_operation(bool lenient_slot);
  // Deletes the item of an account when it can be found; failures are ignored. Interaction must be off.
  void remove_readable(std::string_view account);

  std::string service_;
  std::filesystem::path dir_;
  PoisonMutex<std::optional<std::string>> current_;
  std::shared_ptr<platform::KeychainBackend> backend_;
  InteractionMutex* interaction_;
};

// The store of this platform on the application data directory: the keychain store on the Secret Service.
std::unique_ptr<SessionStore> native_store(const std::filesystem::path& dir);
// The same with another secret-store backend (the in-memory one in tests and the test harness).
std::unique_ptr<SessionStore> native_store(const std::filesystem::path& dir,
                                           std::shared_ptr<platform::KeychainBackend> backend);

// The stored form: compact JSON {"token":…,"user":{…}} keeping only the known user members.
StoreResult<std::string> encode(const SavedSession& session);
// Reads the stored form; anything else is `Corrupt`.
StoreResult<SavedSession> decode(std::string_view data);

// Deletes "account-session.json" and its numbered temporary files ("account-session.json.<digits>.tmp")
// in the directory; never reads them. A missing directory is success; answers the first other error.
common::Result<void> clear_legacy_session_files(const std::filesystem::path& dir);

}  // namespace session_store
