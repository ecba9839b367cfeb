// The shell's own page commands that the allow-list grants: application queries, page events, path
// helpers, web-view and window queries and the window drag. Menus, tray icons and images are not part of
// this shell: those commands answer that they are not available.
#include <filesystem>

#include "platform/paths.hpp"
#include "shell/internal.hpp"

namespace shell {

namespace {

namespace fs = std::filesystem;
using common::Json;

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json point_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// A null monitor becomes JSON null, because GDK returns null when no monitor matches. GDK geometry
// is in application pixels while the page gets physical ones, so each value is multiplied by this
// monitor's scale: 1920x1080 at scale 2 is reported as 3840x2160.
Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"position", point_json(geometry.x * scale, geometry.y * scale)},
              {"size", size_json(geometry.width * scale, geometry.height * scale)},
              {"scaleFactor", scale},
              {"workArea", Json{{"position", point_json(work.x * scale, work.y * scale)},
                                {"size", size_json(work.width * scale, work.height * scale)}}}};
}

// Resolves a directory name from the page to a path. An unset home or data directory gives an
// error, not a relative path that would depend on the current directory. The returned directory
// need not exist.
common::Result<fs::path> base_directory(std::string_view name) {
  const auto paths = platform::paths();
  const fs::path home = paths->home.value_or(fs::path());
  // An empty `sub` still appends a separator, so "home" gives /home/u/ for the home directory
  // /home/u.
  auto need_home = [&](fs::path sub) -> common::Result<fs::path> {
    if (home.empty()) return common::fail("unknown path: the home directory cannot be resolved");
    return home / sub;
  };
  if (name == "appData" || name == "appLocalData" || name == "appConfig") {
    if (paths->data_dir.empty()) return common::fail("unknown path: the application data directory cannot be resolved");
    return paths->data_dir;
  }
  if (name == "home") return need_home("");
  if (name == "temp") return fs::temp_directory_path();
  // The general data directory is taken as the parent of the application's own:
  // /home/u/.local/share/x gives /home/u/.local/share. The home directory is used only when there
  // is no application data directory.
  if (name == "data" || name == "localData") return paths->data_dir.empty() ? need_home(".local/share") : common::Result<fs::path>(paths->data_dir.parent_path());
  if (name == "config") return need_home(".config");
  if (name == "cache") return need_home(".cache");
  // The cache folder takes the last component of the data directory as its name, so .local/share/x
  // goes with .cache/x.
  if (name == "appCache") return need_home(fs::path(".cache") / paths->data_dir.filename());
  if (name == "desktop") return need_home("Desktop");
  if (name == "document") return need_home("Documents");
  if (name == "download") return need_home("Downloads");
  return common::fail("unknown path: the base directory " + std::string(name) + " is not known");
}

// Path helpers for the page. Normalising works on the text alone: "a/../b" becomes "b" without a
// look at the disk, so symbolic links are not followed.
common::Result<Json> path_command(std::string_view name, const Invocation& call) {
  if (name == "join" || name == "resolve") {
    ZEPTU_ASSIGN_OR_RETURN(const Json list, required_value(call, "paths"));
    if (!list.is_array()) return common::fail("invalid argument `paths` of command `" + call.command + "`: expected an array");
    fs::path out;
    for (const auto& part : list) {
      if (!part.is_string()) return common::fail("invalid argument `paths` of command `" + call.command + "`: expected strings");
      // The `/` operator of std::filesystem drops the left side when the right side is absolute.
      // "join" therefore strips the root of later parts, so "/a" and "/b" give "/a/b", while
      // "resolve" keeps the operator's rule and gives "/b". The first part keeps its root, as
      // `out` is still empty then.
      out = name == "join" && !out.empty() && fs::path(part.get<std::string>()).is_absolute()
                ? out / fs::path(part.get<std::string>()).relative_path()
                : out / part.get<std::string>();
    }
    // A relative result is completed with the process's current directory.
    if (name == "resolve") out = fs::absolute(out).lexically_normal();
    return Json(out.lexically_normal().string());
  }
  if (name == "resolve_directory") {
    ZEPTU_ASSIGN_OR_RETURN(const std::string dir, required_string(call, "directory"));
    ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> sub, optional_string(call, "path"));
    ZEPTU_ASSIGN_OR_RETURN(const fs::path base, base_directory(dir));
    return Json((sub.has_value() ? base / *sub : base).lexically_normal().string());
  }
  // The commands below share the required `path`, so an unknown name without that argument is
  // answered with the argument error, not with "not found".
  ZEPTU_ASSIGN_OR_RETURN(const std::string path, required_string(call, "path"));
  const fs::path p(path);
  if (name == "basename") {
    std::string base = p.filename().string();
    // `ext` is compared as a plain suffix, dot included: "a.txt" with ".txt" gives "a", and with
    // "txt" gives "a.". An `ext` that is not a string is ignored like an absent one.
    if (auto ext = optional_string(call, "ext"); ext && ext->has_value() && base.ends_with(**ext)) {
      base.resize(base.size() - (*ext)->size());
    }
    return Json(base);
  }
  if (name == "dirname") return Json(p.parent_path().string());
  if (name == "extname") {
    // Only the last extension counts, so "a.tar.gz" gives "gz". A leading dot starts no extension,
    // so ".profile" is answered with the error.
    const std::string ext = p.extension().string();
    if (ext.empty()) return common::fail("the path has no extension");
    return Json(ext.substr(1));
  }
  if (name == "is_absolute") return Json(p.is_absolute());
  if (name == "normalize") return Json(p.lexically_normal().string());
  return common::fail("command " + call.command + " not found");
}

