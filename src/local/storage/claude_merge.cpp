#include "local/storage/claude_merge.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "common/installed.hpp"
#include "common/path.hpp"
#include "common/uuid.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "zeptu/build_settings.hpp"

namespace storage {
namespace {

using common::fail;
using common::Json;
using common::Result;
using Hash = std::optional<std::string>;

constexpr std::string_view kAgent = "claude-desktop";
constexpr std::string_view kConfigFile = "claude_desktop_config.json";
constexpr std::string_view kLibraryFolder = "configLibrary";
constexpr std::string_view kIndexFile = "_meta.json";
constexpr std::string_view kAppliedMode = "3p";
constexpr std::string_view kManagedName = "Zeptu";

common::Installed<ClaudeLibrary>& library_table() {
  static common::Installed<ClaudeLibrary> instance;
  return instance;
}

MergeOutcome no_merge() { return MergeOutcome{false, std::nullopt}; }
MergeOutcome merged(std::string bytes) { return MergeOutcome{true, std::move(bytes)}; }

std::string internal(const std::exception& e) { return local::error("internal_error", e.what()); }

// A member's value, none when the value is not an object or has no such member.
std::optional<Json> member_value(const Json& object, std::string_view key) {
  if (const Json* value = common::member(object, key)) return *value;
  return std::nullopt;
}

Result<std::string> pretty(const Json& value, const common::ExactNumbers& numbers) {
  auto text = numbers.to_pretty(value);
  if (!text) return fail(local::error("restore_failed", text.error()));
  return text;
}

// The current file, as the restore hashed it and as a JSON object; none when it is missing, changed since
// it was hashed, not JSON or not an object.
struct Current {
  std::string bytes;
  Json value;
};
Result<std::optional<Current>> read_current(const fs::path& path, const Hash& observed,
                                            common::ExactNumbers& numbers) {
  ZEPTU_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_small(path));
  if (!bytes || !observed || sha(*bytes) != *observed) return std::optional<Current>{};
  auto value = numbers.parse(*bytes);
  if (!value || !value->is_object()) return std::optional<Current>{};
  return std::optional<Current>(Current{std::move(*bytes), std::move(*value)});
}

// Whether an element of a library index's "entries" has an "id" that is exactly this text.
bool has_id(const Json& element, const std::string& id) {
  const Json* value = common::member(element, "id");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == id;
}

// The identifier of the profile that the connection created: the stem of the first new file directly in
// the library folder whose stem is a UUID.
std::optional<std::string> created_profile(const Manifest& manifest, const fs::path& library) {
  for (const BackupEntry& entry : manifest.files) {
    if (entry.existed || !common::same_components(entry.path.parent_path(), library)) continue;
    auto stem = common::path_text(entry.path.stem());
    if (stem && common::parse_uuid(*stem)) return stem;
  }
  return std::nullopt;
}

std::string api_origin() {
  std::string origin = zeptu::build::api_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// The file as it is now, when the connection wrote exactly `applied` (its text has the entry's result
// hash); none when it wrote something else or the file is gone: both leave nothing to merge. Numbers keep
// their own text, as the connection's writer kept them.
Result<std::optional<Current>> current_if_applied(const Json& applied, const BackupEntry& entry, const Hash& observed,
                                                  common::ExactNumbers& numbers) {
  ZEPTU_ASSIGN_OR_RETURN(const std::string applied_text, pretty(applied, numbers));
  if (!entry.after_hash || sha(applied_text) != *entry.after_hash) return std::optional<Current>{};
  return read_current(entry.path, observed, numbers);
}

// The active profile still points at the gateway of this service.
Result<std::optional<bool>> active_profile_is_gateway(const ClaudeLibrary& library, const fs::path& home) {
  if (!library.active_profile) return std::optional<bool>{};
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<Json> profile, library.active_profile(home));
  const Json value = profile.value_or(Json(nullptr));
  auto provider = common::string_member(value, "inferenceProvider");
  auto base_url = common::string_member(value, "inferenceGatewayBaseUrl");
  return std::optional<bool>(provider == "gateway" && base_url == api_origin());
}

Result<MergeOutcome> index_restore(const fs::path& backup_dir, const Manifest& manifest, const BackupEntry& entry,
                                   const Hash& observed) {
  const fs::path library_dir = manifest.home / kLibraryFolder;
  auto profile_id = created_profile(manifest, library_dir);
  if (!profile_id) return no_merge();

  // The index before the connection.
  ZEPTU_ASSIGN_OR_RETURN(std::optional<std::string> copy, read_small(backup_dir / entry.backup_name));
  if (copy ? (!entry.before_hash || sha(*copy) != *entry.before_hash) : entry.before_hash.has_value())
    return fail("backup_corrupt: Profile index hash mismatch");
  common::ExactNumbers numbers;
  auto before = numbers.parse(copy ? std::string_view(*copy) : std::string_view("{}"));
  if (!before) return fail(local::error("backup_corrupt", before.error()));

  // The index as the connection wrote it must be what the backup recorded.
  auto library = claude_library();
  if (!library->select_profile) return no_merge();
  Json applied = *before;
  ZEPTU_TRY(library->select_profile(applied, *profile_id));
  ZEPTU_ASSIGN_OR_RETURN(std::optional<Current> current, current_if_applied(applied, entry, observed, numbers));
  if (!current) return no_merge();
  Json& index = current->value;

  // The user may have selected another profile since, as long as it still goes through the gateway.
  const auto applied_id = member_value(index, "appliedId");
  const auto before_id = member_value(*before, "appliedId");
  if (applied_id != member_value(applied, "appliedId") && applied_id != before_id) {
    ZEPTU_ASSIGN_OR_RETURN(const std::optional<bool> gateway,
                           active_profile_is_gateway(*library, manifest.home));
    if (!gateway || !*gateway) return no_merge();
  }

  const Json* entries = common::member(index, "entries");
  if (entries == nullptr || !entries->is_array()) return no_merge();

  std::size_t with_id = 0;
  for (const Json& element : *entries) with_id += has_id(element, *profile_id) ? 1 : 0;
  if (applied_id == before_id && with_id == 0) return merged(std::move(current->bytes));

  const Json managed{{"id", *profile_id}, {"name", kManagedName}};
  bool managed_found = false;
  for (const Json& element : *entries) managed_found = managed_found || element == managed;
  if (with_id != 1 || !managed_found) return no_merge();

  Json list = Json::array();
  for (const Json& element : *entries) {
    if (element != managed) list.push_back(element);
  }

  // Managed entries of an earlier connection that this one replaced go back to their former places.
  if (const Json* old = common::member(*before, "entries"); old != nullptr && old->is_array()) {
    for (std::size_t i = 0; i < old->size(); ++i) {
      const Json& element = (*old)[i];
      if (common::string_member(element, "name") != kManagedName) continue;
      const Json id = member_value(element, "id").value_or(Json(nullptr));
      for (const Json& kept : list) {
        if (member_value(kept, "id").value_or(Json(nullptr)) == id) return no_merge();
      }
      if (list.size() < i) {
        list.push_back(element);
      } else {
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), element);
      }
    }
  }

  if (list.empty() && !before->contains("entries")) {
    index.erase("entries");
  } else {
    index["entries"] = std::move(list);
  }
  if (before_id) {
    index["appliedId"] = *before_id;
  } else {
    index.erase("appliedId");
  }

  if (index == *before && copy) return merged(std::move(*copy));
  ZEPTU_ASSIGN_OR_RETURN(std::string text, pretty(index, numbers));
  return merged(std::move(text));
}

