#include "shell/events.hpp"

#include "browser_panel/browser_panel.hpp"
#include "desktop/menu_bar.hpp"
#include "lyceo/session_status.hpp"
#include "server/sqlite_migration.hpp"
#include "startup/init_channel.hpp"

namespace shell {

const ipc::EventList& application_events() {
  static const ipc::EventList list = [] {
    ipc::EventList l;
    l.add<LoadingWindowComplete>()
        .add<cli::sqlite_migration::SqliteMigrationProgress>()
        .add<browser_panel::BrowserPanelOpenRequested>()
        .add<menu_bar::ComputerMenuAction>()
        .add<lyceo::session::LyceoSessionChanged>();
    return l;
  }();
  return list;
}

runtime::OneShotReceiver<bool> listen_loading_window_complete(const framework::AppHandle& app) {
  return ipc::listen_once_signal<LoadingWindowComplete>(app);
}

framework::ListenerId listen_sqlite_migration_progress(const framework::AppHandle& app,
                                                       std::function<void()> publish_sqlite_waiting) {
  return ipc::listen<cli::sqlite_migration::SqliteMigrationProgress>(
      app, [publish = std::move(publish_sqlite_waiting)](
               framework::ListenerId, cli::sqlite_migration::SqliteMigrationProgress) { publish(); });
}

}  // namespace shell
