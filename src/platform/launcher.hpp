#pragma once
// The system's default-handler launcher: opens a web address (or a file or application) with the desktop's
// default handler, as a child process with a deadline. On this platform that is the desktop's URL opener
// (`Paths::launcher`), given the address as its only argument and waited for.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace platform {

inline constexpr std::chrono::milliseconds kLauncherDeadline{15'000};

// Runs `launcher` with `target` as its only argument and waits for it to exit. The error is a one-line
// text: the launcher could not be started, ended unsuccessfully (with what it wrote on standard error), or
// did not end within the deadline.
common::Result<void> open_with_launcher(const std::filesystem::path& launcher, std::string_view target,
                                        std::chrono::milliseconds deadline = kLauncherDeadline);

// The same with the launcher of the process-wide paths.
common::Result<void> open_url(std::string_view url);

}  // namespace platform
