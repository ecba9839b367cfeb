#pragma once
// The harness connection preview: the new text of every profile patch that must carry the zeptu route
// and of the credential file, registered as a plan of kind "connection". It also owns the check of the
// home-level patch, which this application never edits but which must not override item "llm-pi-ai" nor
// disable the native credential store. Nothing here writes a file; the harness is kept out by its lock
// files during the apply, so no running-process guard runs here.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local/dsh_config/profile.hpp"
#include "local/storage/plan.hpp"

namespace dsh_config {

inline constexpr const char* kAgentId = "deepseek-harness";
inline constexpr const char* kPatchName = "cordis.patch.yml";
inline constexpr const char* kHiddenContents = "(configuration contents hidden)";
inline constexpr const char* kNewFile = "(new file)";

// Answers connection_preview for the harness: the registered plan's PlanPreview.
Result<common::Json> preview(const common::Json& payload);

// Appends the whole-file edit of `path`, or, when the old bytes equal the new text, the path and the old
// bytes' hash to the related files.
void add_edit(std::vector<storage::FileEdit>& edits, std::vector<storage::RelatedFile>& related, const fs::path& path,
              const std::optional<std::string>& old_bytes, std::string new_text);

// The per-profile patches of a home in the order web, desktop, headless, acp; web and desktop always,
// headless and acp only when their file exists.
Result<std::vector<ProfileFile>> profile_files(const fs::path& home);

// Nothing, or the reason that the home-level patch stops a connection.
Result<void> check_home_patch(const std::optional<std::string>& bytes);
// Reads "cordis.patch.yml" in the home (a missing file is fine) and checks it.
Result<void> verify_home_patch(const fs::path& home);

}  // namespace dsh_config
