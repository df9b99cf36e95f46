#pragma once
// The start-up restore of the computer-use pause state: load the persisted control state and pass it
// on to the browser panels' agent script. Until the control state is persisted, nothing was saved:
// the loaded status is the initial one (epoch 0, not paused), and there is no agent script to tell.

#include <expected>
#include <string>
#include <string_view>

#include "computer/computer_control.hpp"
#include "framework/app.hpp"

namespace computer::control {

inline constexpr std::string_view unavailable_text = "Computer control is unavailable";

std::expected<ComputerControlStatus, std::string> load_status(const framework::AppHandle& app);
void announce_state(const framework::AppHandle& app, const ComputerControlStatus& status);

}  // namespace computer::control
