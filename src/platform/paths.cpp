/*
 * Derives the machine's folders from two inputs, a home and a search path, and keeps one
 * process-wide result. `for_home` does the derivation: `system` feeds it from the environment and
 * the password database, while `from_json` first overrides the inputs and then replaces single
 * fields of the outcome. The shared copy is swapped as a whole under a mutex, so a reader keeps an
 * unchanging snapshot.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/path.hpp"
#include "zeptu/build_settings.hpp"

namespace platform {
namespace {

// A variable set to "" comes back as an empty string, not as none, so callers test for emptiness
// themselves.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// XDG_DATA_HOME wins over `home`, also when `from_json` supplied that home. A relative value such
// as "data" counts as unset.
fs::path data_dir_below(const std::optional<fs::path>& home) {
  auto xdg = env("XDG_DATA_HOME");
  fs::path base;
  if (xdg && !xdg->empty() && xdg->front() == '/') base = *xdg;
  else if (home) base = *home / ".local" / "share";
  else return {};
  return base / zeptu::build::app_identifier;
}

common::Result<fs::path> path_value(const common::Json& value, std::string_view key) {
  if (!value.is_string()) return common::fail(fmt::format("invalid_input: {} must be a text", key));
  auto p = common::text_path(value.get_ref<const std::string&>());
  if (!p) return common::fail(fmt::format("invalid_input: {} holds a NUL byte", key));
  return *p;
}

// The first bad item rejects the whole list; the error names the list's key, not the item's
// position.
common::Result<std::vector<fs::path>> path_list(const common::Json& value, std::string_view key) {
  if (!value.is_array()) return common::fail(fmt::format("invalid_input: {} must be a list of texts", key));
  std::vector<fs::path> out;
  for (const auto& item : value) {
    ZEPTU_ASSIGN_OR_RETURN(fs::path p, path_value(item, key));
    out.push_back(std::move(p));
  }
  return out;
}

// The mutex guards only the pointer. The value behind it is const, so readers use it without the
// lock.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Paths> value;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

}  // namespace

// A value with n colons gives n + 1 entries: "/a::/b" gives "/a", "" and "/b", and "" gives one
// empty entry.
std::vector<fs::path> split_search_path(const std::optional<std::string>& value) {
  std::vector<fs::path> out;
  if (!value) return out;
  std::string_view rest = *value;
  for (;;) {
    auto colon = rest.find(':');
    out.emplace_back(std::string(rest.substr(0, colon)));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<fs::path> user_cli_dirs(const fs::path& home) {
  return {home / ".local/bin", home / ".volta/bin", home / ".npm-global/bin", home / "Library/pnpm",
          home / ".bun/bin"};
}

std::vector<fs::path> system_cli_dirs() { return {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}; }

std::optional<fs::path> user_home() {
  if (auto home = env("HOME"); home && !home->empty() && home->front() == '/') return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` returns -1 when it has no limit to report; cast to an unsigned size that would be
  // enormous, hence the fixed fallback.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with `found` null means that the user has no entry. `pw_dir` points into
  // `buffer`, so the path is copied out before the buffer goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

Paths Paths::for_home(std::optional<fs::path> home, std::optional<std::string> search_path) {
  Paths p;
  p.home = std::move(home);
  p.data_dir = data_dir_below(p.home);
  p.launcher = "/usr/bin/xdg-open";
  // On a directory X_OK asks for search permission; if the check fails, `proc` stays empty.
  if (::access("/proc/self/fd", X_OK) == 0) p.proc = "/proc";
  // The desktop's chosen terminal emulator, in a session of its own so that it outlives the opener and
  // the opener returns at once; none when the machine has no terminal emulator.
  if (::access("/usr/bin/x-terminal-emulator", X_OK) == 0) {
    p.terminal = {"/usr/bin/setsid", "-f", "/usr/bin/x-terminal-emulator"};
  }
  p.application_dirs.push_back("/Applications");
  if (p.home) p.application_dirs.push_back(*p.home / "Applications");
  // Order is search priority, and duplicates stay: with "/usr/bin" in PATH that folder appears
  // again among the system folders.
  p.cli_dirs = split_search_path(search_path);
  if (p.home) {
    for (auto& d : user_cli_dirs(*p.home)) p.cli_dirs.push_back(std::move(d));
  }
  for (auto& d : system_cli_dirs()) p.cli_dirs.push_back(std::move(d));
  return p;
}

Paths Paths::system() { return for_home(user_home(), env("PATH")); }

common::Result<Paths> Paths::from_json(const common::Json& object) {
  if (!object.is_object()) return common::fail("invalid_input: platform paths must be a JSON object");
  auto home = user_home();
  if (auto it = object.find("home"); it != object.end()) {
    if (it->is_null()) {
      home.reset();
    } else {
      ZEPTU_ASSIGN_OR_RETURN(home, path_value(*it, "home"));
    }
  }
  auto search = env("PATH");
  if (auto it = object.find("searchPath"); it != object.end()) {
    if (it->is_null()) search.reset();
    else if (it->is_string()) search = it->get<std::string>();
    else return common::fail("invalid_input: searchPath must be a text");
  }
  // Home and search path must be settled by now, because the derived folders are computed here.
  // The keys handled below replace results and derive nothing anew.
  Paths p = for_home(home, search);
  struct Field {
    const char* key;
    fs::path Paths::*member;
  };
  // Each entry pairs a key with a pointer to the member it sets, so one loop serves all the
  // single-path fields.
  for (const Field& f : {Field{"dataDir", &Paths::data_dir}, Field{"lsof", &Paths::lsof},
                         Field{"pgrep", &Paths::pgrep}, Field{"kill", &Paths::kill},
                         Field{"launcher", &Paths::launcher}, Field{"bundleReader", &Paths::bundle_reader},
                         Field{"proc", &Paths::proc}}) {
    if (auto it = object.find(f.key); it != object.end()) {
      ZEPTU_ASSIGN_OR_RETURN(p.*f.member, path_value(*it, f.key));
    }
  }
  // The keys' presence decides, not their values. This runs after the loop, which would otherwise
  // leave the derived "/proc" in place beside a named lsof.
  if (object.contains("lsof") && !object.contains("proc")) p.proc.clear();
  if (auto it = object.find("applicationDirs"); it != object.end()) {
    ZEPTU_ASSIGN_OR_RETURN(p.application_dirs, path_list(*it, "applicationDirs"));
  }
  if (auto it = object.find("terminal"); it != object.end()) {
    // Parsed as paths to share the list checks, then turned back into strings, since the entries
    // after the first are arguments.
    ZEPTU_ASSIGN_OR_RETURN(const std::vector<fs::path> v, path_list(*it, "terminal"));
    p.terminal.clear();
    for (const auto& part : v) p.terminal.push_back(part.string());
  }
  if (auto it = object.find("cliDirs"); it != object.end()) {
    // Replaces the whole list, so the folders derived from "searchPath" and the home drop out too.
    ZEPTU_ASSIGN_OR_RETURN(p.cli_dirs, path_list(*it, "cliDirs"));
  }
  return p;
}

common::Result<Paths> Paths::from_json_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return common::fail(fmt::format("read_failed: cannot open {}", file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  auto json = common::parse_json(text.str());
  if (!json) return common::fail(fmt::format("invalid_input: {}", json.error()));
  return from_json(*json);
}

// "/d/id" gives a folder in "/d". For "/d/id/" a single `parent_path` would only strip the slash
// and put the older folder inside `data_dir`. An empty `data_dir` gives the bare identifier, a
// relative path.
fs::path Paths::older_data_dir() const {
  fs::path dir = data_dir;
  if (!dir.has_filename()) dir = dir.parent_path();  // "…/id/" names the same folder as "…/id"
  return dir.parent_path() / zeptu::build::older_app_identifier;
}

std::shared_ptr<const Paths> paths() {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  // Built under the lock, so that threads racing on the first call share one value. The
  // environment is read at that moment; later changes to it don't show here.
  if (!slot.value) slot.value = std::make_shared<const Paths>(Paths::system());
  return slot.value;
}

void install_paths(Paths value) {
  // Allocated before the lock is taken, which keeps the locked part to a pointer swap. Holders of
  // the previous value keep it alive until they let go.
  auto next = std::make_shared<const Paths>(std::move(value));
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  slot.value = std::move(next);
}

}  // namespace platform
