#include "lib/run.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "app_update/updates.hpp"
#include "gateway/http_client.hpp"
#include "gateway/session_state.hpp"
#include "lib/page_fit.hpp"
#include "local/wiring/wiring.hpp"
#include "platform/appdata.hpp"
#include "platform/paths.hpp"
#include "session_store/keychain_store.hpp"
#include "window_layout/window_layout.h"
#ifdef ZEPTU_TEST_HOOKS
#include "platform/keychain_memory.hpp"
#include "lib/support_hooks.hpp"
#endif

namespace app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  app_config::AssetTable assets;
  std::optional<app_config::ApplicationContext> context;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = app_config::build_application_context(job->assets);
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

common::Result<std::unique_ptr<session_store::SessionStore>> open_store(const std::filesystem::path& dir) {
#ifdef ZEPTU_TEST_HOOKS
  if (test_hooks::memory_keychain()) {
    return session_store::native_store(dir, std::make_shared<platform::MemoryKeychain>());
  }
#endif
  return session_store::native_store(dir);
}

common::Result<std::shared_ptr<gateway::Gateway>> make_gateway(std::unique_ptr<session_store::SessionStore> store) {
#ifdef ZEPTU_TEST_HOOKS
  if (auto config = test_hooks::gateway_config()) {
    ZEPTU_TRY(*config);
    ZEPTU_ASSIGN_OR_RETURN(auto client, gateway::HttpClient::create(**config));
    return std::make_shared<gateway::Gateway>(std::move(store), std::move(client));
  }
#endif
  return std::shared_ptr<gateway::Gateway>(gateway::Gateway::with_store(std::move(store)));
}

}  // namespace

common::Result<void> setup(shell::App& app) {
  ZEPTU_ASSIGN_OR_RETURN(const std::filesystem::path dir, app.app_data_dir());
  if (auto cleared = session_store::clear_legacy_session_files(dir); !cleared) {
    std::fputs("Zeptu could not remove one or more legacy session files.\n", stderr);
    std::fflush(stderr);
  }
  ZEPTU_ASSIGN_OR_RETURN(auto store, open_store(dir));
  ZEPTU_ASSIGN_OR_RETURN(auto gw, make_gateway(std::move(store)));
  app.manage<gateway::Gateway>(std::move(gw));

  auto window = app.get_webview_window("main");
  if (!window) return common::fail("main window unavailable");
  ZEPTU_ASSIGN_OR_RETURN(void* const native, window->native_handle());
  zeptu_install_window_layout(native);
  ZEPTU_TRY(fit_page(*window));
  ZEPTU_TRY(window->show());
  ZEPTU_TRY(window->set_focus());
  return {};
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != "main") return;
  switch (event.kind()) {
    case shell::WindowEventKind::Resized:
    case shell::WindowEventKind::ScaleFactorChanged:
      if (window.is_webview_window()) (void)fit_page(window);
      break;
    case shell::WindowEventKind::CloseRequested:
      if (window.hide()) event.prevent_close();
      break;
    default:
      break;
  }
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event == shell::RunEvent::Exit) {
    if (auto lifetime = app.state<Lifetime>()) lifetime->end();
    return;
  }
  if (event != shell::RunEvent::Reopen) return;
  if (auto window = app.get_webview_window("main")) {
    (void)window->show();
    (void)window->set_focus();
  }
}

int run(app_config::AssetTable assets, RunOptions options) {
#ifdef ZEPTU_TEST_HOOKS
  if (auto installed = test_hooks::install_platform(); !installed) {
    std::fprintf(stderr, "test platform file: %s\n", installed.error().c_str());
    return kStartupFailure;
  }
#endif
  // A peer that closes a connection must not end the application; child processes get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  auto updates = std::make_shared<app_update::Updates>();

  ContextJob job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(created));
    return kStartupFailure;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fputs("Zeptu could not build the generated application context: its creation failed\n", stderr);
    return kStartupFailure;
  }
  app_config::ApplicationContext context = std::move(*job.context);
#ifdef ZEPTU_TEST_HOOKS
  test_hooks::adjust_context(context);
#endif

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Zeptu desktop runtime failed: cannot open the display\n", stderr);
    return kStartupFailure;
  }
  shell::ShellOptions shell_options;
  shell_options.automation = options.automation;
  if (auto dir = platform::app_data_dir()) shell_options.data_dir = *dir;

  // The dispatcher's services read the process-wide paths installed above.
  local::wire_services();
  shell::App app(std::move(context), shell_options);
  app.manage<app_update::Updates>(updates);
  auto facility = std::make_shared<UpdateFacility>(make_update_facility(app.context()));
#ifdef ZEPTU_TEST_HOOKS
  if (auto transport = test_hooks::update_transport()) {
    if (!*transport) {
      std::fprintf(stderr, "test update transport: %s\n", transport->error().c_str());
      return kStartupFailure;
    }
    facility->config.transport = std::move(**transport);
  }
  if (auto key = test_hooks::update_pubkey()) facility->config.pubkey = std::move(*key);
#endif
  app.manage<UpdateFacility>(std::move(facility));
  app.manage<Lifetime>(std::make_shared<Lifetime>());
  app.on_window_event(on_window_event);
#ifdef ZEPTU_TEST_HOOKS
  app.set_setup([](shell::App& a) {
    auto outcome = setup(a);
    if (outcome && test_hooks::quit_after_setup()) a.quit();
    if (outcome && test_hooks::restart_once()) a.restart();
    return outcome;
  });
#else
  app.set_setup(setup);
#endif
  const CommandEnv env = default_command_env();
  app.set_command_handler([env](shell::App& a, shell::Invocation& call) { return handle_command(a, call, env); });
  return app.run(on_run_event);
}

}  // namespace app
