#pragma once
// The road of one local command from the page to the dispatcher, shared by the application's command and
// the test harness: the payload gets its client's default home when it has none, then the installed-client
// guard runs before "connection_preview", then the dispatcher. The application holds a read share of the
// update gate between the two steps; the harness has no updates to order against.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace local {

namespace fs = std::filesystem;

// A local operation with its payload ready for the dispatcher.
struct PreparedCommand {
  std::string operation;
  common::Json payload;
};

// Fills in the payload's home (local::fill_default_home): a null payload becomes an object holding only the
// home. Errors: "home_unavailable" when a home must be filled and the user's home is unknown;
// "invalid_input: payload must be an object" for a payload that is neither an object nor null.
common::Result<PreparedCommand> prepare_command(std::string_view operation, common::Json payload,
                                                const std::optional<fs::path>& user_home);

// The guard before "connection_preview" (its error text is the answer and nothing is dispatched), then
// local::dispatch with the application data directory. Blocks: file, database and process work.
common::Result<common::Json> run_prepared(const PreparedCommand& command, const fs::path& data_dir);

}  // namespace local
