#pragma once
// The computer menu's shared state: the last menu update the front end pushed and the action the
// user chose that the front end has not collected yet. Registered by setup with neither; the menu
// commands fill it.

#include <optional>

#include "base/mutex.hpp"
#include "desktop/menu_bar.hpp"

namespace menu_bar {

struct ComputerMenuState {
  struct Fields {
    std::optional<ComputerMenuUpdate> last_update;
    std::optional<ComputerMenuAction> pending;
  };
  base::Mutex<Fields> fields;
};

}  // namespace menu_bar
