/*
 * Drives the gateway's session state through its public calls and checks three things after each
 * step: the answer, the state in memory and what the store was asked to do. Most tests use a
 * scripted fake store, while the last one runs on the real store code over an in-memory keychain.
 * The thread running through them is the generation, a counter that moves when a session ends or
 * is replaced. A caller takes the generation at the start of a request and hands it back with the
 * result, so a late answer cannot touch a newer session. The tests also cover a failed store clear
 * that stays pending, and a mutex that stays broken once a holder leaves it through an exception.
 */
#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/error.hpp"
#include "gateway/session_state.hpp"
#include "platform/keychain_memory.hpp"
#include "session_store/keychain_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using common::Json;
using gateway::Gateway;
using session_store::SavedSession;
using session_store::StoreErrorKind;
using session_store::StoreResult;

// Each failure of the session store and the error code the gateway answers for it.
const std::pair<StoreErrorKind, const char*> kStoreFailures[] = {
    {StoreErrorKind::Locked, "session_store_locked"},
    {StoreErrorKind::Access, "session_store_access"},
    {StoreErrorKind::Corrupt, "session_store_corrupt"},
    {StoreErrorKind::Other, "session_store_error"},
};

// What the fake store answers and what it was asked.
struct StoreScript {
  // The default is a successful read that found nothing, which is different from a failed read:
  // the first settles the state as signed out, the second leaves it unsettled.
  StoreResult<std::optional<SavedSession>> load_answer = std::optional<SavedSession>();
  StoreResult<void> clear_answer;
  StoreResult<void> save_answer;
  StoreResult<void> save_login_answer;
  // Makes load() leave through an exception instead of returning an error, to imitate an operation
  // that ends halfway.
  bool throw_on_load = false;
  int loads = 0;
  int clears = 0;
  // Calls are recorded before the scripted answer is returned, so a save that is told to fail
  // still shows up here.
  std::vector<SavedSession> saves;
  std::vector<SavedSession> save_logins;
};

// Stands in for a real store. The gateway owns it through a unique_ptr, so the test cannot keep
// the store itself; it shares the script instead, through which it changes answers and reads
// counters while the gateway is alive.
class FakeStore final : public session_store::SessionStore {
 public:
  explicit FakeStore(std::shared_ptr<StoreScript> script) : script_(std::move(script)) {}
  // This text is what a successful sign-in writes into the answer as sessionPersistence.
  std::string_view persistence() const override { return "fake-store"; }
  StoreResult<std::optional<SavedSession>> load() override {
    ++script_->loads;
    if (script_->throw_on_load) throw std::runtime_error("store broke down");
    return script_->load_answer;
  }
  StoreResult<void> save(const SavedSession& session) override {
    script_->saves.push_back(session);
    return script_->save_answer;
  }
  // Kept apart from save() so tests can tell the two writers: a new sign-in arrives here, while a
  // refreshed profile for the existing session goes through save().
  StoreResult<void> save_login(const SavedSession& session) override {
    script_->save_logins.push_back(session);
    return script_->save_login_answer;
  }
  StoreResult<void> clear() override {
    ++script_->clears;
    return script_->clear_answer;
  }

 private:
  std::shared_ptr<StoreScript> script_;
};

// The default holds just the two members a valid profile needs, so a test can add or spoil one
// member at a time.
Json user(std::string id = "u-1") { return Json{{"userId", std::move(id)}, {"email", "ann@example.com"}}; }
SavedSession saved(std::string token = "token-1", Json u = user()) { return {std::move(token), std::move(u)}; }

// Builds the expected error with the gateway's own function. Several tests spell the JSON out
// instead, which pins the member order and the null status that this shortcut would not notice
// changing.
std::string text(std::string_view code, std::string_view message) { return gateway::error(code, message); }

struct Fixture {
  // Must stay declared before the gateway: members are initialised in declaration order, and the
  // gateway's initialiser passes this pointer to the fake store.
  std::shared_ptr<StoreScript> store = std::make_shared<StoreScript>();
  Gateway gateway{std::make_unique<FakeStore>(store)};

