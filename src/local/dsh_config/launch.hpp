#pragma once
// Launch and diagnosis of the DeepSeek Harness. A launch opens the desktop application when it is
// installed, else starts the command-line client "dsh web" on the harness home and leaves one thread
// waiting for that child. A diagnosis reports three checks over the detection record. Nothing here
// writes a file.
#include "common/json.hpp"
#include "common/result.hpp"

namespace dsh_config {

using common::Result;

// {"agentId","installPath","launched"}. Errors: "launch_failed: …", "agent_not_found: Install DeepSeek
// Harness first", and the home's error when the command-line client is to be started.
Result<common::Json> launch(const common::Json& payload);

// {"agentId","checks","detection","home","ok"}: the checks agent, config and zeptu; ok when the harness
// is available and connected.
Result<common::Json> diagnose(const common::Json& payload);

}  // namespace dsh_config
