#pragma once
// The limits a control action must keep before anything is done with it: positions that are finite,
// pointer motions and scrolls of bounded size, typed text without control codes, the supported keys
// and modifiers, and controls that name a fresh inspection. Pure: it looks at the action only.

#include <expected>
#include <string>
#include <string_view>

#include "computer/computer.hpp"

namespace computer {

inline constexpr std::string_view stale_control_text = "Choose a control action from a fresh inspection";
inline constexpr std::string_view bad_value_text =
    "Choose a fresh control and a value of at most 4000 characters";
inline constexpr std::string_view bad_drag_text = "Choose finite drag positions inside the app window";
inline constexpr std::string_view bad_motion_text =
    "Pointer motion must last between 100 and 2000 milliseconds";
inline constexpr std::string_view bad_text_text = "Type between 1 and 4000 characters without control codes";
inline constexpr std::string_view bad_key_text = "This key or modifier is not supported";
inline constexpr std::string_view bad_position_text = "Choose a finite position inside the app window";
inline constexpr std::string_view bad_scroll_text = "Scroll distance must be at most 2000 points";

// Lengths of typed text and values count UTF-16 units, as the page counts them.
inline constexpr std::size_t max_action_text_units = 4000;
inline constexpr std::size_t max_control_action_bytes = 128;
inline constexpr std::uint32_t min_motion_ms = 100;
inline constexpr std::uint32_t max_motion_ms = 2000;
inline constexpr std::int64_t max_scroll_points = 2000;
inline constexpr std::size_t max_modifiers = 4;

// Success, or the sentence of the first limit the action breaks.
std::expected<void, std::string> validate_action(const ComputerAction& action);

}  // namespace computer
