// The application: its run from start-up to exit (and the restart), the application actions, automation
// sessions, work sent to the main thread, and the folder chooser.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/internal.hpp"
#include "shell/probe.hpp"

namespace shell {

namespace {
// Runs the GTK application from construction to exit and, on request, starts a fresh copy of the
// program. App::run builds the application object and the web context, then blocks in the main
// loop; inside it, on_startup installs the actions, and the first on_activate creates the windows,
// runs the setup hook and reports Ready. The signal handlers share App::Impl, which carries the
// started, restart and exit_status values between them and run. Quit and restart are posted to the
// main thread and take effect when the loop ends, after which run reports Exit and destroys the
// windows.
constexpr const char* kRestartMarker = "ZEPTU_RESTARTED";
}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The folder chooser.

void pick_folder(App& app, std::function<void(std::optional<std::string>)> done) {
  // Without a main window the parent stays null and the chooser opens on its own.
  WindowRec* parent = app.impl().find("main");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, parent ? parent->window : nullptr,
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The response arrives after this function has returned, so the callback is moved to the heap;
  // the response handler calls it once and deletes it.
  auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                     std::optional<std::string> chosen;
                     // Any other response, such as cancelling, leaves chosen empty, and the
                     // callback still runs, so the caller hears of every response.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         // File names on Linux are bytes in no fixed encoding; this replaces
                         // invalid sequences so that the callback receives UTF-8. Both strings are
                         // separate GLib allocations, each freed here.
                         gchar* valid = g_utf8_make_valid(name, -1);
                         chosen = valid;
                         g_free(valid);
                         g_free(name);
                       }
                     }
                     (*cb)(std::move(chosen));
                     delete cb;
                     // Gives up the reference from gtk_file_chooser_native_new; it has to live
                     // until the response, because the toolkit does not own a native dialog.
                     g_object_unref(dialog);
                   }),
                   callback);
  probe_note("folder-picker", common::Json::object());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---------------------------------------------------------------------------------------------------------
// The application.

App::App(app_config::ApplicationContext context, ShellOptions options)
    : context_(std::move(context)), options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->app = this;
}

// Defined here, where internal.hpp has made Impl a complete type, as the unique_ptr needs in order
// to delete it.
App::~App() = default;

std::optional<Window> App::get_webview_window(std::string_view label) {
  Window window(*this, std::string(label));
  if (!window.is_webview_window()) return std::nullopt;
  return window;
}

// An empty data_dir means that no directory could be determined; run makes the same test and then
// uses a web context without directories of its own.
common::Result<std::filesystem::path> App::app_data_dir() const {
  if (options_.data_dir.empty()) return common::fail("unknown path: the application data directory cannot be resolved");
  return options_.data_dir;
}

// May be called from any thread, because GLib locks the main context when a source is added. The
// function runs later from the main loop, even when the caller is already on the main thread, so
// it must not capture references to the caller's locals. It runs once, and the destroy notifier
// frees the heap copy when the source is removed.
void App::run_on_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Only sets the flag and leaves the loop; run reads the flag after the loop has ended and starts
// the new copy there. Both steps are in one posted function, so the flag is set before the loop
// can end through it.
void App::restart() {
  run_on_main([this] {
    impl_->restart = true;
    if (impl_->gtk) g_application_quit(G_APPLICATION(impl_->gtk));
  });
}

void App::quit() {
  run_on_main([this] {
    if (impl_->gtk) g_application_quit(G_APPLICATION(impl_->gtk));
  });
}

namespace {

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  probe_note("automation-started", common::Json::object());
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->app->context().product_name.c_str());
  const auto& v = impl->app->context().version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // An automation session asks for a view to drive; it is given the existing main window's view,
  // or that of the first window in the list, rather than a new one. With no windows the answer is
  // null.
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     auto* i = static_cast<App::Impl*>(d);
                     probe_note("automation-view", common::Json::object());
                     WindowRec* rec = i->find("main");
                     if (rec == nullptr && !i->windows.empty()) rec = i->windows.front().get();
                     return rec ? rec->view : nullptr;
                   }),
                   impl);
}

// The default application actions: quit, and close the active window (a close request, which the
// application turns into hiding the window), with their usual shortcuts.
void on_startup(GApplication* application, gpointer data) {
  static const GActionEntry kEntries[] = {
      {"quit",
       [](GSimpleAction*, GVariant*, gpointer d) {
         g_application_quit(G_APPLICATION(static_cast<App::Impl*>(d)->gtk));
       },
       nullptr, nullptr, nullptr, {}},
      {"close-window",
       [](GSimpleAction*, GVariant*, gpointer d) {
         auto* impl = static_cast<App::Impl*>(d);
         GtkWindow* active = gtk_application_get_active_window(impl->gtk);
         // No window may be active, for example when none has had the focus, and the main window
         // is then the one to close.
         if (active == nullptr) {
           if (WindowRec* rec = impl->find("main")) active = rec->window;
         }
         if (active != nullptr) gtk_window_close(active);
       },
       nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(application), kEntries, G_N_ELEMENTS(kEntries), data);
  // Each list ends with a null pointer, which GTK reads as its end. The "app." prefix used below
  // selects the actions added to the application itself.
  const char* quit[] = {"<Primary>q", nullptr};
  const char* close[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(application), "app.quit", quit);
  gtk_application_set_accels_for_action(GTK_APPLICATION(application), "app.close-window", close);
}

// Called at the first launch and again whenever a later launch of the program is forwarded to this
// running copy. Only the first call creates windows and runs setup; later ones report Reopen.
// Windows exist before the setup hook runs, so the hook can look them up.
void on_activate(GtkApplication*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  App& app = *impl->app;
  if (impl->started) {
    probe_note("reopen", common::Json::object());
    if (impl->run_handler) impl->run_handler(app, RunEvent::Reopen);
    return;
  }
  // Set before setup, so that an activation handled while the hook runs counts as a reopen and
  // does not create the windows twice.
  impl->started = true;
  impl->create_windows();
  probe_note("setup-start", common::Json::object());
  if (impl->setup()) {
    auto outcome = impl->setup()(app);
    if (!outcome) {
      std::fprintf(stderr, "Failed to setup app: %s\n", outcome.error().c_str());
      std::fflush(stderr);
      // Quitting alone would make g_application_run return 0, so the failure is kept here for run
      // to return. Ready is not reported on this path, but Exit still is.
      impl->exit_status = 101;
      g_application_quit(G_APPLICATION(impl->gtk));
      return;
    }
  }
  probe_note("setup-done", common::Json::object());
#ifdef ZEPTU_TEST_HOOKS
  if (const char* html = g_getenv("ZEPTU_TEST_FOREIGN_HTML"); html != nullptr && !impl->windows.empty()) {
    // A page of another origin in the window, loaded past the navigation policy, to show that the bridge
    // itself refuses it.
    WindowRec* rec = impl->windows.front().get();
    g_signal_handlers_disconnect_by_func(rec->view, reinterpret_cast<gpointer>(on_decide_policy), impl);
    webkit_web_view_load_html(rec->view, html, "http://foreign.localhost/");
  }
#endif
  if (impl->run_handler) impl->run_handler(app, RunEvent::Ready);
}

}  // namespace

