/*
 * Keeps the signed-in session in memory and in the store, and changes both under one lock. Each
 * sign-out and each accepted login raises the generation. Requests carry the generation they
 * started with, and a late answer with an older one is not applied to the current session. At
 * start load_session comes first, then a profile request, then finish_restore; a login ends in
 * accept_verified_session, and a refused token in expire_session.
 */
#include "gateway/session_state.hpp"

#include <utility>

#include "common/unicode.hpp"
#include "gateway/error.hpp"

namespace gateway {
namespace {

using common::Json;

constexpr std::string_view kLogout = "logout";

std::string lock_error() { return error("session_lock", "Cannot access session"); }

// A text with at least one character that is not White_Space (checked, never trimmed).
bool usable_text(const Json* value) {
  return value != nullptr && value->is_string() && !common::is_blank(value->get_ref<const std::string&>());
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Both texts are required: the user id is compared in finish_restore, and a saved user without
// either one is rejected on load.
bool usable_profile(const Json& user) {
  return usable_text(find_member(user, "userId")) && usable_text(find_member(user, "email"));
}

// A number written as a non-negative integer equal to 2 or 3 (2.0, "2" and negative numbers are not).
bool refused_status(const Json& status) {
  // Both integer kinds are tested because parsed non-negative numbers are held as unsigned, while
  // values built in code can be signed.
  if (status.is_number_unsigned()) {
    auto v = status.get<std::uint64_t>();
    return v == 2 || v == 3;
  }
  if (status.is_number_integer()) {
    auto v = status.get<std::int64_t>();
    return v == 2 || v == 3;
  }
  return false;
}

// Only an explicit false disables the account. A missing flag, null or "false" as text does not.
bool personal_account_disabled(const Json& object) {
  const Json* flag = find_member(object, "personalAccountEnabled");
  return flag != nullptr && flag->is_boolean() && !flag->get<bool>();
}

// Runs one operation; an exception that escapes it has already broken the state mutex on its way out,
// and is answered as the broken-state error.
template <class F>
auto shielded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    // The result type picks the form of the error: expire_session returns a bare text, the other
    // operations a failed result.
    if constexpr (std::is_same_v<decltype(body()), std::string>) {
      return lock_error();
    } else {
      return common::fail(lock_error());
    }
  }
}

}  // namespace

// The caller must hold the lock and have tried to clear the store, passing on whether that failed.
// Setting loaded keeps load_session from reading back an item that could not be removed, and
// clear_failed makes it try the removal again. The new generation invalidates notes taken earlier.
void SessionState::sign_out(bool clear_failed) {
  session.reset();
  loaded = true;
  clear_pending = clear_failed;
  ++generation;
}

// A missing status counts as available, and so does any value other than the integers 2 and 3. The
// disabled flag is tested first and wins over a good status.
bool account_available(const Json& user) {
  if (personal_account_disabled(user)) return false;
  const Json* status = find_member(user, "status");
  return status == nullptr || !refused_status(*status);
}

std::string_view store_error_code(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::Locked: return "session_store_locked";
    case StoreErrorKind::Access: return "session_store_access";
    case StoreErrorKind::Corrupt: return "session_store_corrupt";
    case StoreErrorKind::Other: return "session_store_error";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "session_store_error";
}

Gateway::Gateway(std::unique_ptr<SessionStore> store, std::shared_ptr<HttpClient> client)
    : client_(std::move(client)), store_(std::move(store)) {}

common::Result<Gateway::StateGuard> Gateway::lock() {
  auto guard = state_.lock();
  if (!guard) return common::fail(lock_error());
  return std::move(*guard);
}

common::Result<LoadedSession> Gateway::load_session() {
  return shielded([&]() -> common::Result<LoadedSession> {
    ZEPTU_ASSIGN_OR_RETURN(auto state, lock());
    SessionState& s = *state;
    // Retries a removal that failed earlier, and does so before any load. If it fails again, the
    // mark stays for the next call.
    if (s.clear_pending) s.clear_pending = !store_->clear().has_value();
    if (!s.loaded) {
      auto stored = store_->load();
      // loaded stays false on this path and on the corrupt one below, so the next call reads the
      // store again instead of taking the user as signed out.
      if (!stored) return common::fail(error(store_error_code(stored.error()), "Cannot read the saved session"));
      if (!*stored) {
        s.session.reset();
        s.loaded = true;
      } else {
        SavedSession& saved = **stored;
        if (!usable_profile(saved.user) || common::is_blank(saved.token))
          return common::fail(error("session_store_corrupt", "Invalid saved session"));
        // A readable session of an unavailable account is removed, and the call succeeds with no
        // session instead of an error.
        if (!account_available(saved.user)) {
          const bool failed = !store_->clear().has_value();
          s.sign_out(failed);
        } else {
          s.session = std::move(saved);
          s.loaded = true;
        }
      }
    }
    // Session and generation are read under the same lock, so they belong together when
    // finish_restore compares them.
    return LoadedSession{s.session, s.generation};
  });
}

