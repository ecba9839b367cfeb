#pragma once
// A secret-store backend held in memory, for tests and the test harness: named keychains in a search
// list (one of them the default), lock states, forced failures of any call, and a record of every call
// with the interaction permission at the time.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain.hpp"

namespace platform {

class MemoryKeychain final : public KeychainBackend {
 public:
  enum class Call { CopyDefault, Find, Add, Modify, Delete, Status, GetInteraction, SetInteraction };

  struct CallRecord {
    Call call;
    bool interaction_allowed;  // the permission when the call was made
  };

  // Starts with one unlocked keychain "login", which is the default and the whole search list.
  MemoryKeychain();

  KeychainResult<KeychainRef> copy_default() override;
  KeychainResult<FoundPassword> find_generic_password(const KeychainRef* keychain, std::string_view service,
                                                      std::string_view account) override;
  KeychainStatus add_generic_password(const KeychainRef& keychain, std::string_view service,
                                      std::string_view account, std::string_view data) override;
  KeychainStatus modify_item_data(const KeychainItemRef& item, std::string_view data) override;
  KeychainStatus delete_item(const KeychainItemRef& item) override;
  KeychainResult<std::uint32_t> default_keychain_status() override;
  KeychainResult<bool> user_interaction_allowed() override;
  KeychainStatus set_user_interaction_allowed(bool allowed) override;

  // Set-up and inspection.
  void add_keychain(const std::string& name);  // appended to the search list
  void set_default(std::optional<std::string> name);
  void set_locked(const std::string& name, bool locked);
  void put(const std::string& keychain, const std::string& service, const std::string& account, std::string data);
  void erase(const std::string& keychain, const std::string& service, const std::string& account);
  std::optional<std::string> get(const std::string& keychain, const std::string& service,
                                 const std::string& account) const;
  // Every (keychain, service, account) that holds an item.
  std::vector<std::tuple<std::string, std::string, std::string>> items() const;

  // Every later call of that kind answers the status (0 lifts the failure).
  void fail(Call call, KeychainStatus status);
  // Every later call of that kind throws std::runtime_error (a backend that breaks down mid-call).
  void throw_on(Call call, bool enabled = true);
  void set_interaction_allowed_now(bool allowed);
  bool interaction_allowed_now() const;

  std::vector<CallRecord> calls() const;
  void clear_calls();
  // Dialogs the store would have shown (a locked keychain reached with interaction allowed).
  std::size_t prompts() const;

 private:
  struct Keychain {
    std::string name;
    bool locked = false;
    std::map<std::pair<std::string, std::string>, std::string> items;
  };
  std::optional<KeychainStatus> enter(Call call);
  Keychain* find_keychain(const std::string& name);
  const Keychain* find_keychain(const std::string& name) const;

  mutable std::mutex mutex_;
  std::vector<Keychain> search_list_;
  std::optional<std::string> default_;
  std::map<Call, KeychainStatus> failures_;
  std::map<Call, bool> throws_;
  bool interaction_allowed_ = true;
  std::vector<CallRecord> calls_;
  std::size_t prompts_ = 0;
};

}  // namespace platform
