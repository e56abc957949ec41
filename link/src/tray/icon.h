// The status-bar image and the check that the icon is really on a screen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavik_link::tray {

inline constexpr int kIconSide = 36;
using IconPixels = std::array<std::uint8_t, kIconSide * kIconSide * 4>;

// The 36 × 36 RGBA image: a black chain link on transparency, meant as a
// template image (only its alpha counts; the system tints it for light and
// dark menu bars).
const IconPixels& icon();

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// True when the icon has a non-empty rectangle lying entirely inside one
// monitor's rectangle. Both in the same coordinates.
bool visible_on_monitor(const std::optional<Rect>& icon, const std::vector<Rect>& monitors);

}  // namespace tavik_link::tray
