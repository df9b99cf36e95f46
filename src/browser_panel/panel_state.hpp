#pragma once
// The browser panels' shared state, registered empty by the start-up: the open panels, their pending
// URLs, titles and load flags. The panel commands fill it.

#include <map>
#include <string>

#include "base/mutex.hpp"

namespace browser_panel {

struct BrowserPanelState {
  struct Panel {
    std::string url;
    std::string title;
    bool loaded = false;
  };
  base::Mutex<std::map<std::string, Panel>> panels;  // by panel label
};
using PanelState = BrowserPanelState;

}  // namespace browser_panel
