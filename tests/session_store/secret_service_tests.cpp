// The keychain store on a real Secret Service, on a private session bus started by run_secret_service.sh:
// a gnome-keyring, with its default collection first unlocked, then locked (two runs); and the fake
// service of fake_secret_service.py, which has no default collection (two runs, the second a restart), and
// a fresh fake service whose answers are not to be trusted (a third run).
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "platform/keychain.hpp"
#include "session_store/keychain_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using session_store::KeychainStore;
using session_store::SavedSession;
using session_store::StoreErrorKind;
namespace ks = platform::keychain_status;

const std::string kService = "com.example.zeptu-test.account-session";

// Refuses to run outside the wrapper, so that a stray run never reaches the user's own keyring.
bool private_service() { return std::getenv("ZEPTU_PRIVATE_SECRET_SERVICE") != nullptr; }

#define REQUIRE_PRIVATE_SERVICE()                                                 \
  if (!private_service()) GTEST_SKIP() << "run through run_secret_service.sh"

// The data directory shared by the two runs: the unlocked run leaves a session there for the locked one.
std::filesystem::path shared_dir() {
  const char* dir = std::getenv("ZEPTU_SECRET_SERVICE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

SavedSession session(std::string token) {
  return {std::move(token), common::Json{{"userId", "u-1"}, {"email", "ann@example.com"}, {"nickname", "李"}}};
}

std::unique_ptr<KeychainStore> store_on(const std::filesystem::path& dir) {
  return std::make_unique<KeychainStore>(kService, dir, platform::secret_service_keychain());
}

std::optional<std::string> slot_of(const std::filesystem::path& dir) {
  if (!std::filesystem::exists(dir / session_store::kSlotFileName)) return std::nullopt;
  return testing_support::read_file(dir / session_store::kSlotFileName);
}

platform::KeychainStatus lookup_status(const std::string& account) {
  auto found = platform::secret_service_keychain()->find_generic_password(nullptr, kService, account);
  return found ? ks::kSuccess : found.error();
}

platform::KeychainStatus lookup_in(const platform::KeychainRef& keychain, const std::string& service,
                                   const std::string& account) {
  auto found = platform::secret_service_keychain()->find_generic_password(&keychain, service, account);
  return found ? ks::kSuccess : found.error();
}

TEST(SecretService, SaveLoadAcrossInstancesAndClear) {
  REQUIRE_PRIVATE_SERVICE();
  testing_support::TempDir tmp;
  const auto dir = tmp.path() / "data";

  auto loaded = store_on(dir)->load();
  ASSERT_TRUE(loaded.has_value()) << session_store::kind_name(loaded.error());
  EXPECT_FALSE(loaded->has_value());

  auto first = store_on(dir);
  ASSERT_TRUE(first->save_login(session("token-1")).has_value());
  const auto account = slot_of(dir);
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->size(), 36u);

  auto second = store_on(dir);
  auto reread = second->load();
  ASSERT_TRUE(reread && reread->has_value());
  EXPECT_EQ(**reread, session("token-1"));

  ASSERT_TRUE(second->save(session("token-1b")).has_value());
  reread = store_on(dir)->load();
  ASSERT_TRUE(reread && reread->has_value());
  EXPECT_EQ((*reread)->token, "token-1b");

  // A new sign-in replaces the item; the old one is gone from the service.
  ASSERT_TRUE(second->save_login(session("token-2")).has_value());
  const auto next = slot_of(dir);
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next, account);
  EXPECT_EQ(lookup_status(*account), ks::kItemNotFound);
  EXPECT_EQ(lookup_status(*next), ks::kSuccess);

  ASSERT_TRUE(second->clear().has_value());
  EXPECT_EQ(slot_of(dir), "signed-out");
  EXPECT_EQ(lookup_status(*next), ks::kItemNotFound);
  reread = store_on(dir)->load();
  ASSERT_TRUE(reread.has_value());
  EXPECT_FALSE(reread->has_value());
}

