#include "local/wiring/wiring.hpp"

#include "local/history/history.hpp"
#include "local/config/discovery.hpp"
#include "local/reasoning/reasoning.hpp"
#include "local/services.hpp"
#include "local/storage/apply.hpp"
#include "local/storage/claude_merge.hpp"
#include "local/storage/disconnect.hpp"
#include "local/storage/listing.hpp"
#include "local/storage/registry.hpp"
#include "local/storage/restore.hpp"

namespace local {

void wire_services() {
  Services s;
  // One line per slot; a slot left empty answers "internal_error: … is not available in this build".
  s.history_preview = history::preview;
  s.apply_plan = storage::apply_plan;
  s.cancel_plan = storage::cancel_plan_json;
  s.restore_backup = storage::restore_backup;
  s.list_backups = storage::list_backups;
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
  install_services(std::move(s));

  // The client mergers and harness operations of the apply and the restore, one line per slot.
  storage::ChangeHooks hooks;
  hooks.claude_desktop = storage::claude_desktop_field_restore;
  storage::install_change_hooks(std::move(hooks));
  // The Claude desktop library index merge also needs the library's profile selection and active-profile
  // read (storage::install_claude_library); until they are installed, a changed index is a conflict.
}

}  // namespace local
