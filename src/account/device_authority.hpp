#pragma once
// The desktop-account client's shared state as the account changes see it: the account-change lease,
// the generation that every reset of the published state raises, and the status channel that wakes
// every verification in flight when the account changes under it.
//
// The verification itself (the request to the account service, the cache and its two clocks) builds
// on these fields; the account changes only take the lease, reset the published state and mark an
// abandoned change.
//
// The inner mutex's rank: base::LockRank::account_client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.hpp"
#include "base/secret.hpp"
#include "runtime/channels.hpp"

namespace device_authority {

// Declaration order is the numbering.
enum class VerificationFailure : std::uint8_t {
  NoCredentials,
  Credentials,
  Unavailable,
  Rejected,
  InvalidResponse,
  ResponseTooLarge,
  TimedOut,
  Changed,
  Expired,
  Canceled,
  Busy,
  Persistence,
  Closed,
};

// The status byte: a VerificationFailure value, or this for "no status".
inline constexpr std::uint8_t no_status = 255;

constexpr std::uint8_t status_of(VerificationFailure failure) {
  return static_cast<std::uint8_t>(failure);
}

// A verification accepted and not yet outlived. The texts are wiped when it is dropped.
struct CachedVerification {
  base::Secret device_id;  // the credentials the accepted request was made with
  base::Secret account_id;
  std::chrono::steady_clock::time_point monotonic_deadline;
  std::chrono::system_clock::time_point wall_deadline;
  std::chrono::steady_clock::time_point last_monotonic;
  std::chrono::system_clock::time_point last_wall;
};

struct ClientInner {
  std::optional<std::uint64_t> in_flight;  // generation of the running verification
  std::optional<std::uint64_t> lease;      // generation recorded when an account change began
  std::optional<CachedVerification> cached;
  std::uint64_t generation = 0;
  bool last_change_failed = false;
  bool closed = false;
  std::uint8_t status = no_status;
};

// Shared by reference counting; lives from setup to the end of the process.
class DesktopAccountClient {
 public:
  DesktopAccountClient();
  DesktopAccountClient(const DesktopAccountClient&) = delete;
  DesktopAccountClient& operator=(const DesktopAccountClient&) = delete;

  // The inner state; broken when a holder fails.
  base::Mutex<ClientInner> inner{base::LockRank::account_client};

  // Carries the generation; every reset sends it and wakes every subscriber.
  runtime::WatchSubscriber<std::uint64_t> subscribe() const { return status_.subscribe(); }
  std::uint64_t published_generation() const { return status_.current(); }

 private:
  friend void publish_status(DesktopAccountClient& client, ClientInner& held, std::uint8_t status);
  runtime::WatchPublisher<std::uint64_t> status_;
};

// The managed state the setup hook registers: empty when the client could not be built, which every
// user treats as the absence of a client.
struct RegisteredClient {
  std::shared_ptr<DesktopAccountClient> client;
};

// Resets the published state (the caller holds `held`, the client's inner mutex): drops the cached
// verification and the in-flight mark, records `status`, raises the generation (or, at its maximum,
// closes the client with the status Closed) and sends the generation on the status channel.
void publish_status(DesktopAccountClient& client, ClientInner& held, std::uint8_t status);
inline void publish_status(DesktopAccountClient& client, ClientInner& held, VerificationFailure status) {
  publish_status(client, held, status_of(status));
}

// Marks the client closed for good (nothing happens when its mutex is broken).
void close(DesktopAccountClient& client);

}  // namespace device_authority
