#include "ipc/migration_event.hpp"

#include "base/panic.hpp"
#include "ipc/events.hpp"
#include "server/migration_event.hpp"

namespace ipc {

void mount_migration_event(const framework::AppHandle& app) {
  using cli::sqlite_migration::SqliteMigrationProgress;
  (void)event_name<SqliteMigrationProgress>(app);  // the registry must hold the event already
  app.manage(cli::sqlite_migration::TypedEmitter{
      [](const framework::AppHandle& a, const SqliteMigrationProgress& progress) {
        // The payload is a declared type with a fixed name: encoding and the name cannot fail.
        (void)emit(a, progress);
      }});
}

}  // namespace ipc
