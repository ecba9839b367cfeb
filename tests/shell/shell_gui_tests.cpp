// The application under a real X server: start-up order, window size and zoom, hide on close, reopen by a
// second launch, start-up failures, and a page of another origin in the window.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "gui_support.hpp"
#include "zeptu/build_settings.hpp"

namespace {

using namespace std::chrono_literals;

const std::filesystem::path kApp = gui::built("src/main/zeptu-connect");
const std::filesystem::path kFixtureApp = gui::built("tests/shell/zeptu-connect-fixture");

// Index of the first event of this name in the probe, or -1.
long first_index(const std::vector<common::Json>& events, const std::string& name) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].value("event", "") == name) return static_cast<long>(i);
  }
  return -1;
}

double last_zoom(const gui::Sandbox& sandbox) {
  double zoom = -1;
  for (const auto& e : sandbox.events()) {
    if (e.value("event", "") == "zoom") zoom = e.value("value", -1.0);
  }
  return zoom;
}

TEST(StartUp, WindowAppearsOnlyAfterTheHookAtTheDesignSize) {
  gui::Sandbox sandbox;
  gui::Running app(kApp, sandbox);
  ASSERT_TRUE(sandbox.wait_for("setup-done"));
  const auto window = gui::wait_window("Zeptu", true);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 980);
  EXPECT_EQ(window->height, 701);
  // Centred on the 1280 x 800 screen.
  EXPECT_EQ(window->x, 150);
  EXPECT_EQ(window->y, 50);

  const auto events = sandbox.events();
  const long created = first_index(events, "window-created");
  const long setup = first_index(events, "setup-start");
  const long zoom = first_index(events, "zoom");
  const long mapped = first_index(events, "mapped");
  const long done = first_index(events, "setup-done");
  ASSERT_GE(created, 0);
  EXPECT_FALSE(events[created].value("visible", true));
  EXPECT_LT(created, setup);
  EXPECT_LT(setup, zoom);
  EXPECT_LT(zoom, mapped);  // zoomed before it is first shown
  EXPECT_LT(mapped, done);
  EXPECT_EQ(last_zoom(sandbox), 1.0);
  EXPECT_TRUE(sandbox.wait_for("page-loaded"));

  // A picture of the running window for a person to look at.
  if (std::filesystem::exists("/usr/bin/import")) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string shot = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeptu-connect-window.png";
    std::this_thread::sleep_for(1500ms);
    common::ProcessRequest request{.program = "/usr/bin/import", .args = {"-window", "root", shot}};
    request.deadline = 20s;
    auto taken = common::run_process(request);
    EXPECT_TRUE(taken && taken->exited && taken->exit_code == 0);
  }
}

TEST(StartUp, CloseHidesAndASecondLaunchShowsTheWindowAgain) {
  gui::Sandbox sandbox;
  gui::Running app(kApp, sandbox);
  const auto window = gui::wait_window("Zeptu", true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(gui::request_close(window->id));
  ASSERT_TRUE(sandbox.wait_for("hidden"));
  ASSERT_TRUE(gui::wait_window("Zeptu", false));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app.alive());
  EXPECT_EQ(sandbox.count("setup-done"), 1u);

  // A second launch hands over to the running copy and ends.
  const auto second = gui::run_to_end(kApp, sandbox, 30s);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(sandbox.wait_for("reopen"));
  const auto shown = gui::wait_window("Zeptu", true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->id, window->id);  // the same window, not a second one
  EXPECT_EQ(shown->width, 980);
  EXPECT_EQ(sandbox.count("setup-done"), 1u);
  EXPECT_EQ(sandbox.count("window-created"), 1u);

  // A reopen while the window is visible only shows and focuses it again.
  const auto third = gui::run_to_end(kApp, sandbox, 30s);
  EXPECT_EQ(third.exit_code, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sandbox.count("reopen"), 2u);
  EXPECT_TRUE(gui::find_window("Zeptu")->viewable);
  EXPECT_TRUE(app.alive());
}

// Activates one of the application's actions over the session bus, as a desktop does.
bool activate_action(const std::string& action) {
  const std::string id = zeptu::build::app_identifier;
  std::string path = "/" + id;
  std::replace(path.begin(), path.end(), '.', '/');
  common::ProcessRequest request;
  request.program = "/usr/bin/gdbus";
  request.args = {"call", "--session", "--dest", id, "--object-path", path, "--method", "org.gtk.Actions.Activate",
                  action, "[]", "{}"};
  request.deadline = 10s;
  auto outcome = common::run_process(request);
  return outcome && outcome->exited && outcome->exit_code == 0;
}

