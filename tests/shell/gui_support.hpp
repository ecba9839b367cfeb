#pragma once
// Helpers of the GUI suites: the application as a child process with a private home, its probe file, and
// the X server's view of its window.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "support/temp_dir.hpp"

namespace gui {

using namespace std::chrono_literals;

// A private home, data folder, probe file and platform file for one run of the application.
class Sandbox {
 public:
  Sandbox();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path data_dir() const;
  std::filesystem::path probe() const { return dir_.path() / "probe.jsonl"; }
  std::filesystem::path opened_log() const { return dir_.path() / "opened.txt"; }
  // The environment of the application.
  std::map<std::string, std::string> env() const;
  // The probe's events so far.
  std::vector<common::Json> events() const;
  // Waits (bounded) until an event satisfies `match`; answers it.
  std::optional<common::Json> wait_for(const std::function<bool(const common::Json&)>& match,
                                       std::chrono::milliseconds limit = 20s) const;
  std::optional<common::Json> wait_for(const std::string& event, std::chrono::milliseconds limit = 20s) const;
  std::size_t count(const std::string& event) const;

  std::map<std::string, std::string> extra;

 private:
  testing_support::TempDir dir_;
};

// The application running in the background (its process group is ended with the object).
class Running {
 public:
  Running(const std::filesystem::path& binary, const Sandbox& sandbox, std::vector<std::string> args = {});
  ~Running();
  bool alive() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// The application run to its end with a deadline (standard error captured).
common::ProcessOutcome run_to_end(const std::filesystem::path& binary, const Sandbox& sandbox,
                                  std::chrono::milliseconds deadline = 30s);

struct XWindow {
  unsigned long id = 0;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

// Every named top-level window of the X server of DISPLAY.
std::vector<XWindow> top_level_windows();
// The top-level window titled `title` on the X server of DISPLAY.
std::optional<XWindow> find_window(const std::string& title);
// Asks the window to close, as a window manager does (WM_DELETE_WINDOW).
bool request_close(unsigned long id);
// Waits until the window's viewable state is `viewable`.
std::optional<XWindow> wait_window(const std::string& title, bool viewable, std::chrono::milliseconds limit = 20s);

// The path of a built binary below the build tree.
std::filesystem::path built(const std::string& relative);

}  // namespace gui
