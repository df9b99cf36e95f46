// The document-title handler's target. The result transport reads its result markers here; until
// then a title is the page's own and is recorded for the panel.

#include "browser_panel/browser_panel.hpp"
#include "browser_panel/page_events.hpp"
#include "browser_panel/panel_state.hpp"

namespace browser_panel {

void on_title_changed(const framework::AppHandle& app, const std::string& label, const std::string& title) {
  if (title.starts_with(result_marker))
    return;
  auto* state = app.try_state<BrowserPanelState>();
  if (!state)
    return;
  if (auto registry = state->registry.lock())
    (*registry)->titles[label] = title;
}

}  // namespace browser_panel