TEST(StartUp, CloseWindowActionHidesAndQuitActionEnds) {
  gui::Sandbox sandbox;
  gui::Running app(kApp, sandbox);
  ASSERT_TRUE(gui::wait_window("Zeptu", true));
  ASSERT_TRUE(activate_action("close-window"));
  ASSERT_TRUE(gui::wait_window("Zeptu", false));
  EXPECT_TRUE(app.alive());
  ASSERT_TRUE(activate_action("quit"));
  for (int i = 0; i < 200 && app.alive(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(app.alive());
}

TEST(StartUp, CloseGoesOnWhenHidingFails) {
  gui::Sandbox sandbox;
  sandbox.extra["ZEPTU_TEST_HIDE_FAILS"] = "1";
  gui::Running app(kApp, sandbox);
  const auto window = gui::wait_window("Zeptu", true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(gui::request_close(window->id));
  // The window closes for real and, as it was the last one, the application ends.
  for (int i = 0; i < 200 && app.alive(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(app.alive());
  EXPECT_EQ(sandbox.count("hidden"), 0u);
}

TEST(StartUp, RestartStartsANewCopyThatOwnsTheWindow) {
  gui::Sandbox sandbox;
  sandbox.extra["ZEPTU_TEST_RESTART_ONCE"] = "1";
  gui::Running app(kApp, sandbox);
  // Two start-ups, by two processes; the first one ends.
  const auto second = sandbox.wait_for([&](const common::Json& e) {
    return e.value("event", "") == "setup-done" && e.value("pid", 0L) != app.pid();
  });
  ASSERT_TRUE(second);
  for (int i = 0; i < 200 && app.alive(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(app.alive());
  const long pid = second->value("pid", 0L);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  ASSERT_TRUE(gui::wait_window("Zeptu", true));
  // The new copy is the one a later launch hands over to.
  const auto again = gui::run_to_end(kApp, sandbox, 30s);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_TRUE(sandbox.wait_for([&](const common::Json& e) {
    return e.value("event", "") == "reopen" && e.value("pid", 0L) == pid;
  }));
  ::kill(static_cast<pid_t>(pid), SIGTERM);
}

TEST(StartUp, HookFailureEndsWithStatus101) {
  gui::Sandbox sandbox;
  sandbox.extra["ZEPTU_TEST_OMIT_WINDOW"] = "main";
  const auto outcome = gui::run_to_end(kApp, sandbox, 30s);
  ASSERT_TRUE(outcome.exited) << outcome.err;
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_NE(outcome.err.find("Failed to setup app: main window unavailable\n"), std::string::npos) << outcome.err;
  EXPECT_EQ(sandbox.count("mapped"), 0u);
}

TEST(StartUp, NoDisplayIsAShellFailure) {
  gui::Sandbox sandbox;
  common::ProcessRequest request;
  request.program = kApp;
  request.set_env = sandbox.env();
  request.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  request.deadline = 30s;
  const auto outcome = common::run_process(request);
  ASSERT_TRUE(outcome && outcome->exited);
  EXPECT_EQ(outcome->exit_code, 101);
  EXPECT_NE(outcome->err.find("Zeptu desktop runtime failed: cannot open the display\n"), std::string::npos)
      << outcome->err;
}

TEST(StartUp, UnremovableLegacySessionFilesPrintOneLineAndStartUpGoesOn) {
  gui::Sandbox sandbox;
  // A folder in place of the legacy file cannot be deleted as a file.
  std::filesystem::create_directories(sandbox.data_dir() / "account-session.json" / "inside");
  sandbox.extra["ZEPTU_TEST_QUIT_AFTER_SETUP"] = "1";
  const auto outcome = gui::run_to_end(kApp, sandbox, 30s);
  ASSERT_TRUE(outcome.exited) << outcome.err;
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  const std::string line = "Zeptu could not remove one or more legacy session files.\n";
  const auto at = outcome.err.find(line);
  ASSERT_NE(at, std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find(line, at + 1), std::string::npos);
  EXPECT_EQ(sandbox.count("setup-done"), 1u);
  EXPECT_GE(sandbox.count("mapped"), 1u);
}

TEST(SmallScreen, WindowFitsAndThePageZoomsOut) {
  gui::Sandbox sandbox;
  gui::Running app(kApp, sandbox);
  ASSERT_TRUE(sandbox.wait_for("setup-done"));
  const auto window = gui::wait_window("Zeptu", true);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 800);
  EXPECT_EQ(window->height, 572);
  EXPECT_EQ(window->x, 0);
  EXPECT_EQ(window->y, 14);
  // The zoom follows the fitted size: min(800 / 980, 572 / 701).
  ASSERT_TRUE(sandbox.wait_for([](const common::Json& e) {
    return e.value("event", "") == "zoom" && e.value("value", 0.0) == 572.0 / 701.0;
  }));
  EXPECT_DOUBLE_EQ(last_zoom(sandbox), 572.0 / 701.0);
}

TEST(ScaleFactor, DesignSizeInPhysicalPixelsKeepsZoomOne) {
  gui::Sandbox sandbox;
  sandbox.extra["GDK_SCALE"] = "2";
  gui::Running app(kApp, sandbox);
  ASSERT_TRUE(sandbox.wait_for("setup-done"));
  const auto window = gui::wait_window("Zeptu", true);
  ASSERT_TRUE(window);
  // 980 x 701 logical pixels at scale 2 are 1960 x 1402 physical ones, and the page keeps zoom 1.0.
  EXPECT_EQ(window->width, 1960);
  EXPECT_EQ(window->height, 1402);
  EXPECT_EQ(last_zoom(sandbox), 1.0);
}

TEST(Bridge, PageOfAnotherOriginGetsNothing) {
  gui::Sandbox sandbox;
  sandbox.extra["ZEPTU_TEST_FOREIGN_HTML"] =
      "<!doctype html><script>"
      "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zeptu;"
      "const m = JSON.stringify({token: 'x', id: 1, command: 'open_website', args: {}});"
      "if (h) { h.postMessage(m); setTimeout(() => h.postMessage(m), 200); }"
      "document.title = typeof window.__ZEPTU__;"
      "</script>";
  gui::Running app(kFixtureApp, sandbox);
  const auto refused = sandbox.wait_for("bridge-refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("uri", ""), "http://foreign.localhost/");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sandbox.count("command"), 0u);
  EXPECT_FALSE(std::filesystem::exists(sandbox.opened_log()));
}

}  // namespace
