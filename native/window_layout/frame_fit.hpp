#pragma once
// The frame-fitting rule of the window layout: the window keeps its design size when the usable area of its
// screen is large enough, and otherwise shrinks uniformly, rounded down to whole points, to fit that area;
// it is centred when the layout is installed and keeps its top edge on a later refit; the origin is clamped
// into the usable area. The rule is stated in bottom-left coordinates (y grows upwards); the top-left form
// used by X11 and GTK mirrors the y axis around it.
#include <optional>

namespace window_layout {

inline constexpr double kDesignWidth = 980.0;
inline constexpr double kDesignHeight = 701.0;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// True for a rectangle without area.
bool is_empty(const Rect& r);

// The new frame in bottom-left coordinates, or nothing when there is no usable area or the frame would not
// change (so a refit that changes nothing sets no frame).
std::optional<Rect> fit_frame(const Rect& frame, const std::optional<Rect>& visible, bool center);

// The same rule for top-left coordinates (y grows downwards).
std::optional<Rect> fit_frame_top_left(const Rect& frame, const std::optional<Rect>& visible, bool center);

}  // namespace window_layout