Result<MergeOutcome> field_restore(const fs::path& backup_dir, const Manifest& manifest, const BackupEntry& entry,
                                   const Hash& observed) {
  if (manifest.kind != "connection" || manifest.status != backup_status::completed || manifest.agent_id != kAgent ||
      entry.database || !(entry.state.empty() || entry.state == entry_state::applied))
    return no_merge();
  if (common::same_components(entry.path, manifest.home / kLibraryFolder / kIndexFile))
    return index_restore(backup_dir, manifest, entry, observed);
  if (!common::same_components(entry.path, manifest.home / kConfigFile)) return no_merge();

  // The configuration before the connection.
  common::ExactNumbers numbers;
  Json before = Json::object();
  if (entry.existed) {
    ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> copy, read_small(backup_dir / entry.backup_name));
    if (!copy) return fail("backup_corrupt: Missing Claude Desktop configuration backup");
    if (!entry.before_hash || sha(*copy) != *entry.before_hash) return fail("backup_corrupt: Backup hash mismatch");
    auto parsed = numbers.parse(*copy);
    if (!parsed || !parsed->is_object()) return no_merge();
    before = std::move(*parsed);
  } else if (entry.before_hash) {
    return no_merge();
  }

  // The connection must have changed nothing but the deployment mode.
  const auto mode_before = member_value(before, "deploymentMode");
  Json applied = before;
  applied["deploymentMode"] = kAppliedMode;
  ZEPTU_ASSIGN_OR_RETURN(std::optional<Current> current, current_if_applied(applied, entry, observed, numbers));
  if (!current) return no_merge();
  Json& config = current->value;
  if (member_value(config, "deploymentMode") != Json(kAppliedMode)) return no_merge();

  if (!mode_before) {
    config.erase("deploymentMode");
  } else if (*mode_before == Json(kAppliedMode)) {
    return merged(std::move(current->bytes));
  } else {
    config["deploymentMode"] = *mode_before;
  }
  ZEPTU_ASSIGN_OR_RETURN(std::string text, pretty(config, numbers));
  return merged(std::move(text));
}

}  // namespace

void install_claude_library(ClaudeLibrary library) { library_table().install(std::move(library)); }

std::shared_ptr<const ClaudeLibrary> claude_library() { return library_table().get(); }

Result<MergeOutcome> claude_desktop_field_restore(const fs::path& backup_dir, const Manifest& manifest,
                                                  const BackupEntry& entry, const Hash& observed) {
  try {
    return field_restore(backup_dir, manifest, entry, observed);
  } catch (const std::exception& e) {
    return fail(internal(e));
  }
}

Result<MergeOutcome> claude_profile_index_restore(const fs::path& backup_dir, const Manifest& manifest,
                                                  const BackupEntry& entry, const Hash& observed) {
  try {
    return index_restore(backup_dir, manifest, entry, observed);
  } catch (const std::exception& e) {
    return fail(internal(e));
  }
}

}  // namespace storage