  // A copy of the state, read under the mutex.
  gateway::SessionState state() {
    // The guard is released when this function returns, so the caller holds a copy and no lock and
    // can call the gateway again at once.
    auto guard = gateway.lock();
    EXPECT_TRUE(guard.has_value());
    // A broken mutex records a failure above and yields a default state. ASSERT is not possible
    // here because it needs a function returning void.
    return guard ? **guard : gateway::SessionState{};
  }
  // Signs in through a verified sign-in with the current generation.
  void sign_in(std::string token = "token-1", Json u = user()) {
    // A named variable, because accept_verified_session rewrites the answer it is given.
    Json data{{"session", {{"token", std::move(token)}, {"user", std::move(u)}}}};
    // Each call moves the generation by one, so a fresh fixture is at 1 afterwards. It also
    // settles the state without reading the store, which is why loads stays 0 in tests that begin
    // with it. A failing ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(gateway.accept_verified_session(data, state().generation).has_value());
  }
};

// --- load_session ----------------------------------------------------------------------------------

TEST(LoadSession, EmptyStoreSettlesSignedOutAndIsReadOnce) {
  Fixture f;
  // The second round must be answered from memory: the read count below stays at 1 although
  // nothing was found the first time.
  for (int i = 0; i < 2; ++i) {
    auto loaded = f.gateway.load_session();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->session.has_value());
    EXPECT_EQ(loaded->generation, 0u);
  }
  EXPECT_EQ(f.store->loads, 1);
  auto s = f.state();
  EXPECT_TRUE(s.loaded);
  EXPECT_FALSE(s.session.has_value());
}

TEST(LoadSession, SavedSessionAndAccountAvailability) {
  struct Case {
    const char* user_json;
    bool available;
  };
  // Only the JSON value false disables an account; null, 0 and the string "false" do not. Only the
  // integers 2 and 3 refuse by status: 2.0 is parsed as a floating-point number and "2" as a
  // string, so both pass. A missing member counts as available.
  const Case cases[] = {
      {R"({"userId":"u-1","email":"ann@example.com"})", true},
      {R"({"userId":"u-1","email":"ann@example.com","personalAccountEnabled":true})", true},
      {R"({"userId":"u-1","email":"ann@example.com","personalAccountEnabled":null})", true},
      {R"({"userId":"u-1","email":"ann@example.com","personalAccountEnabled":"false"})", true},
      {R"({"userId":"u-1","email":"ann@example.com","personalAccountEnabled":0})", true},
      {R"({"userId":"u-1","email":"ann@example.com","personalAccountEnabled":false})", false},
      {R"({"userId":"u-1","email":"ann@example.com","status":2})", false},
      {R"({"userId":"u-1","email":"ann@example.com","status":3})", false},
      {R"({"userId":"u-1","email":"ann@example.com","status":2.0})", true},
      {R"({"userId":"u-1","email":"ann@example.com","status":"2"})", true},
      {R"({"userId":"u-1","email":"ann@example.com","status":-2})", true},
      {R"({"userId":"u-1","email":"ann@example.com","status":1})", true},
      {R"({"userId":"u-1","email":"ann@example.com","status":4})", true},
      {R"({"userId":"u-1","email":" ann@example.com ","status":null})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_json);
    Fixture f;
    const SavedSession stored{"token-1", *common::parse_json(c.user_json)};
    f.store->load_answer = std::optional<SavedSession>(stored);
    auto loaded = f.gateway.load_session();
    ASSERT_TRUE(loaded.has_value());
    auto s = f.state();
    EXPECT_TRUE(s.loaded);
    if (c.available) {
      ASSERT_TRUE(loaded->session.has_value());
      EXPECT_EQ(*loaded->session, stored) << "kept as stored, never trimmed";
      EXPECT_EQ(loaded->generation, 0u);
      EXPECT_EQ(f.store->clears, 0);
    } else {
      // A refused account still counts as a successful load that found nobody signed in. The saved
      // session is dropped, the store is cleared once and the generation goes from 0 to 1, because
      // a session has ended.
      EXPECT_FALSE(loaded->session.has_value());
      EXPECT_EQ(loaded->generation, 1u);
      EXPECT_EQ(f.store->clears, 1);
      EXPECT_FALSE(s.clear_pending);
    }
    EXPECT_EQ(s.session.has_value(), c.available);
    EXPECT_EQ(gateway::account_available(stored.user), c.available);
  }
}

TEST(LoadSession, InvalidSavedSessionLeavesTheStateUnsettled) {
  // These are malformed rather than refused: a missing, blank or non-string profile member, a
  // blank token, or a user that is not an object. Blank includes Unicode spaces, such as the
  // ideographic and no-break space in the fourth case.
  const SavedSession cases[] = {
      {"token-1", Json{{"userId", "u-1"}, {"email", "  "}}},
      {"token-1", Json{{"userId", "u-1"}}},
      {"token-1", Json{{"userId", 7}, {"email", "ann@example.com"}}},
      {"token-1", Json{{"userId", "\u3000\u00a0"}, {"email", "ann@example.com"}}},
      {"", user()},
      {" \t\n", user()},
      {"token-1", Json("ann")},
      {"token-1", Json(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " " + c.user.dump());
    Fixture f;
    f.store->load_answer = std::optional<SavedSession>(c);
    // Unlike a refused account, a malformed item settles nothing. The second attempt therefore
    // reads the store again, taking the count from 1 to 2, and fails the same way.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto loaded = f.gateway.load_session();
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), R"({"code":"session_store_corrupt","message":"Invalid saved session","status":null})");
      EXPECT_EQ(f.store->loads, attempt) << "read again by the next call";
    }
    EXPECT_EQ(f.store->clears, 0) << "the stored item is left in place";
    EXPECT_FALSE(f.state().loaded);
  }
}

