/*
 * Turns an operation name and a raw payload into a command with an object payload, then runs it
 * through the dispatcher.
 */
#include "local/command.hpp"

#include <utility>

#include "local/dispatch.hpp"
#include "local/homes.hpp"

namespace local {

common::Result<PreparedCommand> prepare_command(std::string_view operation, common::Json payload,
                                                const std::optional<fs::path>& user_home) {
  // Must come before the object check, which would otherwise refuse a null payload.
  if (payload.is_null()) payload = common::Json::object();
  if (!payload.is_object()) return common::fail("invalid_input: payload must be an object");
  // Edits the payload in place, so the move into the command has to follow.
  ZEPTU_TRY(fill_default_home(payload, user_home));
  return PreparedCommand{std::string(operation), std::move(payload)};
}

common::Result<common::Json> run_prepared(const PreparedCommand& command, const fs::path& data_dir) {
  if (command.operation == "connection_preview") {
    ZEPTU_TRY(require_installed(command.payload));
  }
  return dispatch(command.operation, command.payload, data_dir);
}

}  // namespace local
