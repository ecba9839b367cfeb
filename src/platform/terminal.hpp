#pragma once
// Opening a terminal window for a command-line client: the configured terminal command of the platform
// paths, run as a child process with a deadline and waited for (it opens the window and returns).
#include <chrono>

#include "common/result.hpp"
#include "platform/paths.hpp"

namespace platform {

inline constexpr std::chrono::milliseconds kTerminalDeadline{15'000};

// Runs the terminal command of `paths`. The error branch means it could not be started (no command is
// configured, or the program cannot run: the system's text); the value is whether it then ended
// successfully (a failure status, a signal or the deadline give false).
common::Result<bool> open_terminal(const Paths& paths, std::chrono::milliseconds deadline = kTerminalDeadline);

}  // namespace platform
