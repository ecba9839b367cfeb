/*
 * Computes where a window frame should go: fit_frame holds the whole rule, and fit_frame_top_left
 * reaches it by flipping its inputs and flipping the answer back.
 */
#include "window_layout/frame_fit.hpp"

#include <algorithm>
#include <cmath>

namespace window_layout {

// The negated comparisons also count a NaN side as empty.
bool is_empty(const Rect& r) { return !(r.width > 0) || !(r.height > 0); }

std::optional<Rect> fit_frame(const Rect& frame, const std::optional<Rect>& visible, bool center) {
  if (!visible || is_empty(*visible)) return std::nullopt;
  const Rect& v = *visible;
  // A 490 by 701 area gives min(0.5, 1.0), hence a frame of 490 by 350 (350.5 rounded down).
  double scale = std::min(v.width / kDesignWidth, v.height / kDesignHeight);
  scale = std::min(scale, 1.0);
  Rect next;
  next.width = std::floor(kDesignWidth * scale);
  next.height = std::floor(kDesignHeight * scale);
  if (center) {
    next.x = std::floor(v.x + v.width * 0.5 - next.width * 0.5);
    next.y = std::floor(v.y + v.height * 0.5 - next.height * 0.5);
  } else {
    next.x = frame.x;
    // Keeps the top edge: y 100 and height 701 end at 801, so a new height of 350 needs y 451.
    next.y = frame.y + frame.height - next.height;
  }
  next.x = std::min(std::max(v.x, next.x), v.x + v.width - next.width);
  next.y = std::min(std::max(v.y, next.y), v.y + v.height - next.height);
  if (next == frame) return std::nullopt;
  return next;
}

namespace {
// Its own inverse: y 10 with height 20 becomes -30, then 10 again.
Rect mirror(const Rect& r) { return Rect{r.x, -(r.y + r.height), r.width, r.height}; }
}  // namespace

std::optional<Rect> fit_frame_top_left(const Rect& frame, const std::optional<Rect>& visible, bool center) {
  std::optional<Rect> v;
  if (visible) v = mirror(*visible);
  auto next = fit_frame(mirror(frame), v, center);
  if (!next) return std::nullopt;
  return mirror(*next);
}

}  // namespace window_layout
