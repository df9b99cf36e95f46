// Out-of-line helpers of the browser-panel wire types.

#include "browser_panel/browser_panel.hpp"

namespace browser_panel {

std::string open_requested_json(std::string_view url) {
  return wire::to_json(BrowserPanelOpenRequested{std::string(url)});
}

}  // namespace browser_panel
