// The desktop integration's start-up pieces: the dock icon restore.

#include "desktop/dock_icon_restore.hpp"

namespace appearance {

runtime::Task<void> restore_dock_icon(framework::AppHandle app) {
  (void)app;
  co_return;
}

}  // namespace appearance
