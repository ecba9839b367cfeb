#pragma once
// Page zoom to fit the window: the page is designed for 980 x 701 logical pixels; a smaller window zooms it
// out, never below 0.75, and a larger one never zooms it in beyond 1.0.
#include "common/result.hpp"
#include "shell/shell.hpp"

namespace app {

inline constexpr double kDesignWidth = 980.0;
inline constexpr double kDesignHeight = 701.0;
inline constexpr double kMinZoom = 0.75;
inline constexpr double kMaxZoom = 1.0;

// The zoom for an inner size in physical pixels at a scale factor (positive).
double page_zoom(std::uint32_t physical_width, std::uint32_t physical_height, double scale_factor);

// Reads the window's inner size and scale factor and sets the zoom of its web view.
common::Result<void> fit_page(const shell::Window& window);

}  // namespace app
