#include "recovery/recovery_states.hpp"

namespace webview_recovery {

std::shared_ptr<framework::Plugin> init() {
  return framework::named_plugin("webview-recovery");
}

}  // namespace webview_recovery
