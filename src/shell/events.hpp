#pragma once
// The application's five typed events and the two native listeners of the start-up.
//
//   "loading-window-complete"       front end to native: LoadingWindowComplete (null)
//   "sqlite-migration-progress"     native to front end and native: SqliteMigrationProgress
//   "browser-panel-open-requested"  native to front end: BrowserPanelOpenRequested
//   "computer-menu-action"          registered for the typed bindings only
//   "lyceo-session-changed"         native to front end: LyceoSessionChanged

#include <functional>

#include "ipc/events.hpp"
#include "runtime/channels.hpp"

namespace shell {

// The application's five typed events, in their order.
const ipc::EventList& application_events();

// The loading window's one-shot signal: completes at the first "loading-window-complete"; a second
// event finds no listener.
runtime::OneShotReceiver<bool> listen_loading_window_complete(const framework::AppHandle& app);

// The migration listener: `publish_sqlite_waiting` runs for every progress event, the final Done
// included (the start-up publishes the sqlite_waiting step from it). Answers the listener's id, by
// which the server-connection set-up removes it.
framework::ListenerId listen_sqlite_migration_progress(const framework::AppHandle& app,
                                                       std::function<void()> publish_sqlite_waiting);

}  // namespace shell
