#include "account/app_store.hpp"

namespace app_store {

std::shared_ptr<framework::Plugin> init() {
  return framework::named_plugin("app-store");
}

}  // namespace app_store