// Answers queries from live GTK state where GTK has it and from the window's configuration
// otherwise. It needs a non-null `rec.window`. Sizes and positions leave here in physical pixels,
// that is GTK units times `scale`.
common::Result<Json> window_command(std::string_view name, App::Impl& impl, WindowRec& rec, const Invocation& call) {
  GtkWindow* window = rec.window;
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  // A window that is not realized yet has no GDK window. Its state then counts as 0, so the
  // fullscreen, minimized and maximized queries answer false, and the geometry queries that need
  // it answer zeros.
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  // Null when the configuration has no window of this label; the queries that use it then answer
  // with a fixed default.
  const app_config::WindowConfig* cfg = impl.app->context().window(rec.label);
  if (name == "get_all_windows") {
    Json labels = Json::array();
    for (auto& w : impl.windows) {
      // A destroyed window keeps its record in the list with a null pointer (see on_destroy), so
      // it has to be skipped here.
      if (w->window) labels.push_back(w->label);
    }
    return labels;
  }
  if (name == "scale_factor") return Json(scale);
  if (name == "inner_size") {
    // Taken from the Window handle so that page and native code get the same figure, also while
    // the window is not yet mapped.
    ZEPTU_ASSIGN_OR_RETURN(const PhysicalSize size, Window(*impl.app, rec.label).inner_size());
    return size_json(int(size.width), int(size.height));
  }
  if (name == "outer_size") {
    if (gdk == nullptr) return size_json(0, 0);
    GdkRectangle frame;
    // The frame extents include the window manager's decorations, which inner_size leaves out.
    gdk_window_get_frame_extents(gdk, &frame);
    return size_json(frame.width * scale, frame.height * scale);
  }
  if (name == "inner_position" || name == "outer_position") {
    if (gdk == nullptr) return point_json(0, 0);
    int x = 0, y = 0;
    if (name == "inner_position") {
      // The origin is where the content begins on the screen; the frame used for the outer
      // position begins at the decorations.
      gdk_window_get_origin(gdk, &x, &y);
    } else {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      x = frame.x;
      y = frame.y;
    }
    return point_json(x * scale, y * scale);
  }
  if (name == "is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (name == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (name == "is_maximized") return Json((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  if (name == "is_focused") return Json(gtk_window_is_active(window) != FALSE);
  if (name == "is_decorated") return Json(gtk_window_get_decorated(window) != FALSE);
  if (name == "is_resizable") return Json(gtk_window_get_resizable(window) != FALSE);
  if (name == "is_maximizable") return Json(cfg ? cfg->maximizable : false);
  if (name == "is_minimizable") return Json(cfg ? cfg->minimizable : true);
  if (name == "is_closable") return Json(gtk_window_get_deletable(window) != FALSE);
  if (name == "is_visible") return Json(gtk_widget_get_visible(widget) != FALSE);
  if (name == "is_enabled") return Json(gtk_widget_get_sensitive(widget) != FALSE);
  if (name == "is_always_on_top") return Json(cfg ? cfg->always_on_top : false);
  if (name == "title") return Json(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
  if (name == "theme") return Json(cfg && !cfg->theme.empty() ? cfg->theme : "light");
  if (name == "current_monitor") {
    // Without a GDK window the primary monitor stands in. GDK may know no primary monitor either,
    // and monitor_json turns that null into JSON null.
    return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display));
  }
  if (name == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (name == "available_monitors") {
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
  }
  if (name == "monitor_from_point") {
    // `contains` has to come first: `operator[]` on a const JSON object must not be given an
    // absent key.
    const Json* x = call.args.is_object() && call.args.contains("x") ? &call.args["x"] : nullptr;
    const Json* y = call.args.is_object() && call.args.contains("y") ? &call.args["y"] : nullptr;
    if (!x || !y || !x->is_number() || !y->is_number()) {
      return common::fail("invalid argument `x` of command `" + call.command + "`: expected numbers x and y");
    }
    // The page sends physical pixels and GDK expects application pixels, so this reverses the
    // scaling of the answers: x = 3000 at scale 2 looks up 1500.
    return monitor_json(gdk_display_get_monitor_at_point(display, int(x->get<double>() / scale), int(y->get<double>() / scale)));
  }
  if (name == "cursor_position") {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return point_json(x * scale, y * scale);
  }
  if (name == "activity_name" || name == "scene_identifier") return Json(nullptr);  // no such thing here
  if (name == "toggle_maximize") return Json(nullptr);  // the window is not maximizable
  if (name == "start_dragging") {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    // The drag takes the pointer's root coordinates in GDK units, so unlike the answers above they
    // are not scaled. Button 1 is the primary button that the user holds. The message from the
    // page carries no event time, hence GDK_CURRENT_TIME.
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    return Json(nullptr);
  }
  return common::fail("command " + call.command + " not found");
}

// Serves both the "app" and the "event" group from one listener list. Listeners of the "app" group
// are stored with an "app:" prefix, and their removal reads the key `id` instead of `eventId`.
common::Result<Json> event_command(std::string_view group, std::string_view name, App::Impl& impl, Invocation& call) {
  const bool app_group = group == "app";
  if (name == "listen" || name == "register_listener") {
    ZEPTU_ASSIGN_OR_RETURN(const std::string event, required_string(call, "event"));
    ZEPTU_ASSIGN_OR_RETURN(const Channel channel, call.channel("handler"));
    // The id is taken only after both arguments have decoded, so a refused registration leaves no
    // listener behind.
    const std::uint64_t id = impl.next_listener++;
    impl.listeners.push_back(Listener{id, (app_group ? "app:" : "") + event, channel});
    return Json(id);
  }
  if (name == "unlisten" || name == "remove_listener") {
    const Json* id = call.args.is_object() && call.args.contains(app_group ? "id" : "eventId")
                         ? &call.args[app_group ? "id" : "eventId"]
                         : nullptr;
    // The JSON parser stores a non-negative whole number as unsigned, so -1 and 1.0 are both
    // refused here.
    if (id == nullptr || !id->is_number_unsigned()) {
      return common::fail("invalid argument `" + std::string(app_group ? "id" : "eventId") + "` of command `" +
                          call.command + "`: expected a listener id");
    }
    // An id that matches no listener is no error, so removing the same listener twice succeeds.
    std::erase_if(impl.listeners, [&](const Listener& l) { return l.id == id->get<std::uint64_t>(); });
    return Json(nullptr);
  }
  if (name == "emit" || name == "emit_to") {
    ZEPTU_ASSIGN_OR_RETURN(const std::string event, required_string(call, "event"));
    const Json payload = call.args.is_object() && call.args.contains("payload") ? call.args["payload"] : Json(nullptr);
    for (const Listener& l : impl.listeners) {
      // Names must match exactly as stored: emitting "x" does not reach a listener that the "app"
      // group registered for "x", as that one is stored as "app:x".
      if (l.event == event) l.channel.send(Json{{"event", event}, {"id", l.id}, {"payload", payload}});
    }
    return Json(nullptr);
  }
  return common::fail("command " + call.command + " not found");
}

}  // namespace

