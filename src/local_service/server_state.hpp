#pragma once
// Which local service this process owns, for which sign-in, and how to ask it to stop.
//
// The shell may only talk to, restart or stop a local service that it spawned itself, for the sign-in
// that was current when it spawned it. `ServerState` records that: the spawn-ownership record of the
// owned service and the shared connection outcome of the start-up. It holds no URL or credentials;
// those travel as `ServerReadyData`.
//
// Ranks: base::LockRank::server_state and base::LockRank::child_lifecycle. The lifecycle watcher takes
// only the lifecycle lock. Neither is held across an await.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "runtime/channels.hpp"
#include "startup/server_ready.hpp"

namespace server {

// A stop request (the stop channel carries nothing else).
struct Unit {};

// The child-lifecycle lock over `exited`: false until the watcher has seen the child end, then true for
// good. Two records describe the same child exactly when they hold the same lifecycle object.
using Lifecycle = std::shared_ptr<base::Mutex<bool>>;

inline Lifecycle make_lifecycle() {
  return std::make_shared<base::Mutex<bool>>(base::LockRank::child_lifecycle, false);
}

// The spawn-ownership record; always replaced whole. A copy shares the lifecycle and adds a stop sender.
struct OwnedService {
  std::optional<std::string> owner;  // binding key of the sign-in whose spawn made this record
  std::optional<std::uint32_t> pid;  // as the child reported right after creation
  runtime::Sender<Unit> stop;        // capacity 1; read by the child's lifecycle watcher
  Lifecycle lifecycle;
};

// The start-up's connection result: the connection data, or the failure text the front end sees.
using ConnectionOutcome = std::expected<ServerReadyData, std::string>;

inline constexpr std::string_view no_ownership_text =
    "The local service has no recorded spawn ownership. Restart Brevaro.";
inline constexpr std::string_view not_owned_text =
    "The local service belongs to another sign-in or has stopped. Restart Brevaro.";
inline constexpr std::string_view ownership_unavailable_text = "Local service ownership is unavailable";
inline constexpr std::string_view changed_before_ready_text =
    "The local service changed before becoming ready";
inline constexpr std::string_view changed_before_publishing_text =
    "The local service changed before publishing its endpoint";

// Managed state, registered by the start-up task before the connection set-up runs.
struct ServerState {
  explicit ServerState(runtime::SharedOneShot<ConnectionOutcome> readiness_result)
      : owned(std::make_shared<base::Mutex<std::optional<OwnedService>>>(base::LockRank::server_state)),
        readiness(std::move(readiness_result)) {}

  // The ServerState lock. Empty until the first spawn of this process has been registered.
  std::shared_ptr<base::Mutex<std::optional<OwnedService>>> owned;
  // A clone of the start-up's shared connection result; never replaced.
  runtime::SharedOneShot<ConnectionOutcome> readiness;

  // Stores `record` in place of the previous one (whose child keeps running). A poisoned lock here is an
  // internal error of the caller.
  void replace_sidecar(OwnedService record);
};

// The record's `exited`; false when its lifecycle lock is poisoned.
bool owned_service_exited(const OwnedService& record);

// One stop request without waiting, only while the child has not exited; sent under the lifecycle lock
// so no request is queued for a child whose end the watcher has already recorded. A full or closed
// channel is ignored.
void release_owned_process(const OwnedService& record);

// One stop request without waiting and without any lock: "channel closed" when the watcher has finished,
// "no available capacity" when a request is already pending.
std::expected<void, std::string> request_child_kill(const runtime::Sender<Unit>& stop);
inline std::expected<void, std::string> request_child_kill(const OwnedService& record) {
  return request_child_kill(record.stop);
}

// The owner key, or the missing-ownership sentence.
std::expected<std::string, std::string> no_spawn_ownership(const OwnedService& record);

// Success when the record belongs to `binding` (same bytes) and its child still runs.
std::expected<void, std::string> require_owned_service(const OwnedService& record, std::string_view binding);

// True when `record` describes the child whose lifecycle is `lifecycle`.
inline bool same_child(const OwnedService& record, const Lifecycle& lifecycle) {
  return record.lifecycle && record.lifecycle == lifecycle;
}

}  // namespace server
