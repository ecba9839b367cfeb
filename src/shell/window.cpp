// The GTK side of the windows: the packaged scheme and the navigation policy, the window and web-view
// signals, the creation of a window, the page messages that invoke commands, and the window handles.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/internal.hpp"
#include "shell/probe.hpp"

namespace shell {

// ---------------------------------------------------------------------------------------------------------
// The GTK side.

namespace {

bool is_packaged_uri(std::string_view uri) {
  const std::string prefix = std::string(kOrigin) + "/";
  return uri.starts_with(prefix) || uri == kOrigin;
}

// The decoded path of a packaged request, "/index.html" for the root.
std::optional<std::string> request_path(std::string_view uri) {
  if (!is_packaged_uri(uri)) return std::nullopt;
  std::string_view rest = uri.substr(kOrigin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") return std::string("/index.html");
  char* decoded = g_uri_unescape_string(std::string(rest).c_str(), nullptr);
  // Decoding fails on a malformed escape or on "%00". The caller treats that like an asset that
  // does not exist and answers 404.
  if (decoded == nullptr) return std::nullopt;
  std::string path(decoded);
  g_free(decoded);
  return path;
}

// Finishes the request with an empty 404 body. A scheme request has to be finished on every path,
// or the page would wait for it indefinitely. The two unrefs drop only the references made here.
void respond_missing(WebKitURISchemeRequest* request) {
  GInputStream* stream = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// Maps the URI to a path, the path to an entry of the asset table, and the entry to its bytes. A
// failure at any of the three steps ends in respond_missing, so a page cannot tell an unknown path
// from an asset that could not be read.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto path = request_path(uri ? uri : "");
  const app_config::AssetEntry* entry = path ? impl->app->context().assets.find(*path) : nullptr;
  if (entry == nullptr) {
    respond_missing(request);
    return;
  }
  auto bytes = impl->app->context().assets.read(*entry);
  if (!bytes) {
    respond_missing(request);
    return;
  }
  // The bytes move to a heap string because WebKit reads the stream after this function has
  // returned. The GBytes owns the string and deletes it when its last reference goes, so nothing
  // here may delete it.
  auto* body = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  // Reading body->size() here is valid because the local reference to gbytes is held until the end
  // of the function. The stream keeps a reference of its own for the later reads.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  const std::string type(app_config::content_type(*path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With its own headers a response takes its type from them, so the type goes there too.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", impl->app->context().csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// Returning TRUE tells WebKit that the decision has been made here, by use or by ignore. Other
// decision types, such as those on responses, return FALSE and get WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links that ask for a new window are dropped whatever their target, even when it lies in the
    // packaged origin.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    // "about:blank" frames carry no content of their own and stay in the packaged origin's context.
    if (is_packaged_uri(target) || target == "about:blank" || target == "about:srcdoc") {
      webkit_policy_decision_use(decision);
    } else {
      probe_note("navigation-refused", {{"uri", std::string(target)}});
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  return FALSE;
}

namespace {

// Returning no widget tells WebKit that no view is made for the request, so the script that asked
// for a window gets none. It stands behind the new-window branch of on_decide_policy.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  probe_note("new-window-refused", {{"uri", uri ? uri : ""}});
  return nullptr;
}

void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data);

void emit_window_event(App::Impl* impl, WindowRec* rec, WindowEvent& event);

// Handlers get the event by reference and may call prevent_close on it. TRUE then stops GTK's
// default handling and the window stays; FALSE lets GTK destroy the window, which leads to
// on_destroy.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto* rec = static_cast<WindowRec*>(g_object_get_data(G_OBJECT(widget), "zeptu-rec"));
  if (rec == nullptr) return FALSE;
  WindowEvent event(WindowEventKind::CloseRequested);
  emit_window_event(impl, rec, event);
  return event.close_prevented() ? TRUE : FALSE;
}

void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  WindowRec* rec = impl->by_view(WEBKIT_WEB_VIEW(widget));
  if (rec == nullptr) return;
  const int scale = gtk_widget_get_scale_factor(widget);
  // GTK allocates on many layout passes, often with an unchanged size, so repeats are dropped
  // here. If only the scale changed, this return also leaves last_scale untouched, and
  // on_scale_changed can still see the difference.
  if (allocation->width == rec->last_width && allocation->height == rec->last_height) return;
  rec->last_width = allocation->width;
  rec->last_height = allocation->height;
  // The scale is stored along with the new size, so a scale notification that comes later with the
  // same value emits no further event.
  rec->last_scale = scale;
  WindowEvent event(WindowEventKind::Resized);
  emit_window_event(impl, rec, event);
}

void on_scale_changed(GObject* object, GParamSpec*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  WindowRec* rec = impl->by_view(WEBKIT_WEB_VIEW(object));
  if (rec == nullptr) return;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(object));
  if (scale == rec->last_scale) return;
  rec->last_scale = scale;
  WindowEvent event(WindowEventKind::ScaleFactorChanged);
  emit_window_event(impl, rec, event);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* configure, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto* rec = static_cast<WindowRec*>(g_object_get_data(G_OBJECT(widget), "zeptu-rec"));
  if (rec == nullptr) return FALSE;
  // GTK sends configure events for size changes as well as moves. Only a changed position counts
  // as Moved; sizes are reported through on_size_allocate.
  if (configure->x != rec->last_x || configure->y != rec->last_y) {
    rec->last_x = configure->x;
    rec->last_y = configure->y;
    WindowEvent event(WindowEventKind::Moved);
    emit_window_event(impl, rec, event);
  }
  // FALSE lets GTK's own configure handling run afterwards, which the window needs to take up its
  // new size.
  return FALSE;
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto* rec = static_cast<WindowRec*>(g_object_get_data(G_OBJECT(widget), "zeptu-rec"));
  if (rec != nullptr) {
    WindowEvent event(WindowEventKind::Focused);
    emit_window_event(impl, rec, event);
  }
  // The signal must go on in every case, since GTK's default handler passes the focus to the
  // widget inside the window.
  return FALSE;
}

