#pragma once
// What start-up, exit and computer use call of the two shortcuts: the restore of the saved choices
// on the main thread (run at once when already there, queued otherwise), the restore again after the
// access settings were saved, and the exit reset of the registrations.

#include "framework/app.hpp"

namespace appshots_shortcut {
void spawn_restore(const framework::AppHandle& app);
void reload_after_access_change(const framework::AppHandle& app);
// Starts a new generation and keeps the choice; no notice, the file untouched.
void clear_registration();
}  // namespace appshots_shortcut

namespace voice_shortcut {
void spawn_restore(const framework::AppHandle& app);
// Starts a new generation with the choice none; no notice, the file untouched.
void clear_registration();
}  // namespace voice_shortcut
