/*
 * Simulates a secret store with a vector of named keychains, each holding a map from service and
 * account to data. The backend operations take the mutex and then pass through enter, which
 * records the call and may throw or force a status before any item is touched. The set-up and
 * inspection methods take the same mutex but skip enter, so they leave no record and ignore forced
 * failures and locks. The mutex is not recursive, so the private helpers expect it to be held
 * already and must not call the public methods.
 */
#include "platform/keychain_memory.hpp"

#include <stdexcept>
#include <tuple>

namespace platform {

namespace ks = keychain_status;

namespace {

// Item references name the keychain, service and account, separated by NUL characters (which none of
// them holds in practice; a reference that does not split into three parts is invalid).
std::string item_id(const std::string& keychain, std::string_view service, std::string_view account) {
  std::string id = keychain;
  id.push_back('\0');
  id.append(service);
  id.push_back('\0');
  id.append(account);
  return id;
}

// Splits a reference at its two NUL characters: login, NUL, svc, NUL, bob gives the parts login,
// svc and bob. One separator or three give none, which modify_item_data and delete_item answer as
// kInvalidItemRef.
std::optional<std::tuple<std::string, std::string, std::string>> split_id(const std::string& id) {
  auto first = id.find('\0');
  if (first == std::string::npos) return std::nullopt;
  auto second = id.find('\0', first + 1);
  if (second == std::string::npos || id.find('\0', second + 1) != std::string::npos) return std::nullopt;
  return std::tuple{id.substr(0, first), id.substr(first + 1, second - first - 1), id.substr(second + 1)};
}

}  // namespace

MemoryKeychain::MemoryKeychain() {
  search_list_.push_back(Keychain{"login"});
  default_ = "login";
}

std::optional<KeychainStatus> MemoryKeychain::enter(Call call) {
  // Recorded before the throw and the forced status, so failed calls show up in calls() too.
  calls_.push_back(CallRecord{call, interaction_allowed_});
  // The throw wins over a forced status when both are set for the same call; the caller's
  // lock_guard releases the mutex.
  if (throws_[call]) throw std::runtime_error("secret-store backend broke down");
  auto it = failures_.find(call);
  if (it != failures_.end() && it->second != ks::kSuccess) return it->second;
  return std::nullopt;
}

// The pointer goes into search_list_, so it holds only until a keychain is appended and only while
// the mutex is held.
MemoryKeychain::Keychain* MemoryKeychain::find_keychain(const std::string& name) {
  for (auto& k : search_list_) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

const MemoryKeychain::Keychain* MemoryKeychain::find_keychain(const std::string& name) const {
  for (const auto& k : search_list_) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

KeychainResult<KeychainRef> MemoryKeychain::copy_default() {
  std::lock_guard lock(mutex_);
  if (auto status = enter(Call::CopyDefault)) return std::unexpected(*status);
  // The default is kept by name and may name a keychain that was never added, which counts as
  // having no default.
  if (!default_ || !find_keychain(*default_)) return std::unexpected(ks::kNoDefaultKeychain);
  return KeychainRef{*default_};
}

KeychainResult<FoundPassword> MemoryKeychain::find_generic_password(const KeychainRef* keychain,
                                                                    std::string_view service,
                                                                    std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto status = enter(Call::Find)) return std::unexpected(*status);
  std::vector<Keychain*> scope;
  if (keychain) {
    Keychain* k = find_keychain(keychain->id);
    if (!k) return std::unexpected(ks::kNoDefaultKeychain);
    scope.push_back(k);
  } else {
    for (auto& k : search_list_) scope.push_back(&k);
  }
  const std::pair<std::string, std::string> key{std::string(service), std::string(account)};
  // Search list order decides: the first keychain holding the item ends the search. If that one is
  // locked, the call fails even when a later unlocked keychain holds the same item, while a locked
  // keychain without the item is passed over.
  for (Keychain* k : scope) {
    auto it = k->items.find(key);
    if (it == k->items.end()) continue;
    if (k->locked) {
      // Reading would need the unlock dialog.
      if (interaction_allowed_) ++prompts_;
      return std::unexpected(ks::kInteractionNotAllowed);
    }
    return FoundPassword{it->second, KeychainItemRef{item_id(k->name, service, account)}};
  }
  return std::unexpected(ks::kItemNotFound);
}

KeychainStatus MemoryKeychain::add_generic_password(const KeychainRef& keychain, std::string_view service,
                                                    std::string_view account, std::string_view data) {
  std::lock_guard lock(mutex_);
  if (auto status = enter(Call::Add)) return *status;
  Keychain* k = find_keychain(keychain.id);
  if (!k) return ks::kNoDefaultKeychain;
  // The lock is checked before the duplicate, so adding an existing item to a locked keychain
  // answers kInteractionNotAllowed, not kDuplicateItem.
  if (k->locked) {
    if (interaction_allowed_) ++prompts_;
    return ks::kInteractionNotAllowed;
  }
  // try_emplace leaves an existing entry's data untouched and reports it through inserted.
  auto [it, inserted] = k->items.try_emplace({std::string(service), std::string(account)}, std::string(data));
  return inserted ? ks::kSuccess : ks::kDuplicateItem;
}

KeychainStatus MemoryKeychain::modify_item_data(const KeychainItemRef& item, std::string_view data) {
  std::lock_guard lock(mutex_);
  if (auto status = enter(Call::Modify)) return *status;
  auto parts = split_id(item.id);
  if (!parts) return ks::kInvalidItemRef;
  Keychain* k = find_keychain(std::get<0>(*parts));
  if (!k) return ks::kInvalidItemRef;
  auto it = k->items.find({std::get<1>(*parts), std::get<2>(*parts)});
  // Existence is checked before the lock here, so a reference to a vanished item is invalid even
  // in a locked keychain; delete_item checks the lock first and answers kInteractionNotAllowed for
  // the same reference.
  if (it == k->items.end()) return ks::kInvalidItemRef;
  if (k->locked) {
    if (interaction_allowed_) ++prompts_;
    return ks::kInteractionNotAllowed;
  }
  it->second = std::string(data);
  return ks::kSuccess;
}

KeychainStatus MemoryKeychain::delete_item(const KeychainItemRef& item) {
  std::lock_guard lock(mutex_);
  if (auto status = enter(Call::Delete)) return *status;
  auto parts = split_id(item.id);
  if (!parts) return ks::kInvalidItemRef;
  Keychain* k = find_keychain(std::get<0>(*parts));
  if (!k) return ks::kInvalidItemRef;
  if (k->locked) {
    if (interaction_allowed_) ++prompts_;
    return ks::kInteractionNotAllowed;
  }
  // erase answers the number of entries removed, so deleting the same item twice gives kSuccess
  // and then kInvalidItemRef.
  return k->items.erase({std::get<1>(*parts), std::get<2>(*parts)}) == 1 ? ks::kSuccess : ks::kInvalidItemRef;
}

KeychainResult<std::uint32_t> MemoryKeychain::default_keychain_status() {
  std::lock_guard lock(mutex_);
  if (auto status = enter(Call::Status)) return std::unexpected(*status);
  if (!default_) return std::unexpected(ks::kNoDefaultKeychain);
  const Keychain* k = find_keychain(*default_);
  if (!k) return std::unexpected(ks::kNoDefaultKeychain);
  // An unlocked keychain answers 1 | 2 | 4 = 7, a locked one 0.
  return k->locked ? std::uint32_t{0} : (kKeychainUnlocked | kKeychainReadable | kKeychainWritable);
}

KeychainResult<bool> MemoryKeychain::user_interaction_allowed() {
  std::lock_guard lock(mutex_);
  if (auto status = enter(Call::GetInteraction)) return std::unexpected(*status);
  return interaction_allowed_;
}

KeychainStatus MemoryKeychain::set_user_interaction_allowed(bool allowed) {
  std::lock_guard lock(mutex_);
  // enter runs before the assignment, so the record carries the old permission, and a forced
  // failure leaves the permission unchanged.
  if (auto status = enter(Call::SetInteraction)) return *status;
  interaction_allowed_ = allowed;
  return ks::kSuccess;
}

void MemoryKeychain::add_keychain(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!find_keychain(name)) search_list_.push_back(Keychain{name});
}

// The name is not checked against the search list; nullopt or an unknown name makes copy_default
// answer kNoDefaultKeychain.
void MemoryKeychain::set_default(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  default_ = std::move(name);
}

void MemoryKeychain::set_locked(const std::string& name, bool locked) {
  std::lock_guard lock(mutex_);
  if (Keychain* k = find_keychain(name)) k->locked = locked;
}

// Creates the keychain when it is missing and replaces existing data, even in a locked keychain,
// unlike add_generic_password.
void MemoryKeychain::put(const std::string& keychain, const std::string& service, const std::string& account,
                         std::string data) {
  std::lock_guard lock(mutex_);
  if (!find_keychain(keychain)) search_list_.push_back(Keychain{keychain});
  // Looked up again after the possible push_back, which can move the keychains in memory.
  find_keychain(keychain)->items[{service, account}] = std::move(data);
}

void MemoryKeychain::erase(const std::string& keychain, const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (Keychain* k = find_keychain(keychain)) k->items.erase({service, account});
}

std::optional<std::string> MemoryKeychain::get(const std::string& keychain, const std::string& service,
                                               const std::string& account) const {
  std::lock_guard lock(mutex_);
  const Keychain* k = find_keychain(keychain);
  if (!k) return std::nullopt;
  auto it = k->items.find({service, account});
  if (it == k->items.end()) return std::nullopt;
  return it->second;
}

// Ordered by search list first, then by service and account within a keychain, as the map sorts
// them.
std::vector<std::tuple<std::string, std::string, std::string>> MemoryKeychain::items() const {
  std::lock_guard lock(mutex_);
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& k : search_list_) {
    for (const auto& [key, data] : k.items) out.emplace_back(k.name, key.first, key.second);
  }
  return out;
}

void MemoryKeychain::fail(Call call, KeychainStatus status) {
  std::lock_guard lock(mutex_);
  // A stored kSuccess stays in the map, but enter treats it as no failure.
  failures_[call] = status;
}

void MemoryKeychain::throw_on(Call call, bool enabled) {
  std::lock_guard lock(mutex_);
  throws_[call] = enabled;
}

// Changes the permission without adding a SetInteraction record, so a test can prepare it unseen.
void MemoryKeychain::set_interaction_allowed_now(bool allowed) {
  std::lock_guard lock(mutex_);
  interaction_allowed_ = allowed;
}

bool MemoryKeychain::interaction_allowed_now() const {
  std::lock_guard lock(mutex_);
  return interaction_allowed_;
}

std::vector<MemoryKeychain::CallRecord> MemoryKeychain::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Only the record is emptied; the prompt count, forced failures and throws stay as they are.
void MemoryKeychain::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::size_t MemoryKeychain::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

}  // namespace platform
