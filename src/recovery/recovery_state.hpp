#pragma once
// The shared record of the local-service recovery: whether recovery is armed, for which sign-in and
// arming generation, the probe streak and restart attempts, and the notice the front end sees.
//
// The record's rank: base::LockRank::service_recovery. Its lock is a plain blocking mutex, never held
// across an await.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "framework/app.hpp"
#include "recovery/service_recovery.hpp"

namespace service_recovery {

inline constexpr std::string_view unavailable_text = "Recovery state is unavailable";

// Monotonic time as a duration since the watcher started.
using MonoTime = std::chrono::nanoseconds;

// The private-storage attachment recorded with the authorised binding when recovery was armed. The
// attribute byte is the arming step's; the recovery steps only copy it.
struct AuthorizedStore {
  std::optional<std::filesystem::path> root;
  std::uint8_t attribute = 0;
  friend bool operator==(const AuthorizedStore&, const AuthorizedStore&) = default;
};

struct RecoveryRecord {
  bool active = false;
  std::uint32_t generation = 0;
  std::optional<std::string> owner_binding;       // owner of the spawned service
  std::optional<std::string> authorized_binding;  // the sign-in that armed recovery
  std::optional<AuthorizedStore> authorized_store;
  std::optional<MonoTime> healthy_since;
  std::optional<MonoTime> last_observation;
  std::uint32_t failures = 0;
  std::uint32_t attempts = 0;
  bool started = false;  // the watcher task has been started (once per process)
  // Before any transition the front end reads revision 0 and phase "idle"; the limit is always 3.
  RecoveryNotice notice{.revision = 0, .phase = "idle", .attempt = 0, .limit = 3, .reason = std::nullopt};
};

// Managed state, one per application.
struct Recovery {
  base::Mutex<RecoveryRecord> state{base::LockRank::service_recovery};
};

// Replaces the notice's phase and reason, copies `attempts` into its attempt, raises its revision,
// logs the transition and emits "brevaro:service-recovery" with the notice to every webview. An emit
// failure is dropped. Emitting never waits, so it may run under the record's lock.
void emit_transition(RecoveryRecord& record, const framework::AppHandle& app, std::string_view phase,
                     std::optional<std::string> reason);

}  // namespace service_recovery
