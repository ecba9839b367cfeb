/*
 * Turns one connection request into a registered plan by reading the patches and the credential
 * file of a home and working out their new texts in memory. The key and the home-level patch are
 * checked first, then the profiles are worked on in parallel, and the credential file comes last.
 * A failure at any of these steps returns before register_plan, so a half-built plan is not
 * registered. A file enters the plan either as an edit or, when it stays as it is, as a related
 * file with its hash.
 */
#include "local/dsh_config/preview.hpp"

#include <fmt/format.h>

#include "common/parallel.hpp"
#include "common/unicode.hpp"
#include "local/config/preview.hpp"
#include "local/dsh_config/route.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/registry.hpp"

namespace dsh_config {
namespace {

using common::Json;
using zyaml::Value;

// The order here is the order of the profiles' edits and warnings in the plan.
constexpr const char* kProfileNames[] = {"web", "desktop", "headless", "acp"};

// A null item or a missing flag counts as enabled, so callers can pass the result of Profile::item
// without a check.
bool disabled(const Value* item) {
  if (item == nullptr) return false;
  const Value* flag = item->get("disabled");
  return flag != nullptr && flag->untagged().as_bool() == std::optional<bool>(true);
}

// What one profile adds to the plan: its edit, or the file as a related file with the warning of a
// skipped profile.
struct ProfileOutcome {
  std::vector<storage::FileEdit> edits;
  std::vector<storage::RelatedFile> related;
  std::optional<std::string> warning;
};

// Runs at the same time as the calls for the other profiles, so it changes nothing but its own
// outcome. A profile that is switched off is a conflict or a skip, depending on its name and on
// whether it already holds the route.
Result<ProfileOutcome> profile_outcome(const ProfileFile& file, const Json& payload) {
  ProfileOutcome out;
  // Both text and profile borrow file.bytes, so the file must outlive them. A missing file reads
  // as empty text and gives a profile without items.
  ZEPTU_ASSIGN_OR_RETURN(const std::string_view text, config_text(file.bytes));
  ZEPTU_ASSIGN_OR_RETURN(const Profile profile, Profile::parse(text));
  ZEPTU_ASSIGN_OR_RETURN(const bool credentials_off, credential_disabled(profile.items));

  bool route_off = false;
  if (!credentials_off) {
    ZEPTU_ASSIGN_OR_RETURN(const Value* item, Profile::item(profile.items, kRouteItem));
    route_off = disabled(item);
  }
  if (!credentials_off && !route_off) {
    ZEPTU_ASSIGN_OR_RETURN(std::optional<Value> current, Profile::provider(profile.items));
    std::optional<Value> kept;
    // A route that owned does not accept is not carried over: update_provider then gets none, as
    // if there were no route.
    if (current && owned(*current)) kept = std::move(current);
    ZEPTU_ASSIGN_OR_RETURN(const Value route, update_provider(kept, payload));
    ZEPTU_ASSIGN_OR_RETURN(const Value route_item, provider_item(profile, route));
    std::vector<Profile::ItemChange> changes{{kRouteItem, &route_item}};
    // Declared outside the inner block because changes keeps a pointer to it until change_patch
    // has run.
    std::optional<Value> credentials_item;
    if (file.name == "headless") {
      ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::size_t> credentials,
                             Profile::index(profile.items, kCredentialsItem));
      // An existing credentials item is left alone. The restore rebuilds this same text to compare
      // hashes, so a change to this condition must be made in merge_profile too.
      if (!credentials) {
        ZEPTU_ASSIGN_OR_RETURN(credentials_item, headless_credentials_patch());
        changes.push_back({kCredentialsItem, &*credentials_item});
      }
    }
    // Both changes of a headless profile are made in the text and proved by one read-back.
    ZEPTU_ASSIGN_OR_RETURN(std::string new_text, Profile::change_patch(profile, changes));
    add_edit(out.edits, out.related, file.path, file.bytes, std::move(new_text));
    return out;
  }

  const std::string conflict =
      fmt::format("dsh_config_conflict: The {} profile disables llm-pi-ai or the native credential store", file.name);
  if (file.name == "web" || file.name == "desktop") return common::fail(conflict);
  // Headless and acp may be skipped, but not when they already hold a zeptu route: leaving that
  // route behind in a disabled profile is refused as a conflict.
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<Value> current, Profile::provider(profile.items));
  if (current) return common::fail(conflict);
  out.warning = fmt::format("Skipped the {} profile because it disables llm-pi-ai or the native credential store", file.name);
  out.related.push_back({file.path, file.bytes ? std::optional<std::string>(storage::sha(*file.bytes)) : std::nullopt});
  return out;
}

