#pragma once
// Start-up of the application: the update state, the window and run events, the start-up hook and the
// command handler are registered with the shell, the application context is built on its own thread with
// an 8 MiB stack, and the shell runs its event loop. Every start-up failure writes one line to standard
// error and ends with exit status 101.
#include "common/result.hpp"
#include "config/assets.hpp"
#include "lib/commands.hpp"
#include "shell/shell.hpp"

namespace app {

inline constexpr int kStartupFailure = 101;

struct RunOptions {
  bool automation = false;  // test builds: a WebDriver may drive the page
};

// The start-up hook: data directory, legacy session files, the session store and the service client, the
// window layout, the page zoom, then the window is shown and focused.
common::Result<void> setup(shell::App& app);

// The window-event handler (the window "main" only) and the run-event handler.
void on_window_event(shell::Window& window, shell::WindowEvent& event);
void on_run_event(shell::App& app, shell::RunEvent event);

// Runs the application with this front-end; answers the process exit status.
int run(app_config::AssetTable assets, RunOptions options = {});

}  // namespace app
