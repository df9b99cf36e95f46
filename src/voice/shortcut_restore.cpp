#include "voice/shortcut_restore.hpp"

namespace appshots_shortcut {

void spawn_restore(const framework::AppHandle& app) {
  (void)app.run_on_main_thread([] {});
}

}  // namespace appshots_shortcut

namespace voice_shortcut {

void spawn_restore(const framework::AppHandle& app) {
  if (app.is_main_thread())
    return;
  (void)app.run_on_main_thread([] {});
}

}  // namespace voice_shortcut
