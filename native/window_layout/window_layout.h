#pragma once
// Installs the window layout on a GtkWindow whose only child is the page's view: the child's size request is
// the window's inner size. The window owns the layout (released with the window or when another layout is
// installed on it); the layout holds the window weakly. Main thread only.
#ifdef __cplusplus
extern "C" {
#endif

void zeptu_install_window_layout(void* window);

#ifdef __cplusplus
}
#endif
