#pragma once
// The shared state of the model-connection recovery, registered by setup in its initial state: which
// account the model connection is expected to serve, which account first authorised the owned
// service, the owned service itself and the sign-in that spawned it, and a generation that moves
// whenever the expected account is replaced or forgotten.
//
// Two independent locks. The state mutex (rank base::LockRank::model_connection_recovery) guards the
// fields; the in-flight lock guards nothing and is only ever tried, never waited for: it keeps two
// gateway status queries from running at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/mutex.hpp"
#include "base/secret.hpp"
#include "framework/app.hpp"
#include "local_service/server_state.hpp"
#include "runtime/channels.hpp"

namespace gateway_recovery {

// The account the model connection is expected to serve: the binding key under which the verified
// account was handed to the workbench, and that account's id.
struct ExpectedAccount {
  std::string binding_key;
  std::string account_id;
  friend bool operator==(const ExpectedAccount&, const ExpectedAccount&) = default;
};

// The owned local service through which the model connection runs. The two handles are shared with
// ServerState's spawn-ownership record; the same service is recognised by the lifecycle handle.
struct OwnedServiceRecord {
  std::string url;        // as the front end got it in the connection data
  base::Secret password;  // the service's basic-authentication password
  std::optional<std::string> owner_binding;
  std::uint64_t spawn_value = 0;
  runtime::Sender<server::Unit> control;
  server::Lifecycle lifecycle;
  std::optional<std::filesystem::path> private_store;
  // The service was launched with the native gateway secret and can take a gateway token.
  bool gateway_ready = false;
};

struct RecoveryFields {
  std::optional<ExpectedAccount> expected;
  // Once set, only this account may become expected.
  std::optional<std::string> authorized_account;
  std::optional<OwnedServiceRecord> service;
  std::optional<std::string> spawn_binding;  // the sign-in under which `service` was spawned
  std::uint64_t generation = 0;              // only grows; a ticket is valid while it is unchanged
};

// Managed state, one per application, registered right after the local-service recovery's.
struct Recovery {
  base::Mutex<RecoveryFields> fields{base::LockRank::model_connection_recovery};
  base::Mutex<> in_flight;
};

// Forgets the expected account (an account change): the generation moves, so every ticket taken
// before is stale. A broken lock skips the step; the recovery reports its own state from then on.
void clear_expected_account(Recovery& recovery);

}  // namespace gateway_recovery