TEST(LoadSession, StoreFailures) {
  for (const auto& [kind, code] : kStoreFailures) {
    SCOPED_TRACE(code);
    Fixture f;
    f.store->load_answer = std::unexpected(kind);
    auto loaded = f.gateway.load_session();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), text(code, "Cannot read the saved session"));
    EXPECT_FALSE(f.state().loaded);
    // The store recovers, and the same gateway picks the session up on the next call. This works
    // only because the failed read did not mark the state as loaded.
    f.store->load_answer = std::optional<SavedSession>(saved());
    auto retried = f.gateway.load_session();
    ASSERT_TRUE(retried && retried->session.has_value());
    EXPECT_EQ(f.store->loads, 2);
  }
}

TEST(LoadSession, PendingClearIsRetriedUntilItSucceeds) {
  Fixture f;
  f.store->load_answer = std::optional<SavedSession>(saved("token-1", Json{{"userId", "u-1"},
                                                                          {"email", "ann@example.com"},
                                                                          {"personalAccountEnabled", false}}));
  // The account is refused, but the store cannot be cleared. The load still answers signed out,
  // and the debt is remembered in clear_pending so the item does not stay behind.
  f.store->clear_answer = std::unexpected(StoreErrorKind::Locked);
  auto loaded = f.gateway.load_session();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->session.has_value());
  EXPECT_EQ(loaded->generation, 1u);
  EXPECT_TRUE(f.state().clear_pending);
  EXPECT_EQ(f.store->clears, 1);

  // A load with a clear pending tries it again, and succeeds even when the clear fails again. The
  // generation stays at 1 throughout, because the session ended only once.
  ASSERT_TRUE(f.gateway.load_session().has_value());
  EXPECT_EQ(f.store->clears, 2);
  EXPECT_TRUE(f.state().clear_pending);

  f.store->clear_answer = {};
  auto settled = f.gateway.load_session();
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->generation, 1u);
  EXPECT_EQ(f.store->clears, 3);
  EXPECT_FALSE(f.state().clear_pending);
  // With the debt settled, another load leaves the counter at 3. The store was read only on the
  // very first call.
  ASSERT_TRUE(f.gateway.load_session().has_value());
  EXPECT_EQ(f.store->clears, 3);
  EXPECT_EQ(f.store->loads, 1);
}

// --- begin_request ---------------------------------------------------------------------------------

