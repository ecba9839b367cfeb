#include "lib/page_fit.hpp"

#include <algorithm>

namespace app {

double page_zoom(std::uint32_t physical_width, std::uint32_t physical_height, double scale_factor) {
  const double width = static_cast<double>(physical_width) / scale_factor;
  const double height = static_cast<double>(physical_height) / scale_factor;
  double zoom = std::min(width / kDesignWidth, height / kDesignHeight);
  if (zoom < kMinZoom) zoom = kMinZoom;
  if (zoom > kMaxZoom) zoom = kMaxZoom;
  return zoom;
}

common::Result<void> fit_page(const shell::Window& window) {
  ZEPTU_ASSIGN_OR_RETURN(const shell::PhysicalSize size, window.inner_size());
  ZEPTU_ASSIGN_OR_RETURN(const double scale, window.scale_factor());
  return window.set_zoom(page_zoom(size.width, size.height, scale));
}

}  // namespace app
