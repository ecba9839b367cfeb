/*
 * Gives out the data directory held in the paths, turning an empty or relative one into an error
 * for callers.
 */
#include "platform/appdata.hpp"

namespace platform {

common::Result<std::filesystem::path> app_data_dir(const Paths& value) {
  if (value.data_dir.empty() || !value.data_dir.is_absolute()) {
    return common::fail("unknown path: the application data directory cannot be resolved");
  }
  return value.data_dir;
}

common::Result<std::filesystem::path> app_data_dir() { return app_data_dir(*paths()); }

}  // namespace platform
