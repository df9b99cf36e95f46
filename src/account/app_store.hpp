#pragma once
// The app-store facility, the application's first: it publishes the application's store object to
// the pages of the application's own origins. The pages of this edition read nothing from it yet, so
// it carries no script.

#include <memory>
#include <string_view>

#include "framework/app.hpp"

namespace app_store {

class Plugin : public framework::Plugin {
 public:
  std::string_view name() const override { return "app-store"; }
};

inline std::shared_ptr<framework::Plugin> init() {
  return std::make_shared<Plugin>();
}

}  // namespace app_store
