#pragma once
// The browser panels' shared state, registered empty by the start-up: the open panels, their pending
// URLs, titles and load flags, and the evaluations waiting for their pages. The panel commands fill it.

#include <map>
#include <string>

#include "base/mutex.hpp"
#include "browser_panel/evaluation.hpp"

namespace browser_panel {

struct BrowserPanelState {
  struct Panel {
    std::string url;
    std::string title;
    bool loaded = false;
  };
  base::Mutex<std::map<std::string, Panel>> panels;  // by panel label
  base::Mutex<PendingEvals> evals;                   // by evaluation id
  EvalTiming eval_timing;                            // set before the first evaluation
};
using PanelState = BrowserPanelState;

}  // namespace browser_panel