TEST(SecretService, BackendAddsWithoutReplacingAndFindsInTheDefaultCollection) {
  REQUIRE_PRIVATE_SERVICE();
  auto backend = platform::secret_service_keychain();
  const std::string account = common::uuid_v4();
  auto keychain = backend->copy_default();
  ASSERT_TRUE(keychain.has_value()) << keychain.error();
  ASSERT_EQ(backend->add_generic_password(*keychain, kService, account, "first"), ks::kSuccess);
  EXPECT_EQ(backend->add_generic_password(*keychain, kService, account, "second"), ks::kDuplicateItem);

  auto found = backend->find_generic_password(&*keychain, kService, account);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->data, "first");
  EXPECT_EQ(lookup_in(*keychain, kService, "other-account"), ks::kItemNotFound);
  EXPECT_EQ(lookup_in(*keychain, "other.service", account), ks::kItemNotFound);

  ASSERT_EQ(backend->modify_item_data(found->item, std::string("bytes\0inside", 12)), ks::kSuccess);
  auto changed = backend->find_generic_password(nullptr, kService, account);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->data, std::string("bytes\0inside", 12));

  auto status = backend->default_keychain_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status & platform::kKeychainUnlocked, 0u);

  ASSERT_EQ(backend->delete_item(changed->item), ks::kSuccess);
  EXPECT_EQ(lookup_status(account), ks::kItemNotFound);
}

TEST(SecretService, LeavesASignedInSessionForTheLockedRun) {
  REQUIRE_PRIVATE_SERVICE();
  ASSERT_FALSE(shared_dir().empty());
  ASSERT_TRUE(store_on(shared_dir())->save_login(session("token-locked")).has_value());
  ASSERT_TRUE(slot_of(shared_dir()).has_value());
}

TEST(SecretServiceLocked, LockedCollectionAnswersLockedWithoutAPrompt) {
  REQUIRE_PRIVATE_SERVICE();
  auto backend = platform::secret_service_keychain();
  auto status = backend->default_keychain_status();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(*status & platform::kKeychainUnlocked, 0u) << "the wrapper locks the collection first";

  const auto dir = shared_dir();
  const auto slot = slot_of(dir);
  ASSERT_TRUE(slot.has_value());

  auto loaded = store_on(dir)->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), StoreErrorKind::Locked);

  auto saved = store_on(dir)->save_login(session("token-new"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), StoreErrorKind::Locked);
  EXPECT_EQ(slot_of(dir), slot);

  // Nothing unlocked the collection on the way.
  status = backend->default_keychain_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status & platform::kKeychainUnlocked, 0u);
  EXPECT_EQ(backend->user_interaction_allowed().value_or(false), true);
}

TEST(SecretServiceLocked, ClearEndsTheSessionThroughTheSlot) {
  REQUIRE_PRIVATE_SERVICE();
  const auto dir = shared_dir();
  auto store = store_on(dir);
  ASSERT_TRUE(store->clear().has_value());
  EXPECT_EQ(slot_of(dir), "signed-out");
  auto loaded = store_on(dir)->load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
}

// --- no Secret Service on the bus ---------------------------------------------------------------------

TEST(SecretServiceAbsent, SignInAndRestoreFailWithoutTouchingTheSlot) {
  if (!private_service() || !std::getenv("ZEPTU_NO_SECRET_SERVICE"))
    GTEST_SKIP() << "run through run_secret_service.sh --without-default";
  testing_support::TempDir tmp;
  const std::string account = common::uuid_v4();
  tmp.write(std::string(session_store::kSlotFileName), account);
  auto loaded = store_on(tmp.path())->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), StoreErrorKind::Other);
  auto saved = store_on(tmp.path())->save_login(session("token"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), StoreErrorKind::Other);
  EXPECT_EQ(slot_of(tmp.path()), account);
  auto keychain = platform::secret_service_keychain()->copy_default();
  ASSERT_FALSE(keychain.has_value());
  EXPECT_EQ(keychain.error(), ks::kNotAvailable);
}

// --- a service without a default collection ------------------------------------------------------------

// The fake service reads the answer of each prompt from one file and notes each prompt in another.
bool fake_service() { return std::getenv("ZEPTU_PROMPT_ANSWER") && std::getenv("ZEPTU_PROMPT_LOG"); }

#define REQUIRE_FAKE_SERVICE()                                                                   \
  if (!private_service() || !fake_service()) GTEST_SKIP() << "run through run_secret_service.sh --without-default"

void answer_prompts_with(std::string_view answer) {
  std::ofstream(std::getenv("ZEPTU_PROMPT_ANSWER"), std::ios::trunc) << answer;
}

