#pragma once
// The desktop's displays and the one that holds a window. Window positions are physical pixels of
// the desktop. The headless desktop has one 1920 x 1080 screen at scale 1, with a 40-pixel taskbar
// along the bottom, until a test or the driver sets others.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace framework {

// A rectangle of the desktop in physical pixels.
struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalRect area;       // the whole screen
  PhysicalRect work_area;  // the screen less the taskbar and docks
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

Monitor default_monitor();

// The displays, the primary one first.
std::vector<Monitor> monitors(const AppHandle& app);
// Replaces the displays (the headless desktop's: tests and the driver set them).
void set_monitors(const AppHandle& app, std::vector<Monitor> monitors);

// The display that holds the window's centre, else its top-left corner; none when neither lies on a
// display; "window not found" for a window that is gone.
std::expected<std::optional<Monitor>, std::string> current_monitor(const Window& window);

}  // namespace framework
