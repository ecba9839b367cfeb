/*
 * Fills three tables of functions and moves each into its installer: the service table, the hooks
 * through which storage calls the harness and WorkBuddy mergers, and the profile callbacks of the
 * Claude library. Functions whose signature already fits a slot are assigned as they are. The
 * others are wrapped in lambdas that supply a further argument or turn a client's result into the
 * type storage expects. No client operation runs during the wiring itself.
 */
#include "local/wiring/wiring.hpp"

#include "local/history/history.hpp"
#include "local/config/claude_desktop.hpp"
#include "local/config/detect.hpp"
#include "local/config/discovery.hpp"
#include "local/config/launch.hpp"
#include "local/config/preview.hpp"
#include "local/dsh_config/detect.hpp"
#include "local/dsh_config/launch.hpp"
#include "local/dsh_config/locks.hpp"
#include "local/dsh_config/preview.hpp"
#include "local/dsh_config/restore.hpp"
#include "local/reasoning/reasoning.hpp"
#include "local/services.hpp"
#include "local/storage/apply.hpp"
#include "local/storage/claude_merge.hpp"
#include "local/storage/disconnect.hpp"
#include "local/storage/listing.hpp"
#include "local/storage/registry.hpp"
#include "local/storage/restore.hpp"
#include "local/workbuddy/restore/merge.hpp"
#include "local/workbuddy/workbuddy.hpp"

namespace local {

void wire_services() {
  Services s;
  // One line per slot; a slot left empty answers "internal_error: … is not available in this build".
  s.config = Family{config::detect, config::preview, config::launch, config::diagnose, config::download};
  s.history_preview = history::preview;
  s.harness.preview = dsh_config::preview;
  s.harness.detect = dsh_config::detect;
  s.harness.launch = dsh_config::launch;
  s.harness.diagnose = dsh_config::diagnose;
  s.harness.download = dsh_config::download;
  s.apply_plan = storage::apply_plan;
  s.cancel_plan = storage::cancel_plan_json;
  s.restore_backup = storage::restore_backup;
  s.list_backups = storage::list_backups;
  // The slot takes just the payload and the data directory; config::config_home is supplied here
  // as the third argument, so callers of the slot need not know about it.
  s.disconnect = [](const Json& payload, const fs::path& data_dir) {
    return storage::disconnect(payload, data_dir, config::config_home);
  };
  s.connection_backups = [](const std::string& agent_id, const fs::path& home, const fs::path& data_dir) {
    return storage::connection_backups(agent_id, home, data_dir);
  };
  s.path_command = [](const std::string& tool) { return config::path_command(tool); };
  s.require_cli = config::require_cli;
  s.installed_desktop = [](const std::string& agent_id) { return config::installed_desktop(agent_id); };
  s.capabilities = reasoning::capabilities;
  // The initialisers are positional. All five WorkBuddy functions share one signature, so the
  // compiler would accept them in a wrong order without complaint.
  s.workbuddy = Family{workbuddy::detect, workbuddy::preview, workbuddy::launch, workbuddy::diagnose, workbuddy::download};
  // Every slot has to be filled before this point: s is moved from here, and a later assignment to
  // it would not reach the installed table.
  install_services(std::move(s));

  // The client mergers and harness operations of the apply and the restore, one line per slot.
  storage::ChangeHooks hooks;
  hooks.claude_desktop = storage::claude_desktop_field_restore;
  // The harness lock object is moved under a shared pointer from which storage's own handle is
  // built, so it lives until the last owner of that pointer lets go. A failed attempt returns its
  // error before a handle exists.
  hooks.lock_files = [](const std::vector<fs::path>& paths) -> Result<storage::NativeLocks> {
    ZEPTU_ASSIGN_OR_RETURN(dsh_config::NativeLocks locks, dsh_config::lock_files(paths));
    return storage::NativeLocks(std::make_shared<dsh_config::NativeLocks>(std::move(locks)));
  };
  hooks.verify_home_patch = dsh_config::verify_home_patch;
  hooks.harness_profile = [](const std::optional<std::string>& backup, const std::string& current,
                             const std::optional<std::string>& after_hash, bool headless) -> Result<storage::MergeOutcome> {
    ZEPTU_ASSIGN_OR_RETURN(std::optional<std::string> merged,
                           dsh_config::restore_profile(backup, current, after_hash, headless));
    // The first member is true even when merged holds nothing, which keeps an outcome without
    // bytes apart from a failure; failures have already returned as errors above.
    return storage::MergeOutcome{true, std::move(merged)};
  };
  hooks.harness_credential = [](const std::optional<std::string>& backup, const std::string& current,
                                const std::optional<std::string>& after_hash) -> Result<storage::MergeOutcome> {
    ZEPTU_ASSIGN_OR_RETURN(std::optional<std::string> merged,
                           dsh_config::restore_credential(backup, current, after_hash));
    return storage::MergeOutcome{true, std::move(merged)};
  };
  // The backup folder goes along because the WorkBuddy merge reads the applied snapshot from it,
  // and stores one there when it had to be rebuilt. The merge takes a plain string view, so an
  // absent hash is replaced by an empty default.
  hooks.workbuddy_merge = [](const fs::path& backup_dir, const std::optional<std::string>& backup,
                             const std::string& current, const std::optional<std::string>& after_hash)
      -> Result<storage::MergeOutcome> {
    ZEPTU_ASSIGN_OR_RETURN(std::optional<std::string> merged,
                           workbuddy::restore::merge(backup_dir, backup, current, after_hash.value_or("")));
    return storage::MergeOutcome{true, std::move(merged)};
  };
  storage::install_change_hooks(std::move(hooks));
  // The Claude desktop library index merge reads and selects profiles the way the connection does.
  storage::ClaudeLibrary library;
  library.select_profile = config::select_claude_profile;
  library.active_profile = config::active_claude_profile;
  storage::install_claude_library(std::move(library));
}

}  // namespace local
