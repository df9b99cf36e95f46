#pragma once
// Routes the local service's migration progress through the typed event registry.

#include "framework/app.hpp"

namespace ipc {

// Makes the local-service supervision emit "sqlite-migration-progress" as the typed event, checked
// against the mounted registry. Call after `mount_events`; a second call changes nothing.
void mount_migration_event(const framework::AppHandle& app);

}  // namespace ipc
