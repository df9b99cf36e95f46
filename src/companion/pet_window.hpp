#pragma once
// The one pet window ("companion-window") and the operations the companion's main-thread steps run
// on it: the lease check, finding or creating, placing, showing, updating and hiding it, finding the
// main window and raising a pet request there as a page event, the window's own events, and the
// companion clean-up at exit.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "companion/pet_log.hpp"
#include "companion/pet_state.hpp"
#include "companion/policy.hpp"
#include "framework/app.hpp"
#include "framework/window_extras.hpp"

namespace companion_window {

inline constexpr std::string_view pet_title = "Brevaro Pet";

// Succeeds only for a non-empty lease equal to the stored one and renewed under 45 s ago; changes
// nothing.
std::expected<void, std::string> check_lease(const framework::AppHandle& app, std::string_view lease);

// The pet window, and whether it was created now.
std::expected<std::pair<framework::Window, bool>, std::string> ensure_window(const framework::AppHandle& app);
// The settings the pet window is created with.
framework::WindowOptions pet_window_options();

// Where the pet goes: physical pixels on the monitor that holds it.
struct PetPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PetPlacement&, const PetPlacement&) = default;
};
// The pet's size and corner: created now it goes to the monitor's bottom-right corner (one margin
// from the right, three from the bottom); otherwise its bottom-right corner stays put while its size
// changes. Either way it is kept a margin inside the monitor.
PetPlacement pet_placement(const framework::Monitor& monitor, framework::Size outer,
                           framework::Position position, std::uint16_t size, bool expanded, bool created_now);
std::expected<void, std::string> place_window(const framework::Window& window, std::uint16_t size,
                                              bool expanded, bool created_now);
std::expected<void, std::string> show_window(const framework::Window& window);

// Sends the current state to the pet page as "brevaro:companion-window-changed".
std::expected<void, std::string> publish_snapshot(const framework::AppHandle& app);

std::expected<framework::Window, std::string> main_window(const framework::AppHandle& app);
// Raises "brevaro:companion-window-requested" in the main window with the request as its detail.
std::expected<void, std::string> deliver_request(const framework::AppHandle& app,
                                                 CompanionWindowRequest request);

// Writes the pet log entry first, clears the pet state, then hides the pet window if one exists.
std::expected<void, std::string> hide_window(const framework::AppHandle& app, PetLogEvent event);

// The pet window's event handler: a close request becomes a hide request to the main window and a
// hiding; the window's destruction clears the state.
void on_pet_window_event(const framework::AppHandle& app, framework::WindowEvent& event);

// The companion clean-up at exit: forgets the voice intent and the voice lease, hides the pet and asks
// for the pet window's destruction. Any thread.
void hide_pet(const framework::AppHandle& app);

}  // namespace companion_window