TEST(BeginRequest, NotesTheTokenAndOnlyLogoutClears) {
  Fixture f;
  f.store->load_answer = std::optional<SavedSession>(saved());
  ASSERT_TRUE(f.gateway.load_session().has_value());
  // The note is a snapshot of token and generation. The caller sends the token and later hands the
  // generation back to expire_session or finish_restore.
  auto note = f.gateway.begin_request("profile");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->token, "token-1");
  EXPECT_EQ(note->generation, 0u);
  EXPECT_EQ(f.store->clears, 0);

  // Logout ends the local session before the request is sent, so the note has to carry the old
  // token; otherwise the server could not be told which session to end.
  auto logout = f.gateway.begin_request("logout");
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(logout->token, "token-1") << "the token from before the clear";
  EXPECT_EQ(logout->generation, 0u) << "the generation from before the clear";
  EXPECT_EQ(f.store->clears, 1);
  auto s = f.state();
  EXPECT_FALSE(s.session.has_value());
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.generation, 1u);

  // Without a session the store is still cleared and the generation still moves.
  auto again = f.gateway.begin_request("logout");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->token.has_value());
  EXPECT_EQ(again->generation, 1u);
  EXPECT_EQ(f.store->clears, 2);
  EXPECT_EQ(f.state().generation, 2u);

  // Being signed out is no error at this point: the note simply has no token.
  auto signed_out = f.gateway.begin_request("wallet");
  ASSERT_TRUE(signed_out.has_value());
  EXPECT_FALSE(signed_out->token.has_value());
}

TEST(BeginRequest, LogoutThatCannotClearTheStoreStaysSignedIn) {
  Fixture f;
  f.sign_in();
  // Logout clears the store first and changes memory only if that worked. Dropping the session
  // anyway would report a sign-out while the saved item could bring the session back at the next
  // start. The generation therefore stays at the 1 that sign_in left.
  f.store->clear_answer = std::unexpected(StoreErrorKind::Access);
  auto logout = f.gateway.begin_request("logout");
  ASSERT_FALSE(logout.has_value());
  EXPECT_EQ(logout.error(), R"({"code":"session_store_clear","message":"Cannot remove the saved session","status":null})");
  auto s = f.state();
  ASSERT_TRUE(s.session.has_value());
  EXPECT_EQ(s.session->token, "token-1");
  EXPECT_EQ(s.generation, 1u);
}

TEST(BeginRequest, SuccessfulLogoutEndsAPendingClear) {
  Fixture f;
  f.sign_in();
  // Expiry, unlike logout, ends the session even if the store refuses, and leaves a pending clear.
  // The logout below clears the store itself, so nothing is left to retry.
  f.store->clear_answer = std::unexpected(StoreErrorKind::Other);
  (void)f.gateway.expire_session(1, 401);
  EXPECT_TRUE(f.state().clear_pending);
  f.store->clear_answer = {};
  ASSERT_TRUE(f.gateway.begin_request("logout").has_value());
  EXPECT_FALSE(f.state().clear_pending);
}

// --- expire_session --------------------------------------------------------------------------------

TEST(ExpireSession, EndsOnlyTheSessionTheRequestWasMadeWith) {
  Fixture f;
  f.sign_in();
  // sign_in moved the generation to 1, so an expiry noted at 0 belongs to an earlier session. It
  // is answered with session_changed and must leave both the session and the store alone.
  EXPECT_EQ(f.gateway.expire_session(0, 401), R"({"code":"session_changed","message":"The session has changed","status":null})");
  EXPECT_TRUE(f.state().session.has_value());
  EXPECT_EQ(f.store->clears, 0);

  // The matching generation ends the session, and the HTTP status passed in is repeated in the
  // answer.
  EXPECT_EQ(f.gateway.expire_session(1, 403),
            R"({"code":"session_expired","message":"Session expired","sessionExpired":true,"status":403})");
  auto s = f.state();
  EXPECT_FALSE(s.session.has_value());
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.generation, 2u);
  EXPECT_EQ(f.store->clears, 1);

  // A second answer for the same request, and one for the current generation without a session.
  EXPECT_EQ(f.gateway.expire_session(1, 401), text("session_changed", "The session has changed"));
  // Generation 2 is current, but nobody is signed in, so there is nothing to expire. Without that
  // check the generation would move again and the store would be cleared twice.
  EXPECT_EQ(f.gateway.expire_session(2, 401), text("session_changed", "The session has changed"));
  EXPECT_EQ(f.state().generation, 2u);
  EXPECT_EQ(f.store->clears, 1);
}

