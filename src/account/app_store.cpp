#include "account/app_store.hpp"

namespace app_store {

namespace {
class Plugin : public framework::Plugin {
 public:
  std::string_view name() const override { return "app-store"; }
};
}  // namespace

std::shared_ptr<framework::Plugin> init() {
  return std::make_shared<Plugin>();
}

}  // namespace app_store