common::Result<SessionNote> Gateway::begin_request(std::string_view operation) {
  return shielded([&]() -> common::Result<SessionNote> {
    ZEPTU_ASSIGN_OR_RETURN(auto state, lock());
    SessionState& s = *state;
    // Taken before the sign-out below, so logout still has the old token to send to the service.
    SessionNote note{s.session ? std::optional<std::string>(s.session->token) : std::nullopt, s.generation};
    if (operation != kLogout) return note;
    // When the store can't be cleared, logout stops here with the session and generation
    // unchanged, so the user stays signed in and can try again.
    if (!store_->clear()) return common::fail(error("session_store_clear", "Cannot remove the saved session"));
    s.sign_out(false);
    return note;
  });
}

std::string Gateway::expire_session(std::uint64_t generation, std::uint16_t status) {
  return shielded([&]() -> std::string {
    auto state = lock();
    if (!state) return state.error();
    SessionState& s = **state;
    // Guards a newer login against an old answer: a request sent under generation 4 whose 401
    // arrives when the state is at 5 only gets "session_changed". The same goes for a second 401
    // after the first one has signed out.
    if (generation != s.generation || !s.session) return error("session_changed", "The session has changed");
    // Unlike logout, expiry goes on when the store can't be cleared: the memory state is signed
    // out and the removal is left for load_session.
    const bool failed = !store_->clear().has_value();
    s.sign_out(failed);
    Json text = Json::object();
    text["code"] = "session_expired";
    text["message"] = "Session expired";
    text["sessionExpired"] = true;
    text["status"] = status;
    return write_error(text);
  });
}

common::Result<void> Gateway::accept_verified_session(Json& data, std::uint64_t generation) {
  return shielded([&]() -> common::Result<void> {
    const std::string missing_token = error("contract_error", "Missing authenticated session token");
    const std::string refused = error("unsupported_enterprise", "This account cannot use the desktop workspace");
    if (!data.is_object()) return common::fail(missing_token);
    auto session_it = data.find("session");
    if (session_it == data.end() || !session_it->is_object()) return common::fail(missing_token);
    Json& session_object = *session_it;
    auto token_it = session_object.find("token");
    if (token_it == session_object.end()) return common::fail(missing_token);
    // Moved out and erased before the remaining checks, so the data no longer holds the token even
    // if one of them fails.
    Json token = std::move(*token_it);
    session_object.erase(token_it);
    if (!usable_text(&token)) return common::fail(missing_token);
    // Looks at the flag on the session object. account_available below looks at the same flag on
    // the user.
    if (personal_account_disabled(session_object)) return common::fail(refused);
    const Json* user_member = find_member(session_object, "user");
    // A missing user becomes null. That passes account_available, which finds no status to refuse,
    // and then fails usable_profile as a contract error.
    Json user = user_member ? *user_member : Json(nullptr);
    if (!account_available(user)) return common::fail(refused);
    if (!usable_profile(user)) return common::fail(error("contract_error", "Invalid authenticated profile"));
    SavedSession fresh{token.get<std::string>(), std::move(user)};

    // The lock is taken only now, since the checks above work on the answer alone.
    ZEPTU_ASSIGN_OR_RETURN(auto state, lock());
    SessionState& s = *state;
    // Any sign-out or other login since the request began makes this login stale, and nothing is
    // stored.
    if (generation != s.generation)
      return common::fail(error("session_changed", "Session changed during login; start again"));
    // The store is written before memory, so a failed save leaves the previous session and
    // generation in place.
    if (auto saved = store_->save_login(fresh); !saved)
      return common::fail(error(store_error_code(saved.error()), "Cannot save the session"));
    s.session = std::move(fresh);
    s.loaded = true;
    // A removal still pending from an earlier sign-out must be dropped, or the next load_session
    // would delete the login just saved.
    s.clear_pending = false;
    ++s.generation;
    data["sessionPersistence"] = std::string(store_->persistence());
    return {};
  });
}

common::Result<Json> Gateway::finish_restore(std::uint64_t generation, const common::Result<Json>& outcome) {
  return shielded([&]() -> common::Result<Json> {
    ZEPTU_ASSIGN_OR_RETURN(auto state, lock());
    SessionState& s = *state;
    // Something else changed the session during the profile request, so its outcome is ignored and
    // the current state answers: the new user, or null when signed out.
    if (generation != s.generation) return s.session ? s.session->user : Json(nullptr);
    if (!s.session) return Json(nullptr);
    // A failed profile request (offline start, time-out, service error) keeps the saved user.
    if (!outcome || !outcome->is_object()) return s.session->user;
    const Json& profile = *outcome;
    const Json* fresh_id = find_member(profile, "userId");
    const Json* saved_id = find_member(s.session->user, "userId");
    // A missing id on either side counts as a different user, so a profile that can't be matched
    // ends the session.
    const bool foreign = fresh_id == nullptr || saved_id == nullptr || *fresh_id != *saved_id;
    if (!account_available(profile) || foreign) {
      const bool failed = !store_->clear().has_value();
      s.sign_out(failed);
      return Json(nullptr);
    }
    // Nothing changed, so the store is not rewritten.
    if (profile == s.session->user) return profile;
    // The token is kept and only the user is replaced. The generation stays the same because it is
    // still the same session, so requests already under way remain valid.
    SavedSession refreshed{s.session->token, profile};
    // A failure to rewrite the stored item does not fail the restore.
    (void)store_->save(refreshed);
    s.session = std::move(refreshed);
    return profile;
  });
}

}  // namespace gateway
