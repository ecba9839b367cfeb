// GTK form of the window layout: fits the window into the work area of its monitor when installed
// (centred) and again, keeping its top edge, whenever it moves to another monitor or the monitor
// configuration changes.
#include <gtk/gtk.h>

#include "window_layout/frame_fit.hpp"
#include "window_layout/window_layout.h"

namespace {

const char* const kLayoutKey = "zeptu-window-layout";

// State of one window, attached to it under kLayoutKey and passed as data to the signal handlers;
// release_layout frees it.
struct ZeptuWindowLayout {
  GtkWindow* window = nullptr;  // weak: cleared when the window is finalised
  GdkScreen* screen = nullptr;
  GdkMonitor* monitor = nullptr;  // the monitor of the last fit (compared by address only)
  // Handler ids, needed to disconnect before the layout is freed. The first two belong to the
  // screen, the last two to the window.
  gulong monitors_changed = 0;
  gulong size_changed = 0;
  gulong configure = 0;
  gulong screen_changed = 0;
};

// Before the window is mapped it has no monitor of its own to ask for, so the primary monitor
// stands in, then the first one, since a display need not name a primary. The result is null when
// none of these gives a monitor.
GdkMonitor* window_monitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = nullptr;
  if (gdk_window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

void fit_to_monitor(ZeptuWindowLayout* layout, GdkMonitor* monitor, bool center) {
  GtkWindow* window = layout->window;
  if (window == nullptr || monitor == nullptr) return;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (child == nullptr) return;
  // Recorded even when the frame turns out to need no change; otherwise on_configure would see a
  // different monitor and refit on every configure event.
  layout->monitor = monitor;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window, &x, &y);
  // An unset size request reads as -1, which no fitted size equals, so a first fit sets the size.
  gtk_widget_get_size_request(child, &width, &height);
  const window_layout::Rect frame{double(x), double(y), double(width), double(height)};
  const window_layout::Rect visible{double(area.x), double(area.y), double(area.width), double(area.height)};
  const auto next = window_layout::fit_frame_top_left(frame, visible, center);
  if (!next) return;
  if (next->width != frame.width || next->height != frame.height) {
    // The child's request is also the window's minimum size, so it has to be lowered before the
    // window can shrink.
    gtk_widget_set_size_request(child, int(next->width), int(next->height));
    gtk_window_resize(window, int(next->width), int(next->height));
  }
  if (next->x != frame.x || next->y != frame.y) gtk_window_move(window, int(next->x), int(next->y));
}

void screen_changed(ZeptuWindowLayout* layout) { fit_to_monitor(layout, window_monitor(layout->window), false); }

void on_monitors_changed(GdkScreen*, gpointer data) { screen_changed(static_cast<ZeptuWindowLayout*>(data)); }

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* layout = static_cast<ZeptuWindowLayout*>(data);
  // Configure events also arrive for plain moves and resizes; only a change of monitor leads to a
  // refit, so the user can place the window freely within one monitor.
  if (layout->window != nullptr && window_monitor(layout->window) != layout->monitor) screen_changed(layout);
  // FALSE lets the event go on to GTK's own handling.
  return FALSE;
}

void on_screen_changed(GtkWidget*, GdkScreen*, gpointer data) { screen_changed(static_cast<ZeptuWindowLayout*>(data)); }

// Runs when the window's data is cleared or replaced. By the time a dying window clears its data,
// the weak pointer is already null and the window's handlers are gone, but the screen lives on and
// would call back with a freed layout.
void release_layout(gpointer data) {
  auto* layout = static_cast<ZeptuWindowLayout*>(data);
  if (layout->screen != nullptr) {
    g_signal_handler_disconnect(layout->screen, layout->monitors_changed);
    g_signal_handler_disconnect(layout->screen, layout->size_changed);
  }
  if (layout->window != nullptr) {
    // Still alive: a newer layout replaced this one.
    g_signal_handler_disconnect(layout->window, layout->configure);
    g_signal_handler_disconnect(layout->window, layout->screen_changed);
    // Without this, the window's later end would write null into freed memory.
    g_object_remove_weak_pointer(G_OBJECT(layout->window), reinterpret_cast<gpointer*>(&layout->window));
  }
  delete layout;
}

}  // namespace

extern "C" void zeptu_install_window_layout(void* native_window) {
  if (native_window == nullptr || !GTK_IS_WINDOW(native_window)) return;
  GtkWindow* window = GTK_WINDOW(native_window);
  auto* layout = new ZeptuWindowLayout;
  layout->window = window;
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&layout->window));
  // Setting the key again releases an earlier layout at once, so its handlers are disconnected
  // before the new ones are connected below.
  g_object_set_data_full(G_OBJECT(window), kLayoutKey, layout, release_layout);
  fit_to_monitor(layout, window_monitor(window), true);
  layout->screen = gtk_widget_get_screen(GTK_WIDGET(window));
  layout->monitors_changed = g_signal_connect(layout->screen, "monitors-changed", G_CALLBACK(on_monitors_changed), layout);
  layout->size_changed = g_signal_connect(layout->screen, "size-changed", G_CALLBACK(on_monitors_changed), layout);
  layout->configure = g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), layout);
  layout->screen_changed = g_signal_connect(window, "screen-changed", G_CALLBACK(on_screen_changed), layout);
}