void on_map(GtkWidget* widget, gpointer) {
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  probe_note("mapped", {{"x", x}, {"y", y}, {"width", w}, {"height", h}});
}

void on_unmap(GtkWidget*, gpointer) { probe_note("unmapped", common::Json::object()); }

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto* rec = static_cast<WindowRec*>(g_object_get_data(G_OBJECT(widget), "zeptu-rec"));
  if (rec == nullptr) return;
  // Handlers run while the record still points to the window and the view. Only then are both
  // pointers cleared, so that later code which checks them does not touch destroyed widgets. The
  // record itself is not freed here.
  WindowEvent event(WindowEventKind::Destroyed);
  emit_window_event(impl, rec, event);
  rec->window = nullptr;
  rec->view = nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    probe_note("page-loaded", {{"uri", uri ? uri : ""}});
  }
}

GdkPixbuf* icon_pixbuf(const app_config::RgbaImage& icon) {
  // The byte count must match exactly, because the pixbuf is given no length and would read past a
  // shorter buffer. A 32 by 32 icon needs 32 * 32 * 4 = 4096 bytes, with rows of 128 bytes. The
  // cast makes the product use the wider type.
  if (icon.width <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return nullptr;
  // The pixbuf borrows the pixels: nothing is copied and no free function is given. The image must
  // therefore outlive each user of the pixbuf; the caller passes the icon held in the application
  // context.
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                  icon.width * 4, nullptr, nullptr);
}

}  // namespace

