#pragma once
// The install command: checks that the running application sits in a replaceable bundle, waits until no
// local command runs, re-checks the offer against the pending update, verifies the archive again,
// replaces the bundle and asks the shell to restart.
//
// The bundle is the folder three levels above the executable ("<name>.app/Contents/MacOS/<program>").
// The archive (a ".app.tar.gz" holding one "<name>.app" folder) is extracted into a fresh folder beside
// the bundle, then swapped in with renames; the previous bundle is kept until the swap has succeeded and
// put back when it fails, so a half-installed bundle never takes the place of a working one.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_update/config.hpp"
#include "app_update/errors.hpp"
#include "app_update/updates.hpp"
#include "common/result.hpp"

namespace app_update {

// Renames `from` to `to`; answers 0 or the system error number.
using RenameFunction = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

struct InstallOptions {
  // The path of the running executable; by default the operating system's answer.
  std::function<common::Result<std::filesystem::path>()> executable_path;
  // Restarts the application; called with the update locks still held. Supplied by the shell.
  std::function<void()> restart;
  // The rename of the bundle swap; ::rename by default (tests replace it to make a step fail).
  RenameFunction rename;
};

// The path of the running executable as the operating system reports it.
common::Result<std::filesystem::path> running_executable();

// Nothing when the executable lies in a bundle that can be replaced in place, else "updateMoveApp" or
// "updateInstallError".
std::optional<std::string> validate_install_location(const std::filesystem::path& executable);

// The bundle folder of an executable that passed validate_install_location.
std::filesystem::path bundle_of(const std::filesystem::path& executable);

// Extracts the archive beside `bundle` and swaps it in. Refuses entries with absolute paths, ".."
// components, links that leave their bundle, and device, pipe or socket entries.
std::expected<void, Failure> install_archive(const std::filesystem::path& bundle, std::string_view archive,
                                             const RenameFunction& rename = {});

// The install command for the pending `version`. On success the restart has been called (the shell's
// restart does not come back); an update message key in the error branch. Blocks: waits for the update
// gate and does the file work, so the shell runs it on its pool for blocking work.
common::Result<void> install(Updates& updates, const UpdateConfig& config, std::string_view version,
                             const InstallOptions& options);

}  // namespace app_update
