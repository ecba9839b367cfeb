#pragma once
// The application data directory: the folder named by the application identifier in the user's data
// folder, as the process-wide paths give it. It is resolved, never created here.
#include <filesystem>

#include "common/result.hpp"
#include "platform/paths.hpp"

namespace platform {

// The data directory of `paths`, or an error when neither the data folder nor the home is known.
common::Result<std::filesystem::path> app_data_dir(const Paths& paths);
// The same for the process-wide paths.
common::Result<std::filesystem::path> app_data_dir();

}  // namespace platform
