#pragma once
// The start-up restores of the appshots and voice shortcut choices, posted to the main thread. No
// global shortcut is registered on this platform yet, so a restore finds no saved choice to apply.

#include "framework/app.hpp"

namespace appshots_shortcut {

inline void spawn_restore(const framework::AppHandle& app) {
  (void)app.run_on_main_thread([] {});
}

}  // namespace appshots_shortcut

namespace voice_shortcut {

inline void spawn_restore(const framework::AppHandle& app) {
  if (app.is_main_thread())
    return;
  (void)app.run_on_main_thread([] {});
}

}  // namespace voice_shortcut
