#pragma once
// Fake clients for the discovery and probe suites: executable shell scripts, application bundles with an
// XML property list, and the platform paths pointed at them for the length of a test.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/paths.hpp"

namespace testing_support {

// Writes "<dir>/<name>" as "#!/bin/sh" followed by the body, mode 0755, and answers its path.
std::filesystem::path write_tool(const std::filesystem::path& dir, const std::string& name, const std::string& body);

// A fake tool "<dir>/<name>" that appends each of its arguments as one line to `log`, then runs `after`
// (nothing more when it is empty): the stand-in of the launcher and the terminal command.
std::filesystem::path write_recording_tool(const std::filesystem::path& dir, const std::string& name,
                                           const std::filesystem::path& log, const std::string& after = "");

// A fake "codex" tool in `dir`: a launcher of that name that at once hands over to the body, written as
// "codex-stand-in". The running-process guard looks for processes named "codex", so a test's stand-in
// must not keep that name while other suites run beside it. Each call gives the launcher a modification
// time of its own, so a kept model listing of the earlier tool is not taken for the new one.
std::filesystem::path write_codex(const std::filesystem::path& dir, const std::string& body);

// An XML property list whose top-level dictionary maps each key to a string.
std::string plist_xml(const std::map<std::string, std::string>& strings);

// "<dir>/<name>" with "Contents/Info.plist" holding the strings and, when CFBundleExecutable is among them
// and `make_executable` is true, an executable "Contents/MacOS/<that name>".
std::filesystem::path write_bundle(const std::filesystem::path& dir, const std::string& name,
                                   const std::map<std::string, std::string>& strings, bool make_executable = true);

// Installs platform paths for the life of the object and puts the previous ones back afterwards.
class ScopedPaths {
 public:
  explicit ScopedPaths(platform::Paths paths);
  ~ScopedPaths();
  ScopedPaths(const ScopedPaths&) = delete;
  ScopedPaths& operator=(const ScopedPaths&) = delete;

 private:
  platform::Paths previous_;
};

// Paths for fixture trees: no home, the given tool and application folders, no bundle tool.
platform::Paths fixture_paths(std::vector<std::filesystem::path> cli_dirs,
                              std::vector<std::filesystem::path> application_dirs = {});

}  // namespace testing_support