TEST(ExpireSession, FailedClearIsRetriedByTheNextLoad) {
  Fixture f;
  f.sign_in();
  f.store->clear_answer = std::unexpected(StoreErrorKind::Locked);
  EXPECT_EQ(f.gateway.expire_session(1, 401),
            R"({"code":"session_expired","message":"Session expired","sessionExpired":true,"status":401})");
  EXPECT_TRUE(f.state().clear_pending);
  f.store->clear_answer = {};
  // The first clear failed inside expire_session; this load makes the second, successful one. It
  // needs no read, since sign_in had already settled the state.
  auto loaded = f.gateway.load_session();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->session.has_value());
  EXPECT_EQ(f.store->clears, 2);
  EXPECT_EQ(f.store->loads, 0) << "the session was already settled";
  EXPECT_FALSE(f.state().clear_pending);
}

// --- accept_verified_session -----------------------------------------------------------------------

TEST(AcceptVerifiedSession, StoresTheSessionAndHidesTheToken) {
  Fixture f;
  // The blanks around the token are deliberate: a token is checked for being blank but is stored
  // and sent exactly as received.
  Json data{{"session", {{"token", " tok "}, {"user", user()}, {"expiresIn", 3600}}},
            {"sessionPersistence", "old"},
            {"other", 1}};
  ASSERT_TRUE(f.gateway.accept_verified_session(data, 0).has_value());
  // The answer is edited in place. The token is removed, an existing sessionPersistence is
  // overwritten with the store's own text, and unrelated members such as expiresIn and other
  // remain.
  EXPECT_EQ(data, (Json{{"session", {{"user", user()}, {"expiresIn", 3600}}},
                        {"sessionPersistence", "fake-store"},
                        {"other", 1}}));
  ASSERT_EQ(f.store->save_logins.size(), 1u);
  // Only the token and user are saved; expiresIn is not part of a saved session.
  EXPECT_EQ(f.store->save_logins[0], saved(" tok "));
  auto s = f.state();
  EXPECT_EQ(s.generation, 1u);
  EXPECT_TRUE(s.loaded);
  auto note = f.gateway.begin_request("wallet");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->token, " tok ");
}

TEST(AcceptVerifiedSession, RefusedAnswers) {
  const std::string missing = text("contract_error", "Missing authenticated session token");
  const std::string refused = text("unsupported_enterprise", "This account cannot use the desktop workspace");
  const std::string profile = text("contract_error", "Invalid authenticated profile");
  struct Case {
    const char* data;
    // A reference, so the three strings above must outlive the table; they do, as locals of the
    // same test.
    const std::string& expected;
  };
  // The answer may be of any JSON shape, so a missing or wrongly typed level must give an error
  // and not an exception. The account can be disabled on the session object as well as on the
  // user.
  const Case cases[] = {
      {R"([])", missing},
      {R"({})", missing},
      {R"({"session":"tok"})", missing},
      {R"({"session":{"user":{"userId":"u","email":"e"}}})", missing},
      {R"({"session":{"token":5,"user":{"userId":"u","email":"e"}}})", missing},
      {R"({"session":{"token":" \u3000","user":{"userId":"u","email":"e"}}})", missing},
      {R"({"session":{"token":"t","personalAccountEnabled":false,"user":{"userId":"u","email":"e"}}})", refused},
      {R"({"session":{"token":"t","user":{"userId":"u","email":"e","personalAccountEnabled":false}}})", refused},
      {R"({"session":{"token":"t","user":{"userId":"u","email":"e","status":3}}})", refused},
      {R"({"session":{"token":"t","user":{"userId":"u","email":""}}})", profile},
      {R"({"session":{"token":"t","user":{"email":"e"}}})", profile},
      {R"({"session":{"token":"t"}})", profile},
      {R"({"session":{"token":"t","user":"u"}})", profile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Fixture f;
    Json data = *common::parse_json(c.data);
    auto accepted = f.gateway.accept_verified_session(data, 0);
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error(), c.expected);
    // A refusal happens before anything is stored. Even loaded stays false, so a later load still
    // reads the store.
    EXPECT_TRUE(f.store->save_logins.empty());
    EXPECT_EQ(f.state().generation, 0u);
    EXPECT_FALSE(f.state().loaded);
  }
}

TEST(AcceptVerifiedSession, StaleGenerationStoresNothing) {
  Fixture f;
  ASSERT_TRUE(f.gateway.begin_request("logout").has_value());  // a sign-out while the code was checked
  Json data{{"session", {{"token", "t"}, {"user", user()}}}};
  // The sign-in began at generation 0, but the logout moved it to 1. Accepting it would undo the
  // sign-out, so nothing is stored and the answer is not rewritten.
  auto accepted = f.gateway.accept_verified_session(data, 0);
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error(), text("session_changed", "Session changed during login; start again"));
  EXPECT_TRUE(f.store->save_logins.empty());
  EXPECT_FALSE(f.state().session.has_value());
  EXPECT_EQ(f.state().generation, 1u);
  EXPECT_FALSE(data.contains("sessionPersistence"));
}

