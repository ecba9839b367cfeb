#pragma once
// The signed-in session as it is kept across restarts, and the interface of a store that keeps it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace session_store {

// The session as the store keeps it: the service's session token and its user object.
struct SavedSession {
  std::string token;
  common::Json user;

  bool operator==(const SavedSession&) const = default;
};

// The failures of a store, in this order.
enum class StoreErrorKind {
  Locked,   // the secret store is locked
  Access,   // the secret store refused access
  Corrupt,  // the slot file or the stored session cannot be read
  Other,    // every other failure
};

template <class T>
using StoreResult = std::expected<T, StoreErrorKind>;

std::string_view kind_name(StoreErrorKind kind);

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // A fixed text naming where sessions are kept.
  virtual std::string_view persistence() const = 0;
  // The saved session, or none when nobody is signed in.
  virtual StoreResult<std::optional<SavedSession>> load() = 0;
  // Rewrites the session of the current sign-in (a refreshed user).
  virtual StoreResult<void> save(const SavedSession& session) = 0;
  // Stores the session of a new sign-in.
  virtual StoreResult<void> save_login(const SavedSession& session) = 0;
  // Ends the stored session.
  virtual StoreResult<void> clear() = 0;
};

}  // namespace session_store