std::string prompts_shown() { return testing_support::read_file(std::getenv("ZEPTU_PROMPT_LOG")); }

TEST(SecretServiceWithoutDefault, AFreshDataDirectoryFindsNoSessionWithoutAPrompt) {
  REQUIRE_FAKE_SERVICE();
  answer_prompts_with("accept");
  testing_support::TempDir tmp;
  auto loaded = store_on(tmp.path())->load();
  ASSERT_TRUE(loaded.has_value()) << session_store::kind_name(loaded.error());
  EXPECT_FALSE(loaded->has_value());

  // A slot naming an item that no collection holds: nothing to load, and signing out still works.
  const auto dir = tmp.path() / "stale";
  tmp.write("stale/" + std::string(session_store::kSlotFileName), common::uuid_v4());
  loaded = store_on(dir)->load();
  ASSERT_TRUE(loaded.has_value()) << session_store::kind_name(loaded.error());
  EXPECT_FALSE(loaded->has_value());
  ASSERT_TRUE(store_on(dir)->clear().has_value());
  EXPECT_EQ(slot_of(dir), "signed-out");
  EXPECT_EQ(prompts_shown(), "");
}

TEST(SecretServiceWithoutDefault, ADismissedPromptSavesNothing) {
  REQUIRE_FAKE_SERVICE();
  answer_prompts_with("dismiss");
  const auto dir = shared_dir();
  auto saved = store_on(dir)->save_login(session("token-dismissed"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), StoreErrorKind::Other);
  EXPECT_EQ(prompts_shown(), "prompt dismiss\n");
  EXPECT_FALSE(slot_of(dir).has_value());
  auto status = platform::secret_service_keychain()->default_keychain_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), ks::kNoDefaultKeychain);
  auto loaded = store_on(dir)->load();
  ASSERT_TRUE(loaded.has_value()) << session_store::kind_name(loaded.error());
  EXPECT_FALSE(loaded->has_value());
}

TEST(SecretServiceWithoutDefault, AnAcceptedPromptCreatesTheDefaultCollectionForTheSignIn) {
  REQUIRE_FAKE_SERVICE();
  answer_prompts_with("accept");
  const auto dir = shared_dir();
  auto store = store_on(dir);
  ASSERT_TRUE(store->save_login(session("token-1")).has_value());
  EXPECT_EQ(prompts_shown(), "prompt dismiss\nprompt accept\n");
  const auto first = slot_of(dir);
  ASSERT_TRUE(first.has_value());

  auto backend = platform::secret_service_keychain();
  auto keychain = backend->copy_default();
  ASSERT_TRUE(keychain.has_value()) << keychain.error();
  EXPECT_EQ(lookup_in(*keychain, kService, *first), ks::kSuccess);
  auto status = backend->default_keychain_status();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_NE(*status & platform::kKeychainUnlocked, 0u);

  // The next sign-in finds the collection in place: no second prompt.
  ASSERT_TRUE(store->save_login(session("token-2")).has_value());
  EXPECT_EQ(prompts_shown(), "prompt dismiss\nprompt accept\n");
  EXPECT_EQ(lookup_status(*first), ks::kItemNotFound);
  auto loaded = store_on(dir)->load();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, session("token-2"));
}

TEST(SecretServiceWithoutDefaultRestart, ANewProcessRestoresTheSessionAndSignsOut) {
  REQUIRE_FAKE_SERVICE();
  const auto dir = shared_dir();
  const auto slot = slot_of(dir);
  ASSERT_TRUE(slot.has_value()) << "the first run signs in";
  auto store = store_on(dir);
  auto loaded = store->load();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, session("token-2"));

  ASSERT_TRUE(store->clear().has_value());
  EXPECT_EQ(slot_of(dir), "signed-out");
  EXPECT_EQ(lookup_status(*slot), ks::kItemNotFound);
  EXPECT_EQ(prompts_shown(), "prompt dismiss\nprompt accept\n");
}

// --- a service whose answers are not to be trusted ------------------------------------------------------

void forget_prompts() { std::ofstream(std::getenv("ZEPTU_PROMPT_LOG"), std::ios::trunc); }

