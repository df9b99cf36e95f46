#pragma once
// The app-store facility, the application's first: it publishes the application's store object to
// the pages of the application's own origins. The pages of this edition read nothing from it yet, so
// it carries no script.

#include <memory>

#include "framework/app.hpp"

namespace app_store {

std::shared_ptr<framework::Plugin> init();

}  // namespace app_store
