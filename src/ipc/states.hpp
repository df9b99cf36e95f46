#pragma once
// The managed states that command declarations inject, declared here so that the declarations need
// none of their owners' headers. Each is defined by its owner, which registers it with `manage` and
// installs the bodies that use it (where the type is complete).

namespace server {
struct ServerState;  // the shared local-service state
}
struct InitState;  // the watch cell of the current initialisation step
namespace ssh {
struct SshState;  // the SSH tunnels
}
namespace browser_panel {
struct BrowserPanelState;  // the panels, their pending URL, titles and load flags
}
namespace computer_history {
struct HistoryLifecycle;  // the history collector's lifecycle
}
namespace mcp_app {
struct Sandbox;  // the tool interfaces stored for the "mcp-app" scheme
}
