/*
 * Runs the GTK application: it opens the configured windows, serves their pages from the packaged
 * assets and carries commands and answers between page script and native code. A script message is
 * checked, turned into an Invocation and handed to run_page_command or to the application's
 * dispatch. Answers and channel messages go through a locked queue, which the main thread empties
 * into the pages. GTK signal handlers translate window changes into WindowEvents. App::run
 * prepares the web context before the main loop starts; the first activation then creates the
 * windows and runs the setup hook.
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>

#include "shell/internal.hpp"
#include "shell/probe.hpp"

namespace shell {

// ---------------------------------------------------------------------------------------------------------
// Deliveries to pages: one queue per application, drained on the main thread in the order of sending.

namespace {

// With the default error handler `dump` throws on invalid UTF-8. Replacing such bytes lets text
// from files or other programs still reach the page.
std::string dump(const common::Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_ordered(const common::OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs once per scheduled source on the main thread, where WebKit has to be called. `data` is a
// heap-held shared_ptr, so the queue stays alive until the source is destroyed.
gboolean drain_deliveries(gpointer data) {
  auto* queue = static_cast<std::shared_ptr<DeliveryQueue>*>(data);
  std::deque<std::pair<std::shared_ptr<PageLink>, std::string>> items;
  {
    std::lock_guard lock((*queue)->mutex);
    // The items are taken and `scheduled` is cleared under one lock. An item added after that
    // finds the flag down and schedules a new drain; if the flag were cleared later, such an item
    // could be left without one. The scripts run outside the lock, so senders need not wait for
    // WebKit.
    items.swap((*queue)->items);
    (*queue)->scheduled = false;
  }
  for (auto& [link, script] : items) {
    // The weak reference gives a strong one or null. The view therefore cannot be finalized during
    // the call, and items for a view that is gone are dropped.
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&link->view));
    if (view == nullptr) continue;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    g_object_unref(view);
  }
  return G_SOURCE_REMOVE;
}

// Queues one script call for a page, such as `window.__zeptuDeliver("t","resolve",7,{"a":1})`.
// `payload` is pasted in as it stands, so it must already be valid JSON. The test in front makes
// the script do nothing on a page without the bridge function.
void deliver(const std::shared_ptr<PageLink>& link, std::string_view kind, std::uint64_t id, const std::string& payload) {
  std::string script = "window.__zeptuDeliver && window.__zeptuDeliver(" + dump(link->token) + ",\"" +
                       std::string(kind) + "\"," + std::to_string(id) + "," + payload + ");";
  bool schedule = false;
  {
    std::lock_guard lock(link->queue->mutex);
    // The queue entry holds a share of the link, so the link outlives a Responder that lets go of
    // it right after sending.
    link->queue->items.emplace_back(link, std::move(script));
    // At most one drain is pending: three sends before it runs give one source and three items,
    // handled in order.
    if (!link->queue->scheduled) {
      link->queue->scheduled = true;
      schedule = true;
    }
  }
  if (schedule) {
    // The default priority is used instead of the lower idle one, so deliveries do not wait behind
    // redrawing. The source gets its own shared_ptr to the queue, which the destroy function
    // frees.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_deliveries, new std::shared_ptr<DeliveryQueue>(link->queue),
                    [](gpointer p) { delete static_cast<std::shared_ptr<DeliveryQueue>*>(p); });
  }
}

}  // namespace

Responder::Responder(std::shared_ptr<PageLink> link, std::uint64_t id) : link_(std::move(link)), id_(id) {}

// The call held so far is rejected before it is overwritten, as nothing else would answer it any
// more. The self-assignment test keeps a responder from rejecting its own open call.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (!answered()) reject("the command ended without an answer");
    link_ = std::move(other.link_);
    sink_ = std::move(other.sink_);
    id_ = other.id_;
  }
  return *this;
}

// A call that is dropped on any path, for example with a job that never started, is still
// rejected, so the page does not wait for it forever.
Responder::~Responder() {
  if (!answered()) reject("the command ended without an answer");
}

// Sends the answer to the page link if there is one, otherwise to the sink, which runs directly on
// the calling thread. The target is given up in the process, so a further call finds nothing to
// send to.
void Responder::answer(bool resolved, const std::string& json) {
  if (link_) {
    deliver(link_, resolved ? "resolve" : "reject", id_, json);
    link_.reset();
  } else if (sink_) {
    // The sink is moved out and cleared before it is called, so a sink that comes back to this
    // responder cannot be run a second time.
    auto sink = std::move(sink_);
    sink_.reset();
    (*sink)(resolved, json);
  }
}

// The first answer counts. A later resolve or reject is ignored, so code with several exits may
// answer more than once.
void Responder::resolve(const common::Json& value) {
  if (!answered()) answer(true, dump(value));
}

void Responder::resolve_ordered(const common::OrderedJson& value) {
  if (!answered()) answer(true, dump_ordered(value));
}

void Responder::reject(std::string_view text) {
  // The text travels as a JSON string, so quotes and line breaks in it arrive escaped and cannot
  // break the delivery script.
  if (!answered()) answer(false, dump(common::Json(std::string(text))));
}

bool Channel::send(const common::Json& message) const { return send_text(dump(message)); }

bool Channel::send_ordered(const common::OrderedJson& message) const { return send_text(dump_ordered(message)); }

// False means that the channel has no link or its view is gone. True means only that the message
// was queued: the view can still go away before the drain, and the message is then dropped.
bool Channel::send_text(const std::string& json) const {
  if (!link_) return false;
  auto* view = g_weak_ref_get(&link_->view);
  if (view == nullptr) return false;
  // The reference served only to see whether the view exists; drain_deliveries takes its own
  // later.
  g_object_unref(view);
  deliver(link_, "message", id_, json);
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Argument decoding.

namespace {
// Gives the argument errors one form, for example "invalid argument `event` of command
// `event:listen`: the required key is missing".
std::string decode_error(const Invocation& call, std::string_view key, std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` of command `" + call.command + "`: " + std::string(reason);
}
// The result points into `call.args` and is valid only while that value is unchanged. Arguments
// that are not an object count as having no keys.
const common::Json* find_key(const Invocation& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(std::string(key));
  return it == call.args.end() ? nullptr : &*it;
}
std::string type_name(const common::Json& v) { return v.type_name(); }
}  // namespace

common::Result<std::string> required_string(const Invocation& call, std::string_view key) {
  const common::Json* v = find_key(call, key);
  if (v == nullptr) return common::fail(decode_error(call, key, "the required key is missing"));
  if (!v->is_string()) return common::fail(decode_error(call, key, "expected a string, got " + type_name(*v)));
  return v->get<std::string>();
}

common::Result<std::optional<std::string>> optional_string(const Invocation& call, std::string_view key) {
  const common::Json* v = find_key(call, key);
  // An absent key and an explicit null both mean "not given"; any other value that is not a string
  // is an error.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return common::fail(decode_error(call, key, "expected a string, got " + type_name(*v)));
  return std::optional<std::string>(v->get<std::string>());
}

common::Result<common::Json> required_value(const Invocation& call, std::string_view key) {
  const common::Json* v = find_key(call, key);
  if (v == nullptr) return common::fail(decode_error(call, key, "the required key is missing"));
  // An explicit null is a value here and is returned as such; only an absent key fails.
  return *v;
}

// A channel arrives as an object with a single key, so {"__zeptuChannel": 3} gives channel 3. The
// Channel takes the link of this call, so its messages go to the page that made the call and carry
// that page's token.
common::Result<Channel> Invocation::channel(std::string_view key) const {
  const common::Json* v = find_key(*this, key);
  if (v == nullptr) return common::fail(decode_error(*this, key, "the required key is missing"));
  const common::Json* id = v->is_object() && v->size() == 1 && v->contains("__zeptuChannel") ? &(*v)["__zeptuChannel"]
                                                                                              : nullptr;
  // Negative ids are refused before the conversion to unsigned, which would turn -1 into a huge
  // id.
  if (id == nullptr || !id->is_number_integer() || id->get<std::int64_t>() < 0) {
    return common::fail(decode_error(*this, key, "expected a channel"));
  }
  return Channel(link, id->get<std::uint64_t>());
}

// ---------------------------------------------------------------------------------------------------------
// The GTK side.

namespace {

// Environment variable by which a restarted copy recognises itself. App::run sets it for the new
// process and clears it again on start.
constexpr const char* kRestartMarker = "ZEPTU_RESTARTED";

bool is_packaged_uri(std::string_view uri) {
  const std::string prefix = std::string(kOrigin) + "/";
  return uri.starts_with(prefix) || uri == kOrigin;
}

// The decoded path of a packaged request, "/index.html" for the root.
std::optional<std::string> request_path(std::string_view uri) {
  if (!is_packaged_uri(uri)) return std::nullopt;
  std::string_view rest = uri.substr(kOrigin.size());
  // Query and fragment are cut off before decoding, so an encoded %3F stays part of the name:
  // "/a%3Fb?v=1" gives "/a?b".
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") return std::string("/index.html");
  // GLib returns null for a broken escape and for an encoded zero byte. The request then counts as
  // one for an unknown path.
  char* decoded = g_uri_unescape_string(std::string(rest).c_str(), nullptr);
  if (decoded == nullptr) return std::nullopt;
  std::string path(decoded);
  g_free(decoded);
  return path;
}

// Finishes the request with an empty 404. WebKit keeps its own reference to the response, so the
// local ones are released here.
void respond_missing(WebKitURISchemeRequest* request) {
  GInputStream* stream = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Serves a packaged asset to WebKit. Each way out finishes the request, since the page would
// otherwise wait for it. The decoded path is only a key into the asset table, and an asset that
// cannot be read is answered like an unknown one.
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
  // WebKit reads the stream after this function has returned, so the bytes move to the heap. The
  // GBytes owns the string through its free function, and the stream keeps the GBytes alive until
  // it has been read.
  auto* body = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  const std::string type(app_config::content_type(*path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With its own headers a response takes its type from them, so the type goes there too.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The policy goes with every asset that is served, so it does not depend on the page declaring
  // it.
  soup_message_headers_append(headers, "Content-Security-Policy", impl->app->context().csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// Keeps the view on packaged pages. TRUE tells WebKit that the decision was made here; FALSE, for
// the remaining kinds such as responses, leaves it to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A null address becomes an empty one, which matches none of the permitted targets and is
    // refused.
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

// Returning no view makes WebKit give up the request for a new window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  probe_note("new-window-refused", {{"uri", uri ? uri : ""}});
  return nullptr;
}

// Declared ahead because create_window and the signal handlers use these two before their
// definitions.
void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data);

void emit_window_event(App::Impl* impl, WindowRec* rec, WindowEvent& event);

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto* rec = static_cast<WindowRec*>(g_object_get_data(G_OBJECT(widget), "zeptu-rec"));
  if (rec == nullptr) return FALSE;
  WindowEvent event(WindowEventKind::CloseRequested);
  emit_window_event(impl, rec, event);
  // TRUE stops GTK from destroying the window. The event is passed by reference, so a handler's
  // wish to keep the window open can be read here once emit has returned.
  return event.close_prevented() ? TRUE : FALSE;
}

void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  WindowRec* rec = impl->by_view(WEBKIT_WEB_VIEW(widget));
  if (rec == nullptr) return;
  const int scale = gtk_widget_get_scale_factor(widget);
  // GTK allocates again without any change in size, so only a size that differs from the last one
  // becomes a Resized event. The comparison is in GTK units; the scale is not part of it.
  if (allocation->width == rec->last_width && allocation->height == rec->last_height) return;
  rec->last_width = allocation->width;
  rec->last_height = allocation->height;
  rec->last_scale = scale;
  WindowEvent event(WindowEventKind::Resized);
  emit_window_event(impl, rec, event);
}

void on_scale_changed(GObject* object, GParamSpec*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  WindowRec* rec = impl->by_view(WEBKIT_WEB_VIEW(object));
  if (rec == nullptr) return;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(object));
  // A notification can come without a new value. A scale that on_size_allocate has already stored
  // also counts as known and raises no event.
  if (scale == rec->last_scale) return;
  rec->last_scale = scale;
  WindowEvent event(WindowEventKind::ScaleFactorChanged);
  emit_window_event(impl, rec, event);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* configure, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto* rec = static_cast<WindowRec*>(g_object_get_data(G_OBJECT(widget), "zeptu-rec"));
  if (rec == nullptr) return FALSE;
  // Configure events also come when only the size changes, so Moved is sent only for a new
  // position. FALSE is returned in any case, because GTK's own handler must still process the
  // event.
  if (configure->x != rec->last_x || configure->y != rec->last_y) {
    rec->last_x = configure->x;
    rec->last_y = configure->y;
    WindowEvent event(WindowEventKind::Moved);
    emit_window_event(impl, rec, event);
  }
  return FALSE;
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto* rec = static_cast<WindowRec*>(g_object_get_data(G_OBJECT(widget), "zeptu-rec"));
  if (rec != nullptr) {
    WindowEvent event(WindowEventKind::Focused);
    emit_window_event(impl, rec, event);
  }
  return FALSE;
}

void on_map(GtkWidget* widget, gpointer) {
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  probe_note("mapped", {{"x", x}, {"y", y}, {"width", w}, {"height", h}});
}

void on_unmap(GtkWidget*, gpointer) { probe_note("unmapped", common::Json::object()); }

// Handlers get the Destroyed event while the record still points to the window. Afterwards both
// pointers are cleared but the record stays in the list, so code that walks the windows has to
// test for null.
void on_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto* rec = static_cast<WindowRec*>(g_object_get_data(G_OBJECT(widget), "zeptu-rec"));
  if (rec == nullptr) return;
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
  // The buffer must hold four bytes per pixel, so a 32x32 icon needs exactly 4096. A shorter one
  // would let the pixbuf read past its end.
  if (icon.width <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return nullptr;
  // The pixbuf borrows the pixels and has no function to free them, so `icon` must outlive it.
  // Here it lives in the application context.
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                  icon.width * 4, nullptr, nullptr);
}

// Builds one window from the inside out: content manager with the bridge, web view, then the
// toplevel around it. The page is loaded even if the window stays hidden, so it can be ready by
// the time the window is shown.
void create_window(App::Impl* impl, const app_config::WindowConfig& cfg, bool automation) {
  auto rec = std::make_unique<WindowRec>();
  rec->label = cfg.label;
  rec->content = webkit_user_content_manager_new();
  WebKitUserScript* script = nullptr;
  {
    const std::string allow = std::string(kOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    const std::string source(bridge_script());
    // The bridge goes only into the top frame of packaged pages, and before the page's own scripts
    // run, so they find it in place from the start.
    script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  }
  webkit_user_content_manager_add_script(rec->content, script);
  webkit_user_script_unref(script);
  // The signal is connected before the handler is registered, so no message can arrive while
  // nobody listens.
  g_signal_connect(rec->content, "script-message-received::zeptu", G_CALLBACK(on_script_message), impl);
  webkit_user_content_manager_register_script_message_handler(rec->content, "zeptu");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef ZEPTU_TEST_HOOKS
  if (g_getenv("ZEPTU_TEST_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

  // The web context, the content manager and the automation flag can be given only at
  // construction, hence g_object_new with properties instead of setters.
  rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context,
                                           "user-content-manager", rec->content, "settings", settings,
                                           "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // GdkRGBA takes channels from 0 to 1, so the byte values are divided by 255: 247 becomes about
  // 0.97.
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
  // The configured size is requested for the view, not the window, so it excludes the decorations.
  // Window::inner_size reads this request back until the view is mapped.
  gtk_widget_set_size_request(GTK_WIDGET(rec->view), static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  gtk_container_add(GTK_CONTAINER(rec->window), GTK_WIDGET(rec->view));
  // The view is shown now although the window may stay hidden; showing the window later is then
  // enough to make both appear.
  gtk_widget_show(GTK_WIDGET(rec->view));
  // Files dropped on the window are refused: the page gets no file that the user did not choose for it.
  gtk_drag_dest_unset(GTK_WIDGET(rec->view));
  // A plain pointer without ownership. The record belongs to `impl->windows`, and moving the
  // unique_ptr into that list below does not change the record's address.
  g_object_set_data(G_OBJECT(rec->window), "zeptu-rec", rec.get());
  g_signal_connect(rec->window, "delete-event", G_CALLBACK(on_delete), impl);
  g_signal_connect(rec->window, "configure-event", G_CALLBACK(on_configure), impl);
  g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(on_focus_in), impl);
  g_signal_connect(rec->window, "map", G_CALLBACK(on_map), impl);
  g_signal_connect(rec->window, "unmap", G_CALLBACK(on_unmap), impl);
  g_signal_connect(rec->window, "destroy", G_CALLBACK(on_destroy), impl);
  // A GtkApplication runs as long as it has windows, so a hidden window keeps it running, while
  // destroying the last one ends the main loop.
  gtk_application_add_window(impl->gtk, rec->window);

  const std::string page = std::string(kOrigin) + "/" + cfg.page;
  webkit_web_view_load_uri(rec->view, page.c_str());
  // A window configured as visible appears at once; "main" is configured hidden and waits for the hook.
  if (cfg.visible) gtk_widget_show(GTK_WIDGET(rec->window));
  probe_note("window-created", {{"label", cfg.label}, {"visible", cfg.visible}});
  impl->windows.push_back(std::move(rec));
}

void emit_window_event(App::Impl* impl, WindowRec* rec, WindowEvent& event) { impl->emit(rec, event); }

// Entry point for calls from the page. The message is a JSON string with `token`, `id`, `command`
// and optionally `body`, `args` and `headers`. Until the id is known there is nobody to answer, so
// malformed messages are dropped silently; from the Responder on, each call gets an answer.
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
  if (token == message.end() || !token->is_string() || id == message.end() || !id->is_number_unsigned() ||
      command == message.end() || !command->is_string()) {
    return;
  }
  // A different token starts a new link. Calls that are still running keep the earlier link, so
  // their answers carry the earlier token and can be told apart from those for the present page.
  if (!rec->link || rec->link->token != token->get<std::string>()) {
    rec->link = std::make_shared<PageLink>(impl->deliveries, token->get<std::string>(), rec->view);
  }
  Invocation call;
  call.command = command->get<std::string>();
  call.window_label = rec->label;
  call.link = rec->link;
  // Created before any check of the command, so refusals below can be answered, and so is a call
  // that a handler drops.
  call.responder = Responder(rec->link, id->get<std::uint64_t>());
  // A string `body` holds raw bytes as base64, for example "aGk=" for "hi", and takes precedence:
  // `args` is then not read. The explicit size matters because the decoded bytes may contain
  // zeros.
  if (auto body = message.find("body"); body != message.end() && body->is_string()) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(body->get_ref<const std::string&>().c_str(), &size);
    call.body = std::string(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
  } else if (auto args = message.find("args"); args != message.end()) {
    call.args = *args;
  }
  if (auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
    for (const auto& [name, v] : headers->items()) {
      if (!v.is_string()) continue;
      // Names are lowered so that handlers can look them up in one spelling: "Content-Type"
      // arrives as "content-type". The ASCII version does not depend on the user's locale.
      gchar* lower = g_ascii_strdown(name.c_str(), -1);
      call.headers.emplace_back(lower, v.get<std::string>());
      g_free(lower);
    }
  }
  probe_note("command", {{"name", call.command}});
  // A colon marks the shell's own page commands, which need a grant in the allow-list for this
  // window. Names without one belong to the application and go to its dispatch.
  if (call.command.find(':') != std::string::npos) {
    if (!impl->app->context().allow_list.allows(call.command, rec->label, true)) {
      call.responder.reject(call.command + " not allowed on window " + rec->label);
      return;
    }
    run_page_command(*impl, *rec, call);
    return;
  }
  // dispatch returns false for a name it does not know, and the call is then answered here.
  if (!impl->dispatch(call)) {
    call.responder.reject("command " + call.command + " not found");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Window handles.

namespace {
// A Window holds only the application and a label, and looks its record up on each call. A handle
// may therefore outlive its window and then yields an error instead of a dangling pointer.
WindowRec* lookup(App& app, const std::string& label) { return app.impl().find(label); }
std::string unavailable(const std::string& label) { return "window " + label + " is not available"; }
}  // namespace

bool Window::is_webview_window() const {
  WindowRec* rec = lookup(*app_, label_);
  // The view must still be the window's child, not merely exist.
  return rec != nullptr && rec->view != nullptr && gtk_bin_get_child(GTK_BIN(rec->window)) == GTK_WIDGET(rec->view);
}

// The size in physical pixels: a view of 900x600 at scale 2 gives 1800x1200. Once mapped the real
// allocation counts, before that the size requested in create_window.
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
  const int scale = gtk_widget_get_scale_factor(view);
  // GTK reports -1 for a size that was never requested. Raising it to 0 keeps the conversion to
  // unsigned from producing a huge number.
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
  // Written as a negation so that NaN is refused together with zero and negative factors.
  if (!(zoom > 0)) return common::fail("invalid zoom factor");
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
  if (g_getenv("ZEPTU_TEST_HIDE_FAILS")) return common::fail("hiding is refused in this test");
#endif
  gtk_widget_hide(GTK_WIDGET(rec->window));
  probe_note("hidden", common::Json::object());
  return {};
}

common::Result<void> Window::set_focus() const {
  WindowRec* rec = lookup(*app_, label_);
  if (rec == nullptr) return common::fail(unavailable(label_));
  // Presenting raises the window and also shows it if it was hidden. The focus then goes to the
  // view, so that key presses reach the page.
  gtk_window_present(rec->window);
  gtk_widget_grab_focus(GTK_WIDGET(rec->view));
  return {};
}

common::Result<bool> Window::is_visible() const {
  WindowRec* rec = lookup(*app_, label_);
  if (rec == nullptr) return common::fail(unavailable(label_));
  return gtk_widget_get_visible(GTK_WIDGET(rec->window)) != FALSE;
}

common::Result<void*> Window::native_handle() const {
  WindowRec* rec = lookup(*app_, label_);
  if (rec == nullptr) return common::fail(unavailable(label_));
  // The GtkWindow is lent without a reference of its own, so the pointer must not be used after
  // the window is destroyed.
  return static_cast<void*>(rec->window);
}

// ---------------------------------------------------------------------------------------------------------
// The folder chooser.

void pick_folder(App& app, std::function<void(std::optional<std::string>)> done) {
  // The chooser does not block: this function returns at once, and `done` runs on the main thread
  // when the user has answered. Without a main window the dialog has no parent.
  WindowRec* parent = app.impl().find("main");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, parent ? parent->window : nullptr,
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The callback must outlive this function, so it goes to the heap; the response handler deletes
  // it after its single use.
  auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                     std::optional<std::string> chosen;
                     // Any other response, such as cancelling or closing the dialog, leaves
                     // `chosen` empty, and the callback runs with no value.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         // A file name on Linux may hold any bytes. Invalid UTF-8 is replaced so
                         // that the result can be passed on as text.
                         gchar* valid = g_utf8_make_valid(name, -1);
                         chosen = valid;
                         g_free(valid);
                         g_free(name);
                       }
                     }
                     (*cb)(std::move(chosen));
                     delete cb;
                     // GTK does not own a native chooser, so the reference from its creation keeps
                     // it alive while it is open and is released here.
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
  // Callbacks reach the App through this pointer, so the App must keep its address for as long as
  // they can run.
  impl_->app = this;
}

// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
App::~App() = default;

std::optional<Window> App::get_webview_window(std::string_view label) {
  Window window(*this, std::string(label));
  if (!window.is_webview_window()) return std::nullopt;
  return window;
}

common::Result<std::filesystem::path> App::app_data_dir() const {
  if (options_.data_dir.empty()) return common::fail("unknown path: the application data directory cannot be resolved");
  return options_.data_dir;
}

// Hands work to the main loop from any thread. The function never runs inside this call, not even
// on the main thread, and it runs only if the loop gets to it. The destroy function frees the copy
// in either case.
void App::run_on_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void App::restart() {
  run_on_main([this] {
    // Only sets the flag and ends the main loop. App::run starts the new process once the loop has
    // returned and the windows are gone.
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
  // A driver that asks for a view gets an existing one: "main" if present, else the first
  // window's. That view was created with the automation flag from the same option, which WebKit
  // requires of views under automation.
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
  // GLib copies what it needs when the entries are added. `data`, the Impl pointer, is handed to
  // each action as its last argument.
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
         // With no active window, for example while it is hidden, the main window is taken
         // instead.
         if (active == nullptr) {
           if (WindowRec* rec = impl->find("main")) active = rec->window;
         }
         // gtk_window_close raises a delete-event, so the shortcut passes through on_delete and
         // can be prevented like a click on the close button.
         if (active != nullptr) gtk_window_close(active);
       },
       nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(application), kEntries, G_N_ELEMENTS(kEntries), data);
  const char* quit[] = {"<Primary>q", nullptr};
  const char* close[] = {"<Primary>w", nullptr};
  // "app." is the prefix GTK gives to an application's own actions, and <Primary> is the Control
  // key on Linux.
  gtk_application_set_accels_for_action(GTK_APPLICATION(application), "app.quit", quit);
  gtk_application_set_accels_for_action(GTK_APPLICATION(application), "app.close-window", close);
}

// GTK activates the application on its first start and again when a second launch is forwarded to
// this process. Only the first time creates windows and runs the setup; later ones just send
// Reopen.
void on_activate(GtkApplication*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  App& app = *impl->app;
  if (impl->started) {
    probe_note("reopen", common::Json::object());
    if (impl->run_handler) impl->run_handler(app, RunEvent::Reopen);
    return;
  }
  impl->started = true;
  // The windows exist before the setup hook runs, so the hook can look them up by label.
  impl->create_windows();
  probe_note("setup-start", common::Json::object());
  if (impl->setup()) {
    auto outcome = impl->setup()(app);
    if (!outcome) {
      std::fprintf(stderr, "Failed to setup app: %s\n", outcome.error().c_str());
      std::fflush(stderr);
      // A failed setup ends the application without a Ready event. App::run returns this status in
      // preference to that of the main loop.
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

// Runs the application until it ends and returns its exit status. The web context, its scheme and
// the signal handlers are in place before the main loop starts, because the first activation
// creates windows that load pages at once.
int App::run(RunEventHandler handler) {
  impl_->run_handler = std::move(handler);
  // A restart starts the new copy while this one may still hold the application's name on the session bus:
  // every copy lets itself be replaced, and the restarted one (marked in its environment) takes the name over.
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_DEFAULT_FLAGS | G_APPLICATION_ALLOW_REPLACEMENT);
  if (g_getenv(kRestartMarker) != nullptr) {
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_REPLACE);
    // Cleared at once so that processes started from here do not inherit the mark and take the
    // name over themselves.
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
    g_object_unref(manager);
  } else {
    impl_->web_context = webkit_web_context_new();
  }
  // The scheme has to be known before the first page is loaded. The handler gets the Impl as a
  // plain pointer, which belongs to this App.
  webkit_web_context_register_uri_scheme(impl_->web_context, std::string(kScheme).c_str(), on_scheme_request,
                                         impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  // WebKit then treats packaged pages as a secure origin, as it does with https.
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
  std::string executable = std::filesystem::read_symlink("/proc/self/exe", exe_error).string();
  // If the link cannot be read, the link itself serves as the path to start.
  if (exe_error || executable.empty()) executable = "/proc/self/exe";
  // Blocks until the application quits or its last window is destroyed.
  const int status = g_application_run(G_APPLICATION(impl_->gtk), 1, argv);
  // Exit is sent while the windows and the GtkApplication still exist, so the handler can still
  // use them.
  if (impl_->run_handler) impl_->run_handler(*this, RunEvent::Exit);
  for (auto& rec : impl_->windows) {
    // Quitting leaves windows in place. Destroying them here runs on_destroy, so each still sends
    // its Destroyed event, after Exit.
    if (rec->window != nullptr) gtk_widget_destroy(GTK_WIDGET(rec->window));
  }
  const bool restart = impl_->restart;
  g_object_unref(impl_->gtk);
  // Cleared so that restart and quit, which test this pointer, do not touch the released
  // application.
  impl_->gtk = nullptr;
  if (restart) {
    // Start the program again (it takes the name over from this copy), then end.
    char* args[] = {executable.data(), nullptr};
    // The mark is put into a copy of the environment that only the new process receives; this
    // process keeps its own unchanged. g_environ_setenv takes the list over and returns the one to
    // free.
    gchar** env = g_environ_setenv(g_get_environ(), kRestartMarker, "1", TRUE);
    GError* error = nullptr;
    const gboolean spawned = g_spawn_async(nullptr, args, env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
    g_strfreev(env);
    // A failed start is only reported; this copy ends all the same.
    if (!spawned) {
      std::fprintf(stderr, "Zeptu could not restart: %s\n", error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
  }
  // A status set by a failed setup wins: 101 is returned even when the main loop itself ended with
  // 0.
  return impl_->exit_status != 0 ? impl_->exit_status : status;
}

}  // namespace shell