TEST(AcceptVerifiedSession, StoreFailureLeavesTheStateUnchanged) {
  for (const auto& [kind, code] : kStoreFailures) {
    SCOPED_TRACE(code);
    Fixture f;
    f.sign_in("old-token");
    // The store is written before memory changes. When the write fails, the old token and
    // generation 1 stay in force, so a failed second sign-in does not end the first session.
    f.store->save_login_answer = std::unexpected(kind);
    Json data{{"session", {{"token", "new-token"}, {"user", user("u-2")}}}};
    auto accepted = f.gateway.accept_verified_session(data, 1);
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error(), text(code, "Cannot save the session"));
    auto s = f.state();
    ASSERT_TRUE(s.session.has_value());
    EXPECT_EQ(s.session->token, "old-token");
    EXPECT_EQ(s.generation, 1u);
  }
}

TEST(AcceptVerifiedSession, OnlyOneOfConcurrentSignInsWins) {
  Fixture f;
  constexpr int kThreads = 8;
  std::atomic<int> wins{0};
  std::atomic<int> changed{0};
  std::vector<std::thread> threads;
  // All eight threads claim generation 0. Checking the generation, saving and moving it to 1 must
  // happen as one step under the mutex; otherwise two threads could both see 0 and both save.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Json data{{"session", {{"token", "t" + std::to_string(i)}, {"user", user()}}}};
      auto accepted = f.gateway.accept_verified_session(data, 0);
      if (accepted) {
        ++wins;
      } else if (accepted.error() == text("session_changed", "Session changed during login; start again")) {
        ++changed;
      }
    });
  }
  // Joining first makes the counters final. A thread that failed with any other error is counted
  // in neither, so the second check below would come out under 7.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(changed.load(), kThreads - 1);
  EXPECT_EQ(f.store->save_logins.size(), 1u);
  EXPECT_EQ(f.state().generation, 1u);
}

// --- finish_restore --------------------------------------------------------------------------------

TEST(FinishRestore, AppliesTheProfileToTheLoadedSession) {
  // finish_restore receives the outcome of the profile request, including its failure. A failed
  // request is not a failed restore: the saved user is answered and the session stays.
  const common::Result<Json> failed = common::fail(text("timeout", "Request timed out"));
  struct Case {
    const char* name;
    Json saved_user;
    common::Result<Json> outcome;
    Json expected;  // the answer
    bool signed_in;  // afterwards
    std::uint64_t generation;
    std::size_t saves;
  };
  Json extra = user();
  extra["nickname"] = "Ann";
  Json disabled = user();
  disabled["personalAccountEnabled"] = false;
  Json status2 = user();
  status2["status"] = 2;
  // An identical profile causes no write; a changed one is saved once without moving the
  // generation. A refused account or another user id ends the session, answers null and clears the
  // store. In the last row the number 1 does not pass for the saved string "1".
  const Case cases[] = {
      {"request failed", user(), failed, user(), true, 0, 0},
      {"same profile", user(), user(), user(), true, 0, 0},
      {"changed profile", user(), extra, extra, true, 0, 1},
      {"refused account", user(), disabled, nullptr, false, 1, 0},
      {"refused status", user(), status2, nullptr, false, 1, 0},
      {"another account", user(), user("u-2"), nullptr, false, 1, 0},
      {"same id of another type", Json{{"userId", "1"}, {"email", "e"}}, Json{{"userId", 1}, {"email", "e"}}, nullptr,
       false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.store->load_answer = std::optional<SavedSession>(saved("token-1", c.saved_user));
    auto loaded = f.gateway.load_session();
    ASSERT_TRUE(loaded && loaded->session.has_value());
    auto answer = f.gateway.finish_restore(loaded->generation, c.outcome);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.expected);
    auto s = f.state();
    EXPECT_EQ(s.session.has_value(), c.signed_in);
    EXPECT_EQ(s.generation, c.generation);
    EXPECT_EQ(f.store->saves.size(), c.saves);
    EXPECT_EQ(f.store->clears, c.signed_in ? 0 : 1);
    if (c.saves == 1) {
      // The token comes from the session in memory; the profile supplies only the user.
      EXPECT_EQ(f.store->saves[0], saved("token-1", extra));
      EXPECT_EQ(s.session->user, extra);
    }
  }
}

