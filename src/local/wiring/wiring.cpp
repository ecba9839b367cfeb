#include "local/wiring/wiring.hpp"

#include "local/services.hpp"
#include "local/storage/listing.hpp"
#include "local/storage/registry.hpp"

namespace local {

void wire_services() {
  Services s;
  // One line per slot; a slot left empty answers "internal_error: … is not available in this build".
  s.cancel_plan = storage::cancel_plan_json;
  s.list_backups = storage::list_backups;
  s.connection_backups = [](const std::string& agent_id, const fs::path& home, const fs::path& data_dir) {
    return storage::connection_backups(agent_id, home, data_dir);
  };
  install_services(std::move(s));
}

}  // namespace local