// Builds one window in dependent steps: the content manager with the bridge, the settings, the
// view made from both, then the window around the view. The record that ties them together is
// handed to impl->windows at the end.
void create_window(App::Impl* impl, const app_config::WindowConfig& cfg, bool automation) {
  auto rec = std::make_unique<WindowRec>();
  rec->label = cfg.label;
  rec->content = webkit_user_content_manager_new();
  WebKitUserScript* script = nullptr;
  {
    // The pattern limits the bridge script to pages of the packaged origin, and the top-frame flag
    // keeps it out of embedded frames. Injection at document start makes the bridge present before
    // the page's own scripts run.
    const std::string allow = std::string(kOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    const std::string source(bridge_script());
    script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  }
  webkit_user_content_manager_add_script(rec->content, script);
  webkit_user_script_unref(script);
  // The signal is connected before the handler name is registered, so that no message can arrive
  // without a receiver. The name "zeptu" must be the same in both calls, and it is the name under
  // which the page finds the message handler.
  g_signal_connect(rec->content, "script-message-received::zeptu", G_CALLBACK(on_script_message), impl);
  webkit_user_content_manager_register_script_message_handler(rec->content, "zeptu");

  WebKitSettings* settings = webkit_settings_new();
  // This covers windows that a script opens without a user gesture. Those opened by a click are
  // stopped by on_decide_policy and on_create.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef ZEPTU_TEST_HOOKS
  if (g_getenv("ZEPTU_TEST_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

  // The web context, the content manager and the automation flag can be set only during
  // construction, hence the property list instead of setters.
  rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context,
                                           "user-content-manager", rec->content, "settings", settings,
                                           "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // The view shows this light grey until the page paints. GdkRGBA takes fractions, so 247 becomes
  // 247 / 255, about 0.969.
  GdkRGBA background{247 / 255.0, 248 / 255.0, 250 / 255.0, 1.0};
  webkit_web_view_set_background_color(rec->view, &background);
  g_signal_connect(rec->view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
  g_signal_connect(rec->view, "create", G_CALLBACK(on_create), impl);
  g_signal_connect(rec->view, "size-allocate", G_CALLBACK(on_size_allocate), impl);
  g_signal_connect(rec->view, "notify::scale-factor", G_CALLBACK(on_scale_changed), impl);
  g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), impl);

  rec->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(rec->window, cfg.title.c_str());
  gtk_window_set_resizable(rec->window, cfg.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(rec->window, cfg.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(rec->window, cfg.closable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(rec->window, cfg.focus ? TRUE : FALSE);
  gtk_window_set_keep_above(rec->window, cfg.always_on_top ? TRUE : FALSE);
  gtk_window_set_type_hint(rec->window, GDK_WINDOW_TYPE_HINT_NORMAL);
  if (GdkPixbuf* icon = icon_pixbuf(impl->app->context().default_icon)) {
    gtk_window_set_icon(rec->window, icon);
    g_object_unref(icon);
  }
  // The request is put on the view, not on the window, so the configured size is that of the page
  // area without decorations. It is also the size that Window::inner_size reports before the view
  // is mapped.
  gtk_widget_set_size_request(GTK_WIDGET(rec->view), static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  gtk_container_add(GTK_CONTAINER(rec->window), GTK_WIDGET(rec->view));
  gtk_widget_show(GTK_WIDGET(rec->view));
  // Files dropped on the window are refused: the page gets no file that the user did not choose for it.
  gtk_drag_dest_unset(GTK_WIDGET(rec->view));
  // The window's signal handlers find their record through this key, so it is set before they are
  // connected. The pointer is not owned by the window. It stays valid when the unique_ptr moves
  // into impl->windows, because the record itself does not move.
  g_object_set_data(G_OBJECT(rec->window), "zeptu-rec", rec.get());
  g_signal_connect(rec->window, "delete-event", G_CALLBACK(on_delete), impl);
  g_signal_connect(rec->window, "configure-event", G_CALLBACK(on_configure), impl);
  g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(on_focus_in), impl);
  g_signal_connect(rec->window, "map", G_CALLBACK(on_map), impl);
  g_signal_connect(rec->window, "unmap", G_CALLBACK(on_unmap), impl);
  g_signal_connect(rec->window, "destroy", G_CALLBACK(on_destroy), impl);
  // GtkApplication keeps running while it holds a window, even a hidden one, so a hidden main
  // window is enough to keep the event loop alive.
  gtk_application_add_window(impl->gtk, rec->window);

  const std::string page = std::string(kOrigin) + "/" + cfg.page;
  webkit_web_view_load_uri(rec->view, page.c_str());
  // A window configured as visible appears at once; "main" is configured hidden and waits for the hook.
  if (cfg.visible) gtk_widget_show(GTK_WIDGET(rec->window));
  probe_note("window-created", {{"label", cfg.label}, {"visible", cfg.visible}});
  impl->windows.push_back(std::move(rec));
}

namespace {

void emit_window_event(App::Impl* impl, WindowRec* rec, WindowEvent& event) { impl->emit(rec, event); }

// Turns one JSON text from the page into an Invocation and routes it. Messages that are malformed
// before an id is known are dropped silently, as there is nothing to address an answer to. Once
// the Responder exists, a refusal is sent as a rejection.
void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  WindowRec* rec = impl->by_content(content);
  if (rec == nullptr || rec->view == nullptr) return;
  const char* page_uri = webkit_web_view_get_uri(rec->view);
  const std::string_view uri = page_uri ? page_uri : "";
  // Only pages of the packaged origin may invoke; anything else gets no answer at all.
  if (!is_packaged_uri(uri)) {
    probe_note("bridge-refused", {{"uri", std::string(uri)}});
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  const std::string text(raw ? raw : "");
  g_free(raw);
  auto parsed = common::parse_json(text, 256);
  if (!parsed || !parsed->is_object()) return;
  const common::Json& message = *parsed;
  const auto token = message.find("token");
  const auto id = message.find("id");
  const auto command = message.find("command");
  // The id must be an unsigned integer, so a negative, fractional or quoted id drops the message.
  // Token and command only have to be strings.
  if (token == message.end() || !token->is_string() || id == message.end() || !id->is_number_unsigned() ||
      command == message.end() || !command->is_string()) {
    return;
  }
  // Messages with the same token share one link; a different token means another page side and
  // gets a new link. Responders and channels made earlier hold the old link through their own
  // shared pointers and are not switched to the new one.
  if (!rec->link || rec->link->token != token->get<std::string>()) {
    rec->link = std::make_shared<PageLink>(impl->deliveries, token->get<std::string>(), rec->view);
  }
  Invocation call;
  call.command = command->get<std::string>();
  call.window_label = rec->label;
  call.link = rec->link;
  call.responder = Responder(rec->link, id->get<std::uint64_t>());
  // A string body takes precedence, and args are then not read, so call.args stays the empty
  // object. A body of another type is ignored and args are used instead.
  if (auto body = message.find("body"); body != message.end() && body->is_string()) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(body->get_ref<const std::string&>().c_str(), &size);
    // The size is passed explicitly because the bytes may contain zeros: "AAE=" decodes to the two
    // bytes 0 and 1, which a plain C string would cut to nothing.
    call.body = std::string(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
  } else if (auto args = message.find("args"); args != message.end()) {
    call.args = *args;
  }
  if (auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
    for (const auto& [name, v] : headers->items()) {
      if (!v.is_string()) continue;
      // Names are stored in lower case, so a handler must look them up that way: "X-Name" arrives
      // as "x-name". Two names that differ only in case are both kept, and values that are not
      // strings are skipped.
      gchar* lower = g_ascii_strdown(name.c_str(), -1);
      call.headers.emplace_back(lower, v.get<std::string>());
      g_free(lower);
    }
  }
  probe_note("command", {{"name", call.command}});
#ifdef ZEPTU_TEST_HOOKS
  // ZEPTU_TEST_DROP_COMMAND=name: that command's invocation is dropped unanswered on a task worker, as by a
  // handler that loses its responder.
  if (const char* dropped = g_getenv("ZEPTU_TEST_DROP_COMMAND"); dropped != nullptr && call.command == dropped) {
    // An Invocation can only be moved, as its Responder cannot be copied. Holding it through a
    // shared_ptr keeps the task's lambda copyable. The responder is destroyed together with the
    // task.
    impl->app->runtime().spawn([shared = std::make_shared<Invocation>(std::move(call))] {});
    return;
  }
#endif
  // A colon marks a command of the shell itself. It must pass the allow list for this window's
  // label before it runs. Names without a colon go to the application's dispatch and are not
  // checked against that list.
  if (call.command.find(':') != std::string::npos) {
    if (!impl->app->context().allow_list.allows(call.command, rec->label, true)) {
      call.responder.reject(call.command + " not allowed on window " + rec->label);
      return;
    }
    run_page_command(*impl, *rec, call);
    return;
  }
  // False means that nobody took the invocation over, so call still holds its responder and the
  // rejection can be sent from here.
  if (!impl->dispatch(call)) {
    call.responder.reject("command " + call.command + " not found");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Window handles.

namespace {
// The pointer is meant for the current call only. A Window keeps the label and not the record, so
// a handle that outlives its window fails with an error text when the label is no longer found.
WindowRec* lookup(App& app, const std::string& label) { return app.impl().find(label); }
std::string unavailable(const std::string& label) { return "window " + label + " is not available"; }
}  // namespace

bool Window::is_webview_window() const {
  WindowRec* rec = lookup(*app_, label_);
  // The checks go from left to right: the window's child is read only when a record with a live
  // view exists, since on_destroy clears both pointers together.
  return rec != nullptr && rec->view != nullptr && gtk_bin_get_child(GTK_BIN(rec->window)) == GTK_WIDGET(rec->view);
}

common::Result<PhysicalSize> Window::inner_size() const {
  WindowRec* rec = lookup(*app_, label_);
  if (rec == nullptr || rec->view == nullptr) return common::fail(unavailable(label_));
  GtkWidget* view = GTK_WIDGET(rec->view);
  int width = 0, height = 0;
  if (gtk_widget_get_mapped(view)) {
    width = gtk_widget_get_allocated_width(view);
    height = gtk_widget_get_allocated_height(view);
  } else {
    // Not shown yet: the size it is given when it is shown.
    gtk_widget_get_size_request(view, &width, &height);
  }
  // GTK sizes are in logical pixels and the result is in physical ones: 800 by 600 at scale 2
  // gives 1600 by 1200. An unset size request is reported as -1, which is raised to 0 before the
  // conversion to unsigned.
  const int scale = gtk_widget_get_scale_factor(view);
  return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                      static_cast<std::uint32_t>(std::max(height, 0) * scale)};
}

common::Result<double> Window::scale_factor() const {
  WindowRec* rec = lookup(*app_, label_);
  if (rec == nullptr || rec->view == nullptr) return common::fail(unavailable(label_));
  return static_cast<double>(std::max(gtk_widget_get_scale_factor(GTK_WIDGET(rec->view)), 1));
}

common::Result<void> Window::set_zoom(double zoom) const {
  WindowRec* rec = lookup(*app_, label_);
  if (rec == nullptr || rec->view == nullptr) return common::fail(unavailable(label_));
  // Written as a negation so that NaN is refused along with zero and negative values; a plain
  // "zoom <= 0" would let NaN through.
  if (!(zoom > 0)) return common::fail("invalid zoom factor");
  // An equal level is not set again, but the call still succeeds and the probe note is written in
  // both cases.
  if (webkit_web_view_get_zoom_level(rec->view) != zoom) webkit_web_view_set_zoom_level(rec->view, zoom);
  probe_note("zoom", {{"value", zoom}});
  return {};
}

common::Result<double> Window::zoom() const {
  WindowRec* rec = lookup(*app_, label_);
  if (rec == nullptr || rec->view == nullptr) return common::fail(unavailable(label_));
  return webkit_web_view_get_zoom_level(rec->view);
}

common::Result<void> Window::show() const {
  WindowRec* rec = lookup(*app_, label_);
  if (rec == nullptr) return common::fail(unavailable(label_));
  gtk_widget_show(GTK_WIDGET(rec->window));
  probe_note("shown", common::Json::object());
  return {};
}

common::Result<void> Window::hide() const {
  WindowRec* rec = lookup(*app_, label_);
  if (rec == nullptr) return common::fail(unavailable(label_));
#ifdef ZEPTU_TEST_HOOKS
  // This returns before GTK is called, so the window stays as it was and the caller sees an
  // ordinary failure.
  if (g_getenv("ZEPTU_TEST_HIDE_FAILS")) return common::fail("hiding is refused in this test");
#endif
  gtk_widget_hide(GTK_WIDGET(rec->window));
  probe_note("hidden", common::Json::object());
  return {};
}

common::Result<void> Window::set_focus() const {
  WindowRec* rec = lookup(*app_, label_);
  if (rec == nullptr) return common::fail(unavailable(label_));
  // Presenting raises the window, and shows it if it was hidden. The view then takes the keyboard
  // focus inside it, so typing reaches the page.
  gtk_window_present(rec->window);
  gtk_widget_grab_focus(GTK_WIDGET(rec->view));
  return {};
}

common::Result<bool> Window::is_visible() const {
  WindowRec* rec = lookup(*app_, label_);
  if (rec == nullptr) return common::fail(unavailable(label_));
  // This reads the widget's visible flag, as set by show and hide. A minimised or covered window
  // still counts as visible.
  return gtk_widget_get_visible(GTK_WIDGET(rec->window)) != FALSE;
}

common::Result<void*> Window::native_handle() const {
  WindowRec* rec = lookup(*app_, label_);
  if (rec == nullptr) return common::fail(unavailable(label_));
  // The pointer is borrowed: no reference is added, so the caller must not unref it or keep it
  // beyond the life of the window.
  return static_cast<void*>(rec->window);
}

}  // namespace shell
