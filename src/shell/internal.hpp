#pragma once
// Internal state of the shell shared by its GTK sources (not part of the shell's interface).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <deque>

#include "shell/shell.hpp"

namespace shell {

struct DeliveryQueue {
  std::mutex mutex;
  std::deque<std::pair<std::shared_ptr<PageLink>, std::string>> items;
  bool scheduled = false;
};

struct PageLink {
  std::shared_ptr<DeliveryQueue> queue;
  std::string token;
  GWeakRef view;  // the web view of the page
  PageLink(std::shared_ptr<DeliveryQueue> q, std::string t, WebKitWebView* v) : queue(std::move(q)), token(std::move(t)) {
    g_weak_ref_init(&view, v);
  }
  ~PageLink() { g_weak_ref_clear(&view); }
};

struct WindowRec {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<PageLink> link;  // of the page that last invoked
  int last_width = -1;
  int last_height = -1;
  int last_scale = -1;
  int last_x = INT32_MIN;
  int last_y = INT32_MIN;
};

// A page listener of shell events (the event commands), told through its channel.
struct Listener {
  std::uint64_t id = 0;
  std::string event;
  Channel channel;
};

struct App::Impl {
  App* app = nullptr;
  GtkApplication* gtk = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<WindowRec>> windows;
  std::shared_ptr<DeliveryQueue> deliveries = std::make_shared<DeliveryQueue>();
  RunEventHandler run_handler;
  std::vector<Listener> listeners;
  std::uint64_t next_listener = 1;
  bool started = false;
  int exit_status = 0;
  bool restart = false;
#ifdef ZEPTU_TEST_HOOKS
  std::string foreign_html;
#endif

  void create_windows();
  bool dispatch(Invocation& call) { return app->command_handler_ && app->command_handler_(*app, call); }
  const SetupHook& setup() const;

  void emit(WindowRec* rec, WindowEvent& event) {
    Window window(*app, rec->label);
    for (auto& handler : app->window_handlers_) handler(window, event);
  }

  WindowRec* find(std::string_view label) {
    for (auto& w : windows) {
      if (w->label == label && w->window != nullptr) return w.get();
    }
    return nullptr;
  }
  WindowRec* by_view(WebKitWebView* view) {
    for (auto& w : windows) {
      if (w->view == view) return w.get();
    }
    return nullptr;
  }
  WindowRec* by_content(WebKitUserContentManager* content) {
    for (auto& w : windows) {
      if (w->content == content) return w.get();
    }
    return nullptr;
  }
};

// The window side that the application sets up (window.cpp): a window of the application context with its
// web view, the handler of the packaged scheme, and the navigation policy of every web view.
void create_window(App::Impl* impl, const app_config::WindowConfig& cfg, bool automation);
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);

// The shell's own page commands (names with a group prefix, such as "window:inner_size"): the caller has
// checked the allow-list; answers through the invocation's responder.
void run_page_command(App::Impl& impl, WindowRec& rec, Invocation& call);

}  // namespace shell