void App::Impl::create_windows() {
  for (const app_config::WindowConfig& cfg : app->context().windows) create_window(this, cfg, app->options_.automation);
}

const SetupHook& App::Impl::setup() const { return app->setup_; }

int App::run(RunEventHandler handler) {
  impl_->run_handler = std::move(handler);
  // A restart starts the new copy while this one may still hold the application's name on the session bus:
  // every copy lets itself be replaced, and the restarted one (marked in its environment) takes the name over.
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_DEFAULT_FLAGS | G_APPLICATION_ALLOW_REPLACEMENT);
  if (g_getenv(kRestartMarker) != nullptr) {
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_REPLACE);
    // Removed once read, so that processes started by this copy do not inherit it and ask to take
    // over the name.
    g_unsetenv(kRestartMarker);
  }
  impl_->gtk = gtk_application_new(context_.identifier.c_str(), flags);
  g_set_prgname("zeptu-connect");
  // The page's own storage (local storage, caches) lives in the application data directory.
  if (!options_.data_dir.empty()) {
    const std::string data = (options_.data_dir / "webview").string();
    const char* cache_home = g_get_user_cache_dir();
    const std::string cache = (std::filesystem::path(cache_home ? cache_home : "/tmp") / context_.identifier).string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    impl_->web_context = webkit_web_context_new_with_website_data_manager(manager);
    // The web context keeps its own reference to the manager, so this one can go.
    g_object_unref(manager);
  } else {
    impl_->web_context = webkit_web_context_new();
  }
  // Has to be registered before the loop starts, since the windows and their web views are created
  // on activation. Treating the scheme as secure lets its pages use web features that are limited
  // to secure contexts.
  webkit_web_context_register_uri_scheme(impl_->web_context, std::string(kScheme).c_str(), on_scheme_request,
                                         impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    g_signal_connect(impl_->web_context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }
  g_signal_connect(impl_->gtk, "startup", G_CALLBACK(on_startup), impl_.get());
  g_signal_connect(impl_->gtk, "activate", G_CALLBACK(on_activate), impl_.get());
  // The program takes no arguments of its own, so none reach the application's option parser.
  char arg0[] = "zeptu-connect";
  char* argv[] = {arg0, nullptr};
  // The program's path as it is now: after an update has replaced the bundle, /proc/self/exe still names
  // the old program, and the restart must start the new one found at this path.
  std::error_code exe_error;
  // Read before the loop, because Linux appends " (deleted)" to this link once the running file
  // has been unlinked, and that text would not name a program.
  std::string executable = std::filesystem::read_symlink("/proc/self/exe", exe_error).string();
  if (exe_error || executable.empty()) executable = "/proc/self/exe";
  // Blocks until the application quits. If another copy owns the name and is not replaced, this
  // call only forwards the activation to it and returns, so the code below must cope with having
  // no windows.
  const int status = g_application_run(G_APPLICATION(impl_->gtk), 1, argv);
  if (impl_->run_handler) impl_->run_handler(*this, RunEvent::Exit);
  for (auto& rec : impl_->windows) {
    if (rec->window != nullptr) gtk_widget_destroy(GTK_WIDGET(rec->window));
  }
  const bool restart = impl_->restart;
  g_object_unref(impl_->gtk);
  impl_->gtk = nullptr;
  if (restart) {
    // Start the program again (it takes the name over from this copy), then end.
    char* args[] = {executable.data(), nullptr};
    // g_environ_setenv takes over the array from g_get_environ and may reallocate it, so only the
    // returned one is freed. The marker goes into this copy of the environment and not into the
    // running process.
    gchar** env = g_environ_setenv(g_get_environ(), kRestartMarker, "1", TRUE);
    GError* error = nullptr;
    const gboolean spawned = g_spawn_async(nullptr, args, env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
    g_strfreev(env);
    if (!spawned) {
      std::fprintf(stderr, "Zeptu could not restart: %s\n", error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
  }
  // A recorded failure wins: exit_status 101 with a loop status of 0 returns 101. A failed restart
  // is printed but does not change the result.
  return impl_->exit_status != 0 ? impl_->exit_status : status;
}

}  // namespace shell
