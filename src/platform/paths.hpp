#pragma once
// Where things are on this machine: the user's home, the application data directory, the system tools the
// core starts, and the folders searched for desktop applications and command-line tools. One plain value,
// built once from the real machine (`Paths::system`) or from a JSON override file for fixture trees, and
// handed to the code that needs it. Code that cannot take it as an argument reads the process-wide copy
// (`platform::paths()`), which the start-up code installs once.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace platform {

namespace fs = std::filesystem;

struct Paths {
  // The user's home directory; none when it cannot be found.
  std::optional<fs::path> home;
  // The application data directory; its last component is the application identifier. Empty when
  // neither the data folder nor the home is known.
  fs::path data_dir;

  // System tools. An empty path means the tool is not available on this machine.
  fs::path lsof = "/usr/bin/lsof";
  fs::path pgrep = "/usr/bin/pgrep";
  fs::path kill = "/bin/kill";
  // The process table that the running-process guard walks (each process's open descriptors) in place of
  // asking lsof; empty when it asks lsof. "/proc" wherever the system has one.
  fs::path proc;
  // Opens a web address or an application with the system's default handler.
  fs::path launcher;
  // Opens a new terminal window and returns (program first, then its arguments); empty when this
  // machine has none. By default the desktop's terminal emulator started in a session of its own.
  std::vector<std::string> terminal;
  // Reads one property of an application bundle's "Contents/Info.plist" (arguments: "-extract", key,
  // "raw", "-o", "-", file). No such tool exists here by default.
  fs::path bundle_reader;

  // Folders searched for desktop applications, in order: the system's "Applications", then the user's.
  std::vector<fs::path> application_dirs;
  // Folders searched for command-line tools, in order: every entry of the search path (empty and
  // relative entries included, so that callers can skip them), the per-user tool folders below the
  // home, then the fixed system folders.
  std::vector<fs::path> cli_dirs;

  // The values of this machine: home from HOME (when absolute) or the password database, the data
  // directory below XDG_DATA_HOME (when absolute) or "~/.local/share", the search path from PATH.
  static Paths system();
  // Paths for a given home and search path (PATH's value, none when unset), with every folder that
  // depends on them derived from them and the tools at their usual places. `data_dir` is derived too.
  static Paths for_home(std::optional<fs::path> home, std::optional<std::string> search_path);
  // The machine's values with the keys of a JSON object replacing them. Keys (all optional):
  //   "home" (text or null), "searchPath" (text or null: PATH's value), "dataDir", "lsof", "pgrep",
  //   "kill", "launcher", "bundleReader", "proc" (texts, "" for none; an "lsof" given without "proc"
  //   empties "proc", so that the named lsof is the one asked), "applicationDirs", "cliDirs" (arrays of
  //   texts, replacing the derived lists), "terminal" (array of texts: program and arguments, [] for none). Derived folders follow "home" and "searchPath" unless given.
  static common::Result<Paths> from_json(const common::Json& object);
  static common::Result<Paths> from_json_file(const fs::path& file);

  // The data directory of the older application identifier: a sibling of `data_dir`.
  fs::path older_data_dir() const;
};

// The search-path value split at ":" (every entry kept, empty ones too); no entries for none.
std::vector<fs::path> split_search_path(const std::optional<std::string>& value);
// The per-user tool folders below a home, in search order.
std::vector<fs::path> user_cli_dirs(const fs::path& home);
// The fixed system tool folders, in search order.
std::vector<fs::path> system_cli_dirs();
// The user's home directory of this process: HOME when it is an absolute path, else the password
// database's entry for the real user id; none when neither gives one.
std::optional<fs::path> user_home();

// The process-wide paths: the installed value, or `Paths::system()` until one is installed.
// Thread-safe; the answer stays valid after a later install.
std::shared_ptr<const Paths> paths();
void install_paths(Paths value);

}  // namespace platform
