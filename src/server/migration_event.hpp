#pragma once
// How the database-migration progress reaches the front end and the native listeners as the typed
// event. The IPC layer's event registry sits above this library, so the IPC layer places this hook
// among the application's managed states (`ipc::mount_migration_event`) once it has mounted its
// registry; until then the progress goes out by its event name, with the same payload.

#include <functional>

#include "framework/app.hpp"
#include "server/sqlite_migration.hpp"

namespace cli::sqlite_migration {

struct TypedEmitter {
  std::function<void(const framework::AppHandle&, const SqliteMigrationProgress&)> emit;
};

}  // namespace cli::sqlite_migration
