#include "support/fake_clients.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>

namespace testing_support {

namespace fs = std::filesystem;

namespace {
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Works character by character in one pass, so an ampersand it has added is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c".
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}
}  // namespace

fs::path write_tool(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path path = dir / name;
  write_bytes(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

fs::path write_recording_tool(const fs::path& dir, const std::string& name, const fs::path& log,
                              const std::string& after) {
  // The shell's printf repeats its format for each argument, so "a b" and "c" give two lines. The
  // log path stands in single quotes and must not contain one.
  return write_tool(dir, name, "printf '%s\\n' \"$@\" >> '" + log.string() + "'" + (after.empty() ? "" : "\n" + after));
}

fs::path write_codex(const fs::path& dir, const std::string& body) {
  auto impl = write_tool(dir, "codex-stand-in", body);
  // exec replaces the launcher's shell with the body, and "$@" hands the arguments on unsplit.
  auto launcher = write_tool(dir, "codex", "exec '" + impl.string() + "' \"$@\"");
  // A rewritten launcher keeps its size and inode, and two writes may share a clock tick: a modification
  // time of its own marks it as another tool, as an update of a real client would.
  static std::time_t last = 0;
  // Strictly increasing even within one second: with the clock and the last value both at 1000,
  // this call uses 1001. UTIME_OMIT leaves the access time alone.
  last = std::max(last + 1, std::time(nullptr));
  const struct timespec times[2] = {{0, UTIME_OMIT}, {last, 0}};
  ::utimensat(AT_FDCWD, launcher.c_str(), times, 0);
  return launcher;
}

std::string plist_xml(const std::map<std::string, std::string>& strings) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [k, v] : strings) xml += "\t<key>" + escape(k) + "</key>\n\t<string>" + escape(v) + "</string>\n";
  return xml + "</dict>\n</plist>\n";
}

fs::path write_bundle(const fs::path& dir, const std::string& name, const std::map<std::string, std::string>& strings,
                      bool make_executable) {
  fs::path bundle = dir / name;
  write_bytes(bundle / "Contents" / "Info.plist", plist_xml(strings));
  // Without a CFBundleExecutable entry there is no name to write a program under, so the bundle
  // gets its property list alone.
  if (auto it = strings.find("CFBundleExecutable"); it != strings.end() && make_executable) {
    write_tool(bundle / "Contents" / "MacOS", it->second, "exit 0");
  }
  return bundle;
}

// The member is initialised before the body runs, so the copy holds the paths from before the
// install.
ScopedPaths::ScopedPaths(platform::Paths paths) : previous_(*platform::paths()) { platform::install_paths(std::move(paths)); }

ScopedPaths::~ScopedPaths() { platform::install_paths(std::move(previous_)); }

platform::Paths fixture_paths(std::vector<fs::path> cli_dirs, std::vector<fs::path> application_dirs) {
  platform::Paths p = platform::Paths::for_home(std::nullopt, std::nullopt);
  p.cli_dirs = std::move(cli_dirs);
  p.application_dirs = std::move(application_dirs);
  p.bundle_reader.clear();
  return p;
}

}  // namespace testing_support
