#pragma once
// The start-up restore of the saved dock icon. This platform has no dock, so there is never a saved
// choice to apply: the restore completes at once and changes nothing.

#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace appearance {

runtime::Task<void> restore_dock_icon(framework::AppHandle app);

}  // namespace appearance
