// The "local" verb: local operations on the road of the application's local command: the default home
// filled when the payload has none, the installed-client guard before connection_preview, then the
// dispatcher.
#include <filesystem>
#include <system_error>

#include "driver_io.hpp"
#include "local/command.hpp"
#include "local/wiring/wiring.hpp"
#include "platform/paths.hpp"

namespace driver {
namespace {

namespace fs = std::filesystem;
using common::Json;
using common::Result;

Result<Json> handle_local(const Json& request, const fs::path& data_dir, const platform::Paths& paths) {
  auto operation = common::string_member(request, "operation");
  if (!operation) return common::fail("invalid_input: operation is required");
  const Json* given = common::member(request, "payload");
  ZEPTU_ASSIGN_OR_RETURN(auto prepared,
                         local::prepare_command(*operation, given != nullptr ? *given : Json(nullptr), paths.home));
  return local::run_prepared(prepared, data_dir);
}

}  // namespace

int run_local(const Args& args) {
  auto options = parse_options(args, {"data-dir", "platform"});
  if (!options) return usage_error(options.error());
  auto dir = options->find("data-dir");
  if (dir == options->end() || dir->second.empty()) return usage_error("local needs --data-dir DIR");

  platform::Paths paths;
  if (auto file = options->find("platform"); file != options->end()) {
    auto loaded = platform::Paths::from_json_file(file->second);
    if (!loaded) return usage_error(loaded.error());
    paths = std::move(*loaded);
  } else {
    paths = platform::Paths::system();
  }
  std::error_code ec;
  fs::path data_dir = fs::absolute(dir->second, ec);
  if (ec) return usage_error("cannot use --data-dir " + dir->second);
  paths.data_dir = data_dir;
  platform::install_paths(paths);
  local::wire_services();

  return serve_lines([&](const Json& request) { return handle_local(request, data_dir, paths); });
}

}  // namespace driver
