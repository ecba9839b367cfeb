#pragma once
// A keychain store on an in-memory secret store in a temporary data directory, with a private
// interaction bracket so that a test that breaks it cannot affect another.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/keychain_memory.hpp"
#include "session_store/keychain_store.hpp"
#include "support/temp_dir.hpp"

namespace store_testing {

inline const std::string kService = "com.example.test.account-session";

inline session_store::SavedSession sample_session(std::string token = "token-1", std::string user_id = "u-1") {
  return {std::move(token), common::Json{{"userId", std::move(user_id)}, {"email", "ann@example.com"}}};
}

struct StoreFixture {
  testing_support::TempDir tmp{"zeptu-session-store"};
  std::filesystem::path dir = tmp.path() / "app" / "data";
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  session_store::InteractionMutex interaction;

  std::unique_ptr<session_store::KeychainStore> store() {
    return std::make_unique<session_store::KeychainStore>(kService, dir, keychain, &interaction);
  }
  std::filesystem::path slot_path() const { return dir / session_store::kSlotFileName; }
  void write_slot(const std::string& content) const {
    std::filesystem::create_directories(dir);
    tmp.write(std::filesystem::relative(slot_path(), tmp.path()).string(), content);
  }
  std::optional<std::string> slot() const {
    if (!std::filesystem::exists(slot_path())) return std::nullopt;
    return testing_support::read_file(slot_path());
  }
  // The stored form of an item in the default keychain, when there is one.
  std::optional<std::string> item(const std::string& account) const { return keychain->get("login", kService, account); }
  void put_item(const std::string& account, const session_store::SavedSession& session) const {
    keychain->put("login", kService, account, *session_store::encode(session));
  }
  std::size_t item_count() const { return keychain->items().size(); }
};

}  // namespace store_testing
