#pragma once
// The restore mergers of the two kinds of harness file that a connection writes. A file changed since
// the apply is merged instead of being put back from its backup copy: the merger first proves that it
// can rebuild exactly what the apply wrote (its hash is the after hash of the backup), then takes back
// only what this application added and keeps every later change that does not touch it. Answers: the
// merged text; none, when the merge means the same as the backup copy (the restore puts the copy back);
// or an error, "restore_conflict: …" when the file cannot be merged safely. Both read and write nothing.
#include <optional>
#include <string>

#include "common/result.hpp"

namespace dsh_config {

inline constexpr const char* kProfileConflict = "restore_conflict: Harness profile changed after connection";
inline constexpr const char* kCredentialConflict = "restore_conflict: Harness credentials changed after connection";

// A profile patch ("profiles/<name>/cordis.patch.yml"); `headless` for the headless profile's patch.
common::Result<std::optional<std::string>> restore_profile(const std::optional<std::string>& backup,
                                                           const std::string& current,
                                                           const std::optional<std::string>& after_hash, bool headless);

// The credential file ".credentials.yaml".
common::Result<std::optional<std::string>> restore_credential(const std::optional<std::string>& backup,
                                                              const std::string& current,
                                                              const std::optional<std::string>& after_hash);

}  // namespace dsh_config
