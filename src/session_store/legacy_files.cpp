// Removal of the session files that earlier versions kept in the application data directory.
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "session_store/keychain_store.hpp"

namespace session_store {
namespace {

// "account-session.json", or that name followed by ".", one or more ASCII digits and ".tmp".
bool legacy_name(std::string_view name) {
  if (!name.starts_with(kLegacySessionFileName)) return false;
  name.remove_prefix(kLegacySessionFileName.size());
  if (name.empty()) return true;
  // The shortest numbered name ends in ".1.tmp".
  if (name.size() < 6 || !name.starts_with('.') || !name.ends_with(".tmp")) return false;
  name = name.substr(1, name.size() - 5);
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

common::Result<void> clear_legacy_session_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return common::fail(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  }
  std::optional<std::string> first_error;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (common::is_valid_utf8(name) && legacy_name(name)) {
      const std::filesystem::path target = dir / name;
      if (::unlink(target.c_str()) != 0 && errno != ENOENT && !first_error)
        first_error = fmt::format("cannot remove {}: {}", target.string(), std::strerror(errno));
    }
  }
  if (ec) return common::fail(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  if (first_error) return common::fail(*first_error);
  return {};
}

}  // namespace session_store
