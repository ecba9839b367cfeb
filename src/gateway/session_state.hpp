#pragma once
// The signed-in session of the service client: one `Gateway` per process owns the HTTPS client, the
// session store and the session state behind one mutex. The mutex is taken only inside the short
// synchronous operations below, never across a network wait; the `generation` counter lets the late
// answer of a request tell whether the session it was made with is still the current one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "session_store/poison_mutex.hpp"
#include "session_store/session_store.hpp"

namespace gateway {

using session_store::SavedSession;
using session_store::SessionStore;
using session_store::StoreErrorKind;

struct SessionState {
  std::optional<SavedSession> session;
  std::uint64_t generation = 0;  // +1 each time the session is ended or replaced by a sign-in
  bool loaded = false;           // the session has been settled in this process
  bool clear_pending = false;    // clearing the stored session failed; retried by the next load

  // Ends the session in memory; the caller has asked the store to clear it first.
  void sign_out(bool clear_failed);
};

// What `begin_request` notes for a request: a copy of the token (none when signed out) and the generation.
struct SessionNote {
  std::optional<std::string> token;
  std::uint64_t generation = 0;
};

// What `load_session` answers: a copy of the session (none when signed out) and the generation.
struct LoadedSession {
  std::optional<SavedSession> session;
  std::uint64_t generation = 0;
};

// The account may use the desktop workspace: `personalAccountEnabled` is not the boolean false and
// `status` is not the non-negative integer 2 or 3.
bool account_available(const common::Json& user);

// "session_store_locked", "session_store_access", "session_store_corrupt" or "session_store_error".
std::string_view store_error_code(StoreErrorKind kind);

// The HTTPS client of the service, defined with the request pipeline.
class HttpClient;

class Gateway {
 public:
  using StateGuard = session_store::PoisonMutex<SessionState>::Guard;

  // A gateway in the Unsettled state (no session, generation 0, nothing read from the store yet).
  explicit Gateway(std::unique_ptr<SessionStore> store, std::shared_ptr<HttpClient> client = nullptr);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Builds the HTTPS client and the gateway around the store; defined with the request pipeline.
  static std::unique_ptr<Gateway> with_store(std::unique_ptr<SessionStore> store);

  // The client given at construction (null for a gateway built without one).
  const std::shared_ptr<HttpClient>& client() const { return client_; }

  // Waits for the state mutex; a broken mutex answers "session_lock" / "Cannot access session".
  common::Result<StateGuard> lock();

  // Settles the session on first use (reads the store) and retries a pending clear.
  common::Result<LoadedSession> load_session();
  // Notes the session for a request of the operation; for "logout" the stored session is cleared first
  // and the note holds the token and generation from before the clear.
  common::Result<SessionNote> begin_request(std::string_view operation);
  // An authentication failure of a request made with `generation`: ends that session if it is still the
  // current one. Always answers an error text ("session_expired" or "session_changed").
  std::string expire_session(std::uint64_t generation, std::uint16_t status);
  // A verified sign-in: takes the token out of `data`'s session object, stores the new session and sets
  // `sessionPersistence` in `data`.
  common::Result<void> accept_verified_session(common::Json& data, std::uint64_t generation);
  // The end of a session restore: applies the profile answer (or the request's error text) to the session
  // loaded with `generation`. Answers the user object or null.
  common::Result<common::Json> finish_restore(std::uint64_t generation, const common::Result<common::Json>& outcome);

 private:
  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<SessionStore> store_;
  session_store::PoisonMutex<SessionState> state_;
};

}  // namespace gateway