TEST(FinishRestore, FailedRewriteStillRefreshesTheUser) {
  Fixture f;
  f.store->load_answer = std::optional<SavedSession>(saved());
  f.store->save_answer = std::unexpected(StoreErrorKind::Other);
  auto loaded = f.gateway.load_session();
  Json fresh = user();
  fresh["roleType"] = "owner";
  // Losing this write is tolerated, in contrast to a sign-in: the session is already saved, and
  // only its profile would be out of date on disk.
  auto answer = f.gateway.finish_restore(loaded->generation, fresh);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, fresh);
  // The scripted store still holds the old user, so getting the fresh one back shows that it came
  // from memory.
  auto again = f.gateway.load_session();
  ASSERT_TRUE(again && again->session.has_value());
  EXPECT_EQ(again->session->user, fresh);
}

TEST(FinishRestore, LateProfileAfterTheSessionChanged) {
  Fixture f;
  f.store->load_answer = std::optional<SavedSession>(saved());
  auto loaded = f.gateway.load_session();
  ASSERT_TRUE(loaded.has_value());
  // The profile request itself answered 401 and expired the session.
  EXPECT_EQ(f.gateway.expire_session(loaded->generation, 401),
            R"({"code":"session_expired","message":"Session expired","sessionExpired":true,"status":401})");
  // The expiry moved the generation from 0 to 1, so the failure reported for 0 is stale. With
  // nobody signed in, the answer is null and not an error.
  auto answer = f.gateway.finish_restore(loaded->generation, common::fail(text("401", "unauthorized")));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_null());

  // A new sign-in happened while an older restore ran: its answer is the current user, unchanged.
  f.sign_in("token-2", user("u-2"));
  // Expiry and sign-in have brought the generation to 2. The profile noted at 0 is ignored, even
  // though it names a third user, and whoever is signed in now is returned.
  auto late = f.gateway.finish_restore(loaded->generation, user("u-3"));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, user("u-2"));
  EXPECT_TRUE(f.store->saves.empty());
  EXPECT_EQ(f.state().generation, 2u);

  Fixture empty;
  // Here the generation matches, yet there is no session to apply the profile to, so a matching
  // number alone must not create one.
  auto none = empty.gateway.finish_restore(0, user());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_null());
}

TEST(SessionState, GenerationMovesExactlyWhenASessionEndsOrIsReplaced) {
  Fixture f;
  // Only reads the generation, so calling it between steps does not affect the sequence.
  auto step = [&] { return f.state().generation; };
  ASSERT_TRUE(f.gateway.load_session().has_value());
  EXPECT_EQ(step(), 0u);
  f.sign_in("a");
  EXPECT_EQ(step(), 1u);
  f.sign_in("b");  // a sign-in over a sign-in
  EXPECT_EQ(step(), 2u);
  ASSERT_TRUE(f.gateway.finish_restore(2, user()).has_value());  // same user: no change
  EXPECT_EQ(step(), 2u);
  auto logout = f.gateway.begin_request("logout");
  // The note holds 2, from before the logout, while the state has already moved to 3.
  EXPECT_EQ(logout->generation, 2u);
  EXPECT_EQ(step(), 3u);
  f.sign_in("c");
  EXPECT_EQ(step(), 4u);
  (void)f.gateway.expire_session(4, 401);
  EXPECT_EQ(step(), 5u);
  (void)f.gateway.expire_session(4, 401);
  EXPECT_EQ(step(), 5u);
  auto loaded = f.gateway.load_session();
  EXPECT_EQ(loaded->generation, 5u);
}

// --- the broken-mutex rule -------------------------------------------------------------------------