// The paths of an object-path list property of one object of the service.
std::vector<std::string> path_list(GDBusConnection* bus, const char* path, const char* interface, const char* name) {
  std::vector<std::string> out;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << "cannot read " << name << " of " << path << ": " << error->message;
    g_error_free(error);
    return out;
  }
  GVariant* list = nullptr;
  g_variant_get(reply, "(v)", &list);
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* item = nullptr;
  while (g_variant_iter_next(&iter, "&o", &item)) out.emplace_back(item);
  g_variant_unref(list);
  g_variant_unref(reply);
  return out;
}

// Every item of every collection of the service, asked over the bus without the backend.
std::vector<std::string> items_anywhere() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << "no session bus: " << error->message;
    g_error_free(error);
    return {};
  }
  std::vector<std::string> items;
  for (const auto& collection :
       path_list(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Collections"))
    for (auto& item : path_list(bus, collection.c_str(), "org.freedesktop.Secret.Collection", "Items"))
      items.push_back(std::move(item));
  g_object_unref(bus);
  return items;
}

#define REQUIRE_SHORT_PROMPTS()                                                                     \
  REQUIRE_FAKE_SERVICE();                                                                           \
  if (!std::getenv("ZEPTU_TEST_PROMPT_SECONDS")) GTEST_SKIP() << "run through run_secret_service.sh"

// The service names a collection that is not the new default one (the existing "session" collection):
// the secret would land where nobody looks for it. Sign-in fails and nothing is stored anywhere.
TEST(SecretServiceOddAnswers, AnotherCollectionIsRefusedAndNothingIsStored) {
  REQUIRE_SHORT_PROMPTS();
  struct Case {
    const char* answer;
    const char* prompts;
  } cases[] = {
      {"another-at-once", ""},
      {"another", "prompt another\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    forget_prompts();
    answer_prompts_with(c.answer);
    testing_support::TempDir tmp;
    auto saved = store_on(tmp.path())->save_login(session("token-elsewhere"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), StoreErrorKind::Other);
    EXPECT_EQ(prompts_shown(), c.prompts);
    EXPECT_FALSE(slot_of(tmp.path()).has_value());
    EXPECT_EQ(items_anywhere(), std::vector<std::string>());
    auto status = platform::secret_service_keychain()->default_keychain_status();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), ks::kNoDefaultKeychain);
  }
}

// A prompt that the application gives up on is dismissed, so that the service's password dialog cannot
// appear after sign-in has failed: the Prompt call gets no answer, the prompt never completes, or it
// completes with a signal of another form.
TEST(SecretServiceOddAnswers, APromptLeftOpenIsDismissed) {
  REQUIRE_SHORT_PROMPTS();
  for (const char* answer : {"hang", "silent", "garbled"}) {
    SCOPED_TRACE(answer);
    forget_prompts();
    answer_prompts_with(answer);
    testing_support::TempDir tmp;
    auto saved = store_on(tmp.path())->save_login(session("token-open"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), StoreErrorKind::Other);
    EXPECT_EQ(prompts_shown(), std::string("prompt ") + answer + "\ndismiss\n");
    EXPECT_FALSE(slot_of(tmp.path()).has_value());
    EXPECT_EQ(items_anywhere(), std::vector<std::string>());
  }
}

// Last: this one creates the default collection. A service that creates it at once, without a prompt,
// serves the sign-in like one that asks first.
TEST(SecretServiceOddAnswers, ACollectionCreatedAtOnceHoldsTheSignIn) {
  REQUIRE_SHORT_PROMPTS();
  forget_prompts();
  answer_prompts_with("at-once");
  testing_support::TempDir tmp;
  auto store = store_on(tmp.path());
  ASSERT_TRUE(store->save_login(session("token-1")).has_value());
  const auto first = slot_of(tmp.path());
  ASSERT_TRUE(first.has_value());
  auto backend = platform::secret_service_keychain();
  auto keychain = backend->copy_default();
  ASSERT_TRUE(keychain.has_value()) << keychain.error();
  EXPECT_EQ(lookup_in(*keychain, kService, *first), ks::kSuccess);
  EXPECT_EQ(items_anywhere().size(), 1u);

  ASSERT_TRUE(store->save_login(session("token-2")).has_value());
  auto loaded = store_on(tmp.path())->load();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, session("token-2"));
  EXPECT_EQ(items_anywhere().size(), 1u);
  EXPECT_EQ(prompts_shown(), "");
}

}  // namespace
