/*
 * Runs the application under test in a throwaway home and watches it from two sides: the JSON
 * lines of its probe file and the windows the X server reports. A Sandbox comes first, because
 * Running and run_to_end copy the child's environment from it at launch; entries put into extra
 * later do not reach that child. Waits poll every 50 ms, and an expired limit gives an empty
 * optional, not an error. Each X query opens its own display connection, so no X state outlives a
 * call.
 */
#include "gui_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace gui {

namespace {
// A peer that closes its end must not end the test process: the HTTPS stub writes with plain SSL_write.
const bool kIgnoreSigpipe = (::signal(SIGPIPE, SIG_IGN), true);
}  // namespace

Sandbox::Sandbox() : dir_("zeptu-gui") {
  std::filesystem::create_directories(home());
  // The script appends its first argument as one line to the opened log, so the log does not exist
  // until something has been opened.
  const auto opener = dir_.write("opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_log().string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  common::Json platform = {{"home", home().string()},
                           {"dataDir", data_dir().string()},
                           {"launcher", opener.string()}};
  dir_.write("platform.json", platform.dump());
}

std::filesystem::path Sandbox::data_dir() const { return home() / ".local/share/com.zeptu.test"; }

std::map<std::string, std::string> Sandbox::env() const {
  std::map<std::string, std::string> env = {
      {"HOME", home().string()},
      {"XDG_DATA_HOME", (home() / ".local/share").string()},
      {"XDG_CONFIG_HOME", (home() / ".config").string()},
      {"XDG_CACHE_HOME", (home() / ".cache").string()},
      {"ZEPTU_TEST_PROBE", probe().string()},
      {"ZEPTU_TEST_PLATFORM", (root() / "platform.json").string()},
      {"ZEPTU_TEST_MEMORY_KEYCHAIN", "1"},
  };
  // Applied last, so a test's entry replaces a default of the same name.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

std::vector<common::Json> Sandbox::events() const {
  std::vector<common::Json> out;
  std::ifstream in(probe());
  std::string line;
  while (std::getline(in, line)) {
    // A line that does not parse, such as one only half written at this moment, is left out; the
    // next call reads the file from its start again.
    if (auto parsed = common::parse_json(line)) out.push_back(std::move(*parsed));
  }
  return out;
}

std::optional<common::Json> Sandbox::wait_for(const std::function<bool(const common::Json&)>& match,
                                              std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The whole file is searched each round, so an event logged before the wait began matches too,
    // and the earliest match wins.
    for (const auto& e : events()) {
      if (match(e)) return e;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::optional<common::Json> Sandbox::wait_for(const std::string& event, std::chrono::milliseconds limit) const {
  return wait_for([&](const common::Json& e) { return e.value("event", "") == event; }, limit);
}

std::size_t Sandbox::count(const std::string& event) const {
  std::size_t n = 0;
  for (const auto& e : events()) n += e.value("event", "") == event;
  return n;
}

Running::Running(const std::filesystem::path& binary, const Sandbox& sandbox, std::vector<std::string> args) {
  common::ProcessRequest request;
  request.program = binary;
  request.args = std::move(args);
  request.set_env = sandbox.env();
  auto pid = common::spawn_detached(request);
  // After a failed launch pid_ stays -1, which alive() answers with false.
  if (pid) pid_ = *pid;
}

Running::~Running() {
  // With pid_ at -1 the negation below would address process 1, and with 0 the test's own process
  // group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // 100 rounds of 20 ms leave about two seconds for an orderly end before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid_, SIGKILL);
  common::wait_process(pid_);
}

bool Running::alive() const {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs. The call that first sees it ended also reaps it; later
  // calls get -1, so the answer stays false.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

common::ProcessOutcome run_to_end(const std::filesystem::path& binary, const Sandbox& sandbox,
                                  std::chrono::milliseconds deadline) {
  common::ProcessRequest request;
  request.program = binary;
  request.set_env = sandbox.env();
  request.deadline = deadline;
  auto outcome = common::run_process(request);
  return outcome ? *outcome : common::ProcessOutcome{};
}

namespace {

// d is null when the display cannot be opened, so callers test it first; the destructor covers
// their early returns.
struct Display {
  ::Display* d = XOpenDisplay(nullptr);
  ~Display() {
    if (d) XCloseDisplay(d);
  }
};

// Looks at direct children of parent only, and stops at the first title that matches exactly.
std::optional<XWindow> find_in(::Display* d, Window parent, const std::string& title) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, parent, &root_return, &parent_return, &children, &n)) return std::nullopt;
  std::optional<XWindow> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) {
        XWindowAttributes attrs;
        XGetWindowAttributes(d, children[i], &attrs);
        // An unmapped window is still found, with viewable false. The position is relative to the
        // parent, here the root, hence screen coordinates.
        found = XWindow{children[i], name, attrs.x, attrs.y, attrs.width, attrs.height, attrs.map_state == IsViewable};
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

std::vector<XWindow> top_level_windows() {
  std::vector<XWindow> out;
  Display display;
  if (!display.d) return out;
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(display.d, DefaultRootWindow(display.d), &root_return, &parent_return, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    char* name = nullptr;
    if (XFetchName(display.d, children[i], &name) && name) {
      XWindowAttributes attrs;
      XGetWindowAttributes(display.d, children[i], &attrs);
      out.push_back(XWindow{children[i], name, attrs.x, attrs.y, attrs.width, attrs.height, attrs.map_state == IsViewable});
      XFree(name);
    }
  }
  if (children) XFree(children);
  return out;
}

std::optional<XWindow> find_window(const std::string& title) {
  Display display;
  if (!display.d) return std::nullopt;
  return find_in(display.d, DefaultRootWindow(display.d), title);
}

bool request_close(unsigned long id) {
  Display display;
  if (!display.d) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display.d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask delivers the event to the client that created the window. True means it
  // was sent, not that the window closed.
  const bool sent = XSendEvent(display.d, id, False, NoEventMask, &event) != 0;
  XFlush(display.d);
  return sent;
}

std::optional<XWindow> wait_window(const std::string& title, bool viewable, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // A missing window satisfies neither state: waiting for false needs a window that still exists
    // but is hidden.
    if (auto w = find_window(title); w && w->viewable == viewable) return w;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::filesystem::path built(const std::string& relative) { return std::filesystem::path(ZEPTU_TEST_BINARY_DIR) / relative; }

}  // namespace gui