Result<Json> preview_unguarded(const Json& payload) {
  ZEPTU_ASSIGN_OR_RETURN(const fs::path home, storage::home_path(payload));

  ZEPTU_ASSIGN_OR_RETURN(const std::string api_key, local::required(payload, "apiKey"));
  // The limit counts bytes, not characters, so a key with multi-byte characters reaches it sooner.
  if (api_key.size() > config::kMaxApiKeyBytes || !common::is_valid_utf8(api_key) || common::has_control(api_key)) {
    return common::fail("invalid_key: Invalid API key");
  }

  storage::Plan plan = storage::new_plan("connection", home);
  plan.agent_id = kAgentId;

  const fs::path home_patch = home / kPatchName;
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> home_bytes, read(home, home_patch));
  ZEPTU_TRY(check_home_patch(home_bytes));
  // Recorded even when the file is missing; the empty hash then stands for its absence.
  plan.related_files.push_back(
      {home_patch, home_bytes ? std::optional<std::string>(storage::sha(*home_bytes)) : std::nullopt});

  ZEPTU_ASSIGN_OR_RETURN(const std::vector<ProfileFile> files, profile_files(home));
  // The profiles are worked on side by side and their results taken in order, as one loop would.
  auto outcomes = common::run_ordered<ProfileOutcome>(
      files.size(), files.size(), [&](std::size_t i) { return profile_outcome(files[i], payload); });
  // Each slot has two layers: the outer one tells whether the job ran, the inner one whether it
  // succeeded. Errors are therefore reported in profile order, not in the order in which the jobs
  // finish.
  for (auto& outcome : outcomes) {
    if (!outcome) break;  // not started: an earlier profile failed
    if (!*outcome) return common::fail(std::move(outcome->error()));
    ProfileOutcome& done = **outcome;
    for (auto& edit : done.edits) plan.file_edits.push_back(std::move(edit));
    for (auto& related : done.related) plan.related_files.push_back(std::move(related));
    if (done.warning) plan.warnings.push_back(std::move(*done.warning));
  }

  const fs::path credential_path = home / kCredentialFile;
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> credential_bytes, read(home, credential_path));
  // This is a view into credential_bytes, which must stay unchanged until the edit has been built.
  ZEPTU_ASSIGN_OR_RETURN(const std::string_view credential_text, config_text(credential_bytes));
  ZEPTU_ASSIGN_OR_RETURN(Value document, credential_document(credential_text));
  ZEPTU_ASSIGN_OR_RETURN(std::string new_credentials, put_credential(credential_text, std::move(document), api_key));
  add_edit(plan.file_edits, plan.related_files, credential_path, credential_bytes, std::move(new_credentials));

  plan.stats = local::empty_stats();
  // Counted after the last add_edit, and unchanged files do not count. With web, desktop and the
  // credential file changed and headless already up to date, the result is 3.
  plan.stats["changedFiles"] = plan.file_edits.size();
  return storage::register_plan(std::move(plan));
}

}  // namespace

void add_edit(std::vector<storage::FileEdit>& edits, std::vector<storage::RelatedFile>& related, const fs::path& path,
              const std::optional<std::string>& old_bytes, std::string new_text) {
  // A missing file never takes this path, even for an empty new text, so it becomes an edit that
  // creates the file.
  if (old_bytes && *old_bytes == new_text) {
    related.push_back({path, storage::sha(*old_bytes)});
    return;
  }
  storage::FileEdit edit;
  edit.path = path;
  // Left unset for a new file, which tells it apart from an existing empty file, whose hash is
  // set.
  if (old_bytes) edit.hash_before = storage::sha(*old_bytes);
  edit.hash_after = storage::sha(new_text);
  edit.content = storage::WholeBytes(std::move(new_text));
  // Fixed wording takes the place of both texts, since the credential file's text carries the API
  // key. The real new bytes are held in content alone.
  edit.before = old_bytes ? kHiddenContents : kNewFile;
  edit.after = kHiddenContents;
  edits.push_back(std::move(edit));
}

Result<std::vector<ProfileFile>> profile_files(const fs::path& home) {
  std::vector<ProfileFile> files;
  for (const char* name : kProfileNames) {
    const fs::path path = home / "profiles" / name / kPatchName;
    ZEPTU_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read(home, path));
    const bool always = std::string_view(name) == "web" || std::string_view(name) == "desktop";
    // Web and desktop go on without bytes, so their patches are created when missing. In a home
    // with no patches at all the list holds just these two.
    if (!always && !bytes) continue;
    files.push_back({path, std::move(bytes), name});
  }
  return files;
}

Result<void> check_home_patch(const std::optional<std::string>& bytes) {
  ZEPTU_ASSIGN_OR_RETURN(const std::string_view text, config_text(bytes));
  ZEPTU_ASSIGN_OR_RETURN(const Profile profile, Profile::parse(text));
  ZEPTU_TRY(Profile::check_route_insert(profile.items));
  ZEPTU_ASSIGN_OR_RETURN(const Value* route, Profile::item(profile.items, kRouteItem));
  if (route != nullptr) {
    const Value* config = route->get("config");
    // An item that merely names the route passes when its config is absent or null. An empty
    // mapping is not null, so "config: {}" is already a conflict.
    if ((config != nullptr && !config->untagged().is_null()) || disabled(route)) {
      return common::fail("dsh_config_conflict: The home-level cordis.patch.yml overrides llm-pi-ai");
    }
  }
  ZEPTU_ASSIGN_OR_RETURN(const Value* credentials, Profile::item(profile.items, kCredentialsItem));
  if (disabled(credentials)) {
    return common::fail("dsh_config_conflict: The home-level patch disables the native credential store");
  }
  return {};
}

// Has its own exception guard because it can be called without preview, which calls
// check_home_patch directly as it also needs the bytes for their hash.
Result<void> verify_home_patch(const fs::path& home) {
  try {
    ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> bytes, read(home, home / kPatchName));
    return check_home_patch(bytes);
  } catch (const std::exception& e) {
    return common::fail(local::error("internal_error", e.what()));
  }
}

// Ordinary failures pass through with their own message; a thrown exception becomes an
// internal_error result.
Result<Json> preview(const Json& payload) {
  try {
    return preview_unguarded(payload);
  } catch (const std::exception& e) {
    return common::fail(local::error("internal_error", e.what()));
  }
}

}  // namespace dsh_config
