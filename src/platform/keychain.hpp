#pragma once
// The secret-store backend: generic-password items of a service and an account in the user's keychains,
// the default keychain and its lock status, and the process-wide permission to show dialogs. Every call
// answers a signed 32-bit status (0 for success); the numbers below are the ones the session store maps.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

using KeychainStatus = std::int32_t;

namespace keychain_status {
inline constexpr KeychainStatus kSuccess = 0;
inline constexpr KeychainStatus kUserCanceled = -128;            // the user dismissed the dialog
inline constexpr KeychainStatus kInternal = -2070;               // the backend failed for its own reasons
inline constexpr KeychainStatus kNotAvailable = -25291;          // no secret store can be reached
inline constexpr KeychainStatus kAuthFailed = -25293;            // access refused
inline constexpr KeychainStatus kDuplicateItem = -25299;         // an item of that service and account exists
inline constexpr KeychainStatus kItemNotFound = -25300;
inline constexpr KeychainStatus kInvalidItemRef = -25304;        // the item is gone
inline constexpr KeychainStatus kNoDefaultKeychain = -25307;
inline constexpr KeychainStatus kInteractionNotAllowed = -25308; // the call would need a dialog
}  // namespace keychain_status

// Bits of a keychain's status word.
inline constexpr std::uint32_t kKeychainUnlocked = 1;
inline constexpr std::uint32_t kKeychainReadable = 2;
inline constexpr std::uint32_t kKeychainWritable = 4;

template <class T>
using KeychainResult = std::expected<T, KeychainStatus>;

// Opaque references, valid for the backend that made them.
struct KeychainRef {
  std::string id;
};
struct KeychainItemRef {
  std::string id;
};

struct FoundPassword {
  std::string data;
  KeychainItemRef item;
};

class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;

  // The user's default keychain; kNoDefaultKeychain when there is none.
  virtual KeychainResult<KeychainRef> copy_default() = 0;
  // Looks a generic-password item up by service and account: in `keychain` when one is given, else in the
  // user's keychain search list. kItemNotFound when there is none. An item that cannot be read without a
  // dialog (a locked keychain) answers kInteractionNotAllowed when interaction is off.
  virtual KeychainResult<FoundPassword> find_generic_password(const KeychainRef* keychain, std::string_view service,
                                                              std::string_view account) = 0;
  // Adds an item to the keychain; never replaces an existing one.
  virtual KeychainStatus add_generic_password(const KeychainRef& keychain, std::string_view service,
                                              std::string_view account, std::string_view data) = 0;
  // Replaces the data of a found item (its attributes stay).
  virtual KeychainStatus modify_item_data(const KeychainItemRef& item, std::string_view data) = 0;
  virtual KeychainStatus delete_item(const KeychainItemRef& item) = 0;
  // The status word of the default keychain (kKeychainUnlocked set when it is unlocked).
  virtual KeychainResult<std::uint32_t> default_keychain_status() = 0;
  // The process-wide permission for the secret store to show dialogs.
  virtual KeychainResult<bool> user_interaction_allowed() = 0;
  virtual KeychainStatus set_user_interaction_allowed(bool allowed) = 0;
};

// The backend on the Secret Service of the user's session bus (one per process). Its default keychain is
// the service's default collection, which always exists for the callers: where the service has none yet,
// copy_default answers a keychain in which nothing is found, and the first add_generic_password asks the
// service to create the default collection. That is the one prompt the backend lets through (the service
// asks the user for the new collection's password; dismissing it, or leaving it unanswered for three
// minutes, answers kUserCanceled). Otherwise it never shows a prompt: locked items and collections
// answer kInteractionNotAllowed, and a prompt the service asks for is dismissed.
std::shared_ptr<KeychainBackend> secret_service_keychain();

}  // namespace platform
