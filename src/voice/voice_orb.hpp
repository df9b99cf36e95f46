#pragma once
// The voice orb: a small floating bar shown while a voice conversation runs and the main window has
// no focus. Created on the first show and then only shown and hidden; placed at the bottom-right of
// the work area of the main window's screen, where it stays while the user keeps it inside that box.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/monitors.hpp"
#include "runtime/runtime.hpp"

namespace voice_orb {

inline constexpr std::string_view label = "voice-orb";
inline constexpr std::string_view page = "voice-status.html";
inline constexpr std::string_view update_event = "voice-orb-update";
inline constexpr std::string_view create_failed_prefix = "Failed to create voice orb: ";
// Logical pixels.
inline constexpr double orb_width = 272;
inline constexpr double orb_height = 76;
inline constexpr double orb_margin = 16;

// Transparent, always on top and on every workspace, without frame, shadow or taskbar entry, never
// focused (neither when shown nor when clicked), hidden until placed.
framework::WindowOptions window_options();

struct Target {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;  // the orb's size on that screen, physical pixels
  std::uint32_t height = 0;
  bool move = false;  // false: the orb stays where it is
  bool operator==(const Target&) const = default;
};
// Where the orb at (cx, cy) goes on `monitor`: the bottom-right corner of the work area less the
// margin (the left or top margin when the area is too small); unless `force`, an orb inside that box
// stays.
Target target_on(const framework::Monitor& monitor, std::int32_t cx, std::int32_t cy, bool force);

// Places the orb on the main window's screen (or its own); a screen that cannot be found leaves it.
std::expected<void, std::string> placement(const framework::AppHandle& app, const framework::Window& orb,
                                           bool force);

// The command bodies. Show and hide take one lock, so they never overlap.
runtime::Task<std::expected<void, std::string>> show(framework::AppHandle app);
runtime::Task<std::expected<void, std::string>> hide(framework::AppHandle app);
std::expected<void, std::string> update(const framework::AppHandle& app, double level,
                                        const std::string& state);

}  // namespace voice_orb
