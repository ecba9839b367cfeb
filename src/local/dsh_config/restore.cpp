/*
 * Takes an applied connection back out of a profile patch or the credential file while keeping
 * other changes made since. Both merges rebuild the text the apply must have written, from the
 * backup and the route or key found now, and go on only if its hash equals the recorded one. They
 * then put the backup's values back into the current document. An empty Merged means that undoing
 * the connection gives just the content of the backup, so there is no separate text to return.
 */
#include "local/dsh_config/restore.hpp"

#include <vector>

#include "common/unicode.hpp"
#include "local/dsh_config/profile.hpp"
#include "local/dsh_config/route.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"

namespace dsh_config {
namespace {

using common::Result;
using zyaml::Value;
using Merged = std::optional<std::string>;

// Compares by position, so the same items in another order are not equal. Layout and comments play
// no part.
bool items_equal(const zyaml::Sequence& a, const zyaml::Sequence& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// Without a recorded hash nothing matches, which the callers turn into a conflict.
bool hashes_to(const std::string& text, const std::optional<std::string>& after_hash) {
  return after_hash && storage::sha(text) == *after_hash;
}

// A deliberately broad test: a "#" inside a quoted value counts as well, and so does a comment
// that was there before the apply.
bool touched_by_user(const std::string& text) {
  return text.find('#') != std::string::npos || has_yaml_references(text);
}

Result<Merged> merge_profile(const std::optional<std::string>& backup, const std::string& current,
                             const std::optional<std::string>& after_hash, bool headless) {
  // Used for what is wrong with the current file. A backup that cannot be read returns its own
  // error instead.
  auto conflict = [] { return common::fail(kProfileConflict); };

  ZEPTU_ASSIGN_OR_RETURN(const std::string_view backup_text, config_text(backup));
  ZEPTU_ASSIGN_OR_RETURN(const Profile before, Profile::parse(backup_text));

  if (!common::is_valid_utf8(current)) return conflict();
  auto now = Profile::parse(current);
  if (!now) return conflict();

  auto route = Profile::provider(now->items);
  // Three cases end here: the lookup failed, there is no route, or the route is not an owned one.
  if (!route || !*route || !owned(**route)) return conflict();

  // What the apply wrote, rebuilt from the backup and the route that is there now.
  auto applied_text = set_provider(before, **route);
  if (!applied_text) return conflict();
  std::vector<std::string_view> changed_ids{kRouteItem};
  if (headless) {
    ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::size_t> credentials,
                           Profile::index(before.items, kCredentialsItem));
    // Follows the same condition as the preview: the credentials item was added only if the backup
    // had none.
    if (!credentials) {
      ZEPTU_ASSIGN_OR_RETURN(const Profile applied, Profile::parse(*applied_text));
      ZEPTU_ASSIGN_OR_RETURN(const Value patch, headless_credentials_patch());
      // The profile named applied borrows *applied_text, so the new text is completed in its own
      // string before it replaces the old one.
      ZEPTU_ASSIGN_OR_RETURN(std::string with_credentials,
                             Profile::change_patch(applied, kCredentialsItem, patch));
      *applied_text = std::move(with_credentials);
      changed_ids.push_back(kCredentialsItem);
    }
  }
  // If a value inside the route was edited after the apply, the rebuilt text carries that edit,
  // its hash differs and the restore stops.
  if (!hashes_to(*applied_text, after_hash)) return conflict();
  if (touched_by_user(current)) return conflict();

  ZEPTU_ASSIGN_OR_RETURN(const Profile applied, Profile::parse(*applied_text));
  if (items_equal(now->items, applied.items)) return Merged();

  std::string merged = current;
  for (std::string_view id : changed_ids) {
    auto in_current = Profile::item(now->items, id);
    if (!in_current) return conflict();
    ZEPTU_ASSIGN_OR_RETURN(const Value* in_applied, Profile::item(applied.items, id));
    const bool same = (*in_current == nullptr && in_applied == nullptr) ||
                      (*in_current != nullptr && in_applied != nullptr && **in_current == *in_applied);
    // The whole item must be as applied, not just the route. A second provider added to llm-pi-ai
    // therefore gives a conflict, while a new item elsewhere in the patch is kept.
    if (!same) return conflict();

    // The text being merged starts as the current text, which is read already.
    std::optional<Profile> reread;
    const Profile* working = &*now;
    // After the first change the offsets and items of now no longer fit the merged text, so the
    // next change works on a fresh parse of it.
    if (merged != current) {
      auto parsed = Profile::parse(merged);
      if (!parsed) return conflict();
      reread.emplace(std::move(*parsed));
      working = &*reread;
    }
    ZEPTU_ASSIGN_OR_RETURN(const Value* in_backup, Profile::item(before.items, id));
    std::optional<Value> restored;
    // If the backup lacks the item, restored stays empty and change_patch removes the item;
    // otherwise the old item replaces it.
    if (in_backup != nullptr) restored = *in_backup;
    auto edited = Profile::change_patch(*working, id, restored);
    if (!edited) return conflict();
    merged = std::move(*edited);
  }

  ZEPTU_ASSIGN_OR_RETURN(const Profile result, Profile::parse(merged));
  // Reached when only the order had changed. With backup [a] and applied [a, llm-pi-ai], a current
  // [llm-pi-ai, a] differs from the applied items, yet removing the route item leaves [a], the
  // backup.
  if (items_equal(result.items, before.items)) return Merged();
  return Merged(std::move(merged));
}

Result<Merged> merge_credential(const std::optional<std::string>& backup, const std::string& current,
                                const std::optional<std::string>& after_hash) {
  auto conflict = [] { return common::fail(kCredentialConflict); };

  if (!common::is_valid_utf8(current)) return conflict();
  auto now = credential_document(current);
  if (!now) return conflict();

  ZEPTU_ASSIGN_OR_RETURN(const std::string_view backup_text, config_text(backup));
  ZEPTU_ASSIGN_OR_RETURN(const Value before, credential_document(backup_text));

  const Value* refs = now->get("refs");
  const Value* key = refs ? refs->get(kKeyReference) : nullptr;
  const std::string* key_text = key ? key->untagged().as_string() : nullptr;
  // Without a string key the applied text cannot be rebuilt, so there is nothing to compare with
  // the hash.
  if (key_text == nullptr) return conflict();

  ZEPTU_ASSIGN_OR_RETURN(const std::string applied_text, put_credential(backup_text, before, *key_text));
  if (!hashes_to(applied_text, after_hash)) return conflict();
  if (touched_by_user(current)) return conflict();

  ZEPTU_ASSIGN_OR_RETURN(const Value applied, credential_document(applied_text));
  if (*now == applied) return Merged();

  // Take the key back out of the current document and keep everything else of it.
  Value merged = std::move(*now);
  // The document has been moved out of now, so refs, key and key_text must not be used from here
  // on.
  Value* merged_refs = merged.get("refs");
  if (merged_refs == nullptr || merged_refs->untagged().as_mapping() == nullptr) return conflict();
  const Value* backup_refs = before.get("refs");
  const Value* backup_key = backup_refs ? backup_refs->get(kKeyReference) : nullptr;
  if (backup_key != nullptr) {
    merged_refs->set(kKeyReference, *backup_key);
  } else {
    merged_refs->remove(kKeyReference);
    // An emptied refs goes back to its form in the backup: null if it was null, removed if it was
    // absent, and left as an empty mapping otherwise. If other references remain, refs stays.
    if (merged_refs->untagged().as_mapping()->empty()) {
      if (backup_refs != nullptr && backup_refs->untagged().is_null()) {
        merged.set("refs", Value());
      } else if (backup_refs == nullptr) {
        if (merged.untagged().as_mapping() == nullptr) return conflict();
        merged.remove("refs");
      }
    }
  }
  if (merged == before) return Merged();
  // Unlike a profile, this text is written anew from its values, which would drop comments;
  // touched_by_user has already turned such files away.
  auto written = zyaml::write(merged);
  if (!written) return conflict();
  return Merged(std::move(*written));
}

}  // namespace

// The headless flag must match the profile that was applied. If it is false for a headless patch
// that gained a credentials item, the rebuilt text lacks that item and the hash check fails.
Result<Merged> restore_profile(const std::optional<std::string>& backup, const std::string& current,
                               const std::optional<std::string>& after_hash, bool headless) {
  try {
    return merge_profile(backup, current, after_hash, headless);
  } catch (const std::exception& e) {
    return common::fail(local::error("internal_error", e.what()));
  }
}

Result<Merged> restore_credential(const std::optional<std::string>& backup, const std::string& current,
                                  const std::optional<std::string>& after_hash) {
  try {
    return merge_credential(backup, current, after_hash);
  } catch (const std::exception& e) {
    return common::fail(local::error("internal_error", e.what()));
  }
}

}  // namespace dsh_config
