#pragma once
// Our desktop web-view shell on GTK 3 and WebKitGTK: one application (unique per user session: a second
// launch activates the running copy), the windows of the application context each holding one web view,
// the "zeptu://localhost" scheme that serves the packaged asset table under the content security policy,
// and the script bridge through which pages of that origin invoke named commands and receive channel
// messages. Everything that touches GTK runs on the main thread; answers and channel messages may be sent
// from any thread and reach the page in the order they were sent.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "config/app_context.hpp"
#include "shell/runtime.hpp"

namespace shell {

inline constexpr std::string_view kScheme = "zeptu";
inline constexpr std::string_view kOrigin = "zeptu://localhost";

class App;
struct Delivery;

// The page side of one invocation: answered exactly once, from any thread. An invocation dropped without
// an answer is rejected, so that no page promise waits forever.
class Responder {
 public:
  // Where an answer goes when it does not go to a page (tests, the shell's own callers): resolved or not,
  // and the JSON text of the value or of the rejection string.
  using Sink = std::function<void(bool resolved, const std::string& json)>;

  Responder() = default;
  Responder(std::shared_ptr<struct PageLink> link, std::uint64_t id);
  explicit Responder(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const common::Json& value);
  // The same for a record whose keys keep their order.
  void resolve_ordered(const common::OrderedJson& value);
  void reject(std::string_view text);
  bool answered() const { return link_ == nullptr && sink_ == nullptr; }

 private:
  void answer(bool resolved, std::string json);
  std::shared_ptr<struct PageLink> link_;
  std::shared_ptr<Sink> sink_;
  std::uint64_t id_ = 0;
};

// A message channel back to the page, named by the page's channel object in the arguments.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<struct PageLink> link, std::uint64_t id) : link_(std::move(link)), id_(id) {}
  // Sends one JSON message; false when the page that made the channel is gone.
  bool send(const common::Json& message) const;
  // The same for a record whose keys keep their order.
  bool send_ordered(const common::OrderedJson& message) const;
  std::uint64_t id() const { return id_; }

 private:
  bool send_text(const std::string& json) const;
  std::shared_ptr<struct PageLink> link_;
  std::uint64_t id_ = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Invocation {
  std::string command;
  common::Json args = common::Json::object();  // the keyed arguments (an object) when no raw body was sent
  std::optional<std::string> body;             // the raw body, when the page sent bytes
  HeaderList headers;                          // request headers, as sent
  std::string window_label;
  Responder responder;

  // The channel that the argument `key` names ({"__zeptuChannel": id}); the error is the decoding text.
  common::Result<Channel> channel(std::string_view key) const;

  // The page that sent the invocation (set by the shell).
  std::shared_ptr<struct PageLink> link;
};

// Decoding of keyed arguments, with the shell's own messages.
common::Result<std::string> required_string(const Invocation& call, std::string_view key);
common::Result<std::optional<std::string>> optional_string(const Invocation& call, std::string_view key);
common::Result<common::Json> required_value(const Invocation& call, std::string_view key);

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A handle of one window by label; main thread only. Every operation looks the window up again.
class Window {
 public:
  Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  // True when the window exists and holds exactly one web view.
  bool is_webview_window() const;
  common::Result<PhysicalSize> inner_size() const;
  common::Result<double> scale_factor() const;
  common::Result<void> set_zoom(double zoom) const;
  common::Result<double> zoom() const;
  common::Result<void> show() const;
  common::Result<void> hide() const;
  common::Result<void> set_focus() const;
  common::Result<bool> is_visible() const;
  // The native window (a GtkWindow*).
  common::Result<void*> native_handle() const;

 private:
  App* app_;
  std::string label_;
};

enum class WindowEventKind { Resized, ScaleFactorChanged, CloseRequested, Moved, Focused, Destroyed };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // For CloseRequested: keep the window (the close does not go on).
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  bool prevented_ = false;
};

enum class RunEvent { Ready, Reopen, Exit };

using SetupHook = std::function<common::Result<void>(App&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
// Answers true when it took over the invocation (and will answer it), false for a name it does not know.
using CommandHandler = std::function<bool(App&, Invocation&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

struct ShellOptions {
  bool automation = false;  // test builds only: the page may be driven by a WebDriver
  std::filesystem::path data_dir;  // the application data directory (resolved by the caller)
};

class App {
 public:
  App(app_config::ApplicationContext context, ShellOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const app_config::ApplicationContext& context() const { return context_; }
  Runtime& runtime() { return runtime_; }

  // Managed state: one shared object per type, registered before use, read from any thread.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // The web-view window of this label, or nothing.
  std::optional<Window> get_webview_window(std::string_view label);
  common::Result<std::filesystem::path> app_data_dir() const;
  // Runs `fn` on the main thread (queued, in order).
  void run_on_main(std::function<void()> fn);
  // Ends the event loop and starts the program again.
  void restart();
  void quit();

  // Builder-style registration, before run().
  void set_setup(SetupHook hook) { setup_ = std::move(hook); }
  void on_window_event(WindowEventHandler handler) { window_handlers_.push_back(std::move(handler)); }
  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }

  // Runs the event loop; answers the process exit status.
  int run(RunEventHandler handler);

  // Implementation, for the GTK callbacks.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Window;
  app_config::ApplicationContext context_;
  ShellOptions options_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::any> state_;
  SetupHook setup_;
  std::vector<WindowEventHandler> window_handlers_;
  CommandHandler command_handler_;
  std::unique_ptr<Impl> impl_;
  // Last, so that it is stopped first: running tasks may still reach the state above.
  Runtime runtime_;
};

// Opens the desktop's folder chooser (main thread only, without blocking the event loop) and calls `done`
// on the main thread with the chosen folder (invalid UTF-8 replaced by U+FFFD) or nothing when cancelled.
void pick_folder(App& app, std::function<void(std::optional<std::string>)> done);

// The script injected at document start into the main frame of every packaged page (the page contract).
std::string_view bridge_script();

}  // namespace shell
