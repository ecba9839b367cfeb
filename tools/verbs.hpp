#pragma once
// The verbs of the test harness. Each verb is one function that takes the arguments after its name and
// answers the process exit status; add a declaration here and a row to the table in zeptu_driver.cpp.
#include <string>
#include <vector>

namespace driver {

using Args = std::vector<std::string>;

// local --data-dir DIR [--platform FILE]
int run_local(const Args& args);

// gateway --data-dir DIR --origin URL --ca FILE [--keychain memory|secret-service]
int run_gateway(const Args& args);
// session-restore with the options of gateway; every input line asks for one restore
int run_session_restore(const Args& args);

}  // namespace driver