// Splits the command at its first colon, so "event:listen" becomes group "event" and name
// "listen", and answers the call once at the end. The caller has already asked the allow-list and
// passes only commands that hold a colon.
void run_page_command(App::Impl& impl, WindowRec& rec, Invocation& call) {
  const std::string& full = call.command;
  const std::size_t colon = full.find(':');
  const std::string group = full.substr(0, colon);
  const std::string name = full.substr(colon + 1);
  // A placeholder; each branch below replaces it before the answer is sent.
  common::Result<Json> outcome = common::fail("");
  const auto& ctx = impl.app->context();
  if (group == "app") {
    if (name == "name") outcome = Json(ctx.product_name);
    else if (name == "version") outcome = Json(ctx.version_text);
    else if (name == "identifier") outcome = Json(ctx.identifier);
    else if (name == "bundle_type") outcome = Json(nullptr);
    else if (name == "shell_version")
      outcome = Json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
                     std::to_string(webkit_get_micro_version()));
    else if (name == "supports_multiple_windows") outcome = Json(false);
    else outcome = event_command(group, name, impl, call);
  } else if (group == "event") {
    outcome = event_command(group, name, impl, call);
  } else if (group == "resources") {
    outcome = Json(nullptr);
  } else if (group == "path") {
    outcome = path_command(name, call);
  } else if (group == "webview") {
    if (name == "get_all_webviews") {
      Json list = Json::array();
      for (auto& w : impl.windows) {
        // A window holds one web view, which goes by the window's label, so both labels are the
        // same.
        if (w->view) list.push_back(Json{{"label", w->label}, {"windowLabel", w->label}});
      }
      outcome = list;
    } else if (name == "position") {
      outcome = point_json(0, 0);
    } else if (name == "size") {
      // The window's inner size is measured on the web view itself, so it is the view's size too.
      outcome = window_command("inner_size", impl, rec, call);
    } else {
      outcome = Json(nullptr);  // development tools are not part of this build
    }
  } else if (group == "window") {
    // window_command uses the window without a check of its own, so a destroyed one has to be
    // caught here.
    if (rec.window == nullptr) {
      outcome = common::fail("window " + rec.label + " is not available");
    } else {
      outcome = window_command(name, impl, rec, call);
    }
  } else {
    outcome = common::fail(full + " is not available in this shell");
  }
  if (outcome) {
    call.responder.resolve(*outcome);
  } else {
    call.responder.reject(outcome.error());
  }
}

}  // namespace shell
