// The shell's own page commands that the page may call: the core default grant set of the shell plus the
// window drag command, each for the window "main" and pages of the packaged front-end only. The update
// facility's own page commands are deliberately absent.
#include <array>
#include <string_view>

#include "config/app_context.hpp"

namespace app_config {

namespace {

constexpr std::array<std::string_view, 93> kGranted{
    // application (8)
    "app:name", "app:version", "app:identifier", "app:bundle_type", "app:shell_version",
    "app:supports_multiple_windows", "app:register_listener", "app:remove_listener",
    // events (4)
    "event:emit", "event:emit_to", "event:listen", "event:unlisten",
    // images (5)
    "image:from_bytes", "image:from_path", "image:new", "image:rgba", "image:size",
    // menus (22)
    "menu:new", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove_at", "menu:items",
    "menu:get", "menu:popup", "menu:create_default", "menu:set_as_app_menu", "menu:set_as_window_menu",
    "menu:text", "menu:set_text", "menu:is_enabled", "menu:set_enabled", "menu:set_accelerator",
    "menu:set_as_windows_menu", "menu:set_as_help_menu", "menu:is_checked", "menu:set_checked", "menu:set_icon",
    // paths (8)
    "path:basename", "path:dirname", "path:extname", "path:is_absolute", "path:join", "path:normalize",
    "path:resolve", "path:resolve_directory",
    // resources (1)
    "resources:close",
    // tray (12)
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_menu", "tray:set_tooltip",
    "tray:set_title", "tray:set_visible", "tray:set_temp_dir_path", "tray:set_icon_as_template",
    "tray:set_show_menu_on_left_click", "tray:rect",
    // web views (4)
    "webview:get_all_webviews", "webview:toggle_devtools", "webview:position", "webview:size",
    // window (29)
    "window:get_all_windows", "window:scale_factor", "window:inner_position", "window:outer_position",
    "window:inner_size", "window:outer_size", "window:is_fullscreen", "window:is_minimized", "window:is_maximized",
    "window:is_focused", "window:is_decorated", "window:is_resizable", "window:is_maximizable",
    "window:is_minimizable", "window:is_closable", "window:is_visible", "window:is_enabled", "window:title",
    "window:current_monitor", "window:primary_monitor", "window:monitor_from_point", "window:available_monitors",
    "window:cursor_position", "window:theme", "window:is_always_on_top", "window:activity_name",
    "window:scene_identifier", "window:toggle_maximize", "window:start_dragging"};

}  // namespace

AllowList build_allow_list() {
  std::map<std::string, Grant, std::less<>> grants;
  for (std::string_view name : kGranted) grants.emplace(std::string(name), Grant{{"main"}, true});
  return AllowList(std::move(grants));
}

}  // namespace app_config
