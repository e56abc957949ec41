/*
 * Draws the tray icon once, on first use, and checks whether a reported icon rectangle lies wholly
 * inside any monitor.
 */
#include "tray/icon.h"

#include <algorithm>
#include <cmath>

namespace tavik_link::tray {

namespace {

// Two interlocking rings, drawn once with anti-aliased edges: the coverage
// of a pixel is how far its centre lies inside the ring's stroke, clamped.
IconPixels draw_icon() {
  IconPixels pixels{};
  constexpr double kRadius = 8.5;
  constexpr double kHalfStroke = 2.0;
  constexpr double kCentres[2][2] = {{12.5, 18.0}, {23.5, 18.0}};
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      double coverage = 0;
      for (const auto& centre : kCentres) {
        // Measuring from the pixel centre (x + 0.5) keeps each ring symmetric about its centre.
        double distance = std::hypot(x + 0.5 - centre[0], y + 0.5 - centre[1]);
        // Example: a pixel 9 from a centre is 0.5 off the radius, giving inside = 2.0 and full
        // coverage; at 11 from the centre it is 2.5 off, giving 0.
        double inside = kHalfStroke + 0.5 - std::abs(distance - kRadius);
        // Taking the maximum, not the sum, where the rings cross keeps overlaps from exceeding
        // full opacity.
        coverage = std::max(coverage, std::clamp(inside, 0.0, 1.0));
      }
      // Four bytes per pixel, row by row, so the alpha of pixel (x, y) sits at 4 * (y * 36 + x) +
      // 3.
      std::size_t at = static_cast<std::size_t>((y * kIconSide + x) * 4);
      pixels[at + 3] = static_cast<std::uint8_t>(std::lround(coverage * 255));  // red, green, blue stay 0
    }
  }
  return pixels;
}

bool inside(const Rect& inner, const Rect& outer) {
  // Edges are summed in long long so that x + width near INT_MAX cannot overflow.
  auto right = [](const Rect& r) { return static_cast<long long>(r.x) + r.width; };
  auto bottom = [](const Rect& r) { return static_cast<long long>(r.y) + r.height; };
  return inner.x >= outer.x && inner.y >= outer.y && right(inner) <= right(outer) && bottom(inner) <= bottom(outer);
}

}  // namespace

const IconPixels& icon() {
  static const IconPixels pixels = draw_icon();
  return pixels;
}

bool visible_on_monitor(const std::optional<Rect>& icon, const std::vector<Rect>& monitors) {
  // A missing or zero-size rectangle counts as not visible.
  if (!icon || icon->width <= 0 || icon->height <= 0) return false;
  return std::any_of(monitors.begin(), monitors.end(), [&](const Rect& monitor) { return inside(*icon, monitor); });
}

}  // namespace tavik_link::tray
