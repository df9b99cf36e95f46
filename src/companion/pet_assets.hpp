#pragma once
// The import of a custom pet folder ("pet.json" and "spritesheet.png"): the main window opens the
// folder picker. Imports need the other operating system, so every chosen folder is answered with the
// fixed sentence and left unread; a cancelled picker answers null.

#include <optional>
#include <string>

#include "companion/companion_assets.hpp"
#include "companion/pet_state.hpp"
#include "framework/app.hpp"

namespace companion_assets {

inline constexpr std::string_view picker_title =
    "Choose a pet folder containing pet.json and spritesheet.png";
inline constexpr std::string_view picker_closed_text = "The pet folder picker closed unexpectedly.";
inline constexpr std::string_view not_local_text = "Choose a local pet folder.";
inline constexpr std::string_view unavailable_text = "Pet folder imports are not available on this platform.";

// A picked item as a local path: a path is taken as it is, a URL only as file:// with an empty or
// "localhost" host.
std::optional<std::string> local_path_of(std::string_view item);

runtime::Task<companion_window::Answer<std::optional<CompanionAssetBundle>>> pick_assets(
    framework::AppHandle app, framework::Webview webview);

}  // namespace companion_assets
