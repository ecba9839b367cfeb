#pragma once
// Installs the dispatcher's table of services (local/services.hpp) with the client families, the
// reasoning capabilities, the history plan, the installed-client lookups and the plan and backup
// operations of this build. Called once at start, by the application and by the test harness, after the
// process-wide platform paths are installed.
namespace local {

void wire_services();

}  // namespace local
