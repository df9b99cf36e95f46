#include "local_service/server_state.hpp"

#include "base/panic.hpp"
#include "base/result.hpp"

namespace server {

void ServerState::replace_sidecar(OwnedService record) {
  auto guard = owned->lock();
  if (!guard)
    base::panic("the local service ownership record is unavailable");
  // The previous record goes without a stop request: its child and watcher run on.
  **guard = std::move(record);
}

bool owned_service_exited(const OwnedService& record) {
  if (!record.lifecycle)
    return false;
  auto guard = record.lifecycle->lock();
  if (!guard)
    return false;
  return **guard;
}

void release_owned_process(const OwnedService& record) {
  if (!record.lifecycle)
    return;
  auto guard = record.lifecycle->lock();
  if (!guard || **guard)
    return;
  auto stop = record.stop;
  (void)stop.try_send(Unit{});
}

std::expected<void, std::string> request_child_kill(const runtime::Sender<Unit>& stop) {
  auto sender = stop;
  auto sent = sender.try_send(Unit{});
  if (sent)
    return {};
  if (sent.error().kind == runtime::TrySendError<Unit>::full)
    return base::fail("no available capacity");
  return base::fail("channel closed");
}

std::expected<std::string, std::string> no_spawn_ownership(const OwnedService& record) {
  if (record.owner)
    return *record.owner;
  return base::fail(no_ownership_text);
}

std::expected<void, std::string> require_owned_service(const OwnedService& record, std::string_view binding) {
  if (!record.owner)
    return base::fail(no_ownership_text);
  if (*record.owner == binding && !owned_service_exited(record))
    return {};
  return base::fail(not_owned_text);
}

}  // namespace server