TEST(PoisonMutex, BrokenOnlyByAHolderLeftThroughAnException) {
  session_store::PoisonMutex<int> normal;
  { auto g = normal.lock(); ASSERT_TRUE(g); **g = 1; }
  EXPECT_FALSE(normal.broken());

  session_store::PoisonMutex<int> broken;
  // The guard is destroyed while the exception leaves this block. That marks the mutex broken,
  // since the value may have been left half changed.
  try {
    auto g = broken.lock();
    **g = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(broken.broken());
  EXPECT_FALSE(broken.lock().has_value());
  EXPECT_FALSE(broken.lock().has_value()) << "stays broken";

  // A holder that takes and releases the lock normally while another exception unwinds (in a
  // destructor) does not break it.
  session_store::PoisonMutex<int> during_unwind;
  struct Cleanup {
    session_store::PoisonMutex<int>* m;
    // The guard is both taken and released while the outer exception is in flight. A check that
    // asked only whether an exception is active would break the mutex here; it has to tell whether
    // one started while the lock was held.
    ~Cleanup() {
      auto g = m->lock();
      if (g) **g = 3;
    }
  };
  try {
    Cleanup cleanup{&during_unwind};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(during_unwind.broken());
  auto g = during_unwind.lock();
  ASSERT_TRUE(g);
  // The 3 shows that the destructor really got the lock; had it been refused, the value would not
  // have been written.
  EXPECT_EQ(**g, 3);
}

TEST(SessionState, OperationEndedAbnormallyBreaksTheStateForGood) {
  Fixture f;
  // The store throws while the gateway is in the middle of load_session. The exception must not
  // reach the caller, who gets an ordinary error instead.
  f.store->throw_on_load = true;
  const std::string lock_error = R"({"code":"session_lock","message":"Cannot access session","status":null})";
  auto loaded = f.gateway.load_session();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), lock_error);

  // The store works again, but the lock does not: no call repairs it, and recovery takes a new
  // Gateway. Each public operation must answer session_lock rather than act on a state of unknown
  // consistency.
  f.store->throw_on_load = false;
  EXPECT_EQ(f.gateway.load_session().error(), lock_error);
  EXPECT_EQ(f.gateway.begin_request("profile").error(), lock_error);
  EXPECT_EQ(f.gateway.begin_request("logout").error(), lock_error);
  EXPECT_EQ(f.gateway.expire_session(0, 401), lock_error);
  Json data{{"session", {{"token", "t"}, {"user", user()}}}};
  EXPECT_EQ(f.gateway.accept_verified_session(data, 0).error(), lock_error);
  EXPECT_EQ(f.gateway.finish_restore(0, user()).error(), lock_error);
  EXPECT_FALSE(f.gateway.lock().has_value());
  // The operations stop at the lock, before reaching the store, so even a logout leaves the saved
  // item untouched.
  EXPECT_EQ(f.store->clears, 0);
  EXPECT_TRUE(f.store->save_logins.empty());
}

// --- on the keychain store -------------------------------------------------------------------------

TEST(SessionState, SignInSurvivesARestartOnTheKeychainStore) {
  testing_support::TempDir tmp;
  // Shared by the gateways made below, together with the data directory. It is the only thing that
  // carries a session from one to the next, which is what imitates a restart.
  auto keychain = std::make_shared<platform::MemoryKeychain>();
  auto make = [&] { return std::make_unique<Gateway>(session_store::native_store(tmp.path() / "data", keychain)); };

  auto first = make();
  Json full = user();
  // An extra member, present to show that the store keeps a selection of the user and not the
  // whole object.
  full["avatar"] = "https://example.com/a.png";
  Json data{{"session", {{"token", "token-1"}, {"user", full}}}};
  ASSERT_TRUE(first->accept_verified_session(data, 0).has_value());
  EXPECT_EQ(data["sessionPersistence"], "keychain");
  EXPECT_FALSE(data["session"].contains("token"));

  auto restarted = make();
  // This gateway starts with empty memory, so the session can only come from the store. Its
  // generation is 0 because the counter belongs to one Gateway and is not saved.
  auto loaded = restarted->load_session();
  ASSERT_TRUE(loaded && loaded->session.has_value());
  EXPECT_EQ(*loaded->session, saved("token-1", user())) << "only the kept user members survive";
  EXPECT_EQ(loaded->generation, 0u);

  ASSERT_TRUE(restarted->begin_request("logout").has_value());
  // A third gateway finds nothing, which shows that the logout removed the stored item and not
  // just the session in memory.
  auto after = make()->load_session();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->session.has_value());
}

}  // namespace
