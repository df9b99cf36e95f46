#include "recovery/recovery_states.hpp"

namespace webview_recovery {

namespace {
class Plugin : public framework::Plugin {
 public:
  std::string_view name() const override { return "webview-recovery"; }
};
}  // namespace

std::shared_ptr<framework::Plugin> init() {
  return std::make_shared<Plugin>();
}

}  // namespace webview_recovery
