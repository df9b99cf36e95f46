#pragma once
// The start-up restores of the appshots and voice shortcut choices, posted to the main thread. No
// global shortcut is registered on this platform yet, so a restore finds no saved choice to apply.

#include "framework/app.hpp"

namespace appshots_shortcut {
void spawn_restore(const framework::AppHandle& app);
}  // namespace appshots_shortcut

namespace voice_shortcut {
void spawn_restore(const framework::AppHandle& app);
}  // namespace voice_shortcut
