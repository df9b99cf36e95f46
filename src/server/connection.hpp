#pragma once
// The start-up's connection to the local service: spawning it for the signed-in account, waiting for
// its bound port and its health within one start-up deadline, publishing the connection, and the
// loopback health probe shared with the service recovery.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "framework/app.hpp"
#include "local_service/server_state.hpp"
#include "net/url.hpp"
#include "runtime/channels.hpp"
#include "server/sidecar.hpp"
#include "startup/init_channel.hpp"

namespace server {

inline constexpr std::string_view kTarget = "verizorodar_uva::server";
inline constexpr std::string_view local_host = "127.0.0.1";

inline constexpr std::string_view sign_in_first_text = "Sign in before starting the local service";
inline constexpr std::string_view cannot_start_while_quitting_text =
    "The local service cannot start while signing out";
inline constexpr std::string_view cannot_connect_while_quitting_text =
    "The local service cannot connect while signing out";
inline constexpr std::string_view could_not_start_text =
    "The Brevaro service could not start. Your saved data is unchanged. Please restart the app.";
inline constexpr std::string_view stopped_during_startup_text =
    "The Brevaro service stopped during startup. Please restart the app.";
inline constexpr std::string_view startup_interrupted_text =
    "The Brevaro service startup was interrupted. Please restart the app.";

// The waits of a start-up. A managed state of this type (tests register shorter ones) replaces the
// defaults.
struct StartupLimits {
  std::chrono::milliseconds normal{std::chrono::seconds(30)};
  std::chrono::milliseconds database_missing{std::chrono::seconds(180)};
  std::chrono::milliseconds legacy_import{std::chrono::seconds(7200)};
  std::chrono::milliseconds health_timeout{std::chrono::seconds(7)};
  std::chrono::milliseconds probe_interval{100};
};
const StartupLimits& startup_limits(const framework::AppHandle& app);

// 7200 s while a legacy import is pending, 180 s while the service's database does not exist yet,
// otherwise 30 s (or the registered limits).
std::chrono::milliseconds startup_limit(bool legacy_import_pending, bool database_missing,
                                        const StartupLimits& limits);

// ZUDUVODAZAD_PORT: an optional "+" and decimal digits that fit 16 bits; anything else (or unset) is 0.
std::uint16_t parse_port_text(std::optional<std::string_view> text);
std::uint16_t local_port_from_env();

// "localhost" (any case), 127.0.0.0/8 or [::1].
bool is_loopback_url(const net::Url& url);

// "Basic " + base64(username + ":" + password), as the local service client builds it.
std::string basic_authorization(std::string_view username, std::string_view password);
// "Basic " + base64("zuduvodazad:" + password).
std::string basic_authorization(std::string_view password);

// GET "/global/health" on the URL's host and port through the local service client (so only a
// loopback http URL is probed, "invalid url" otherwise): success for a 2xx status.
runtime::Task<std::expected<void, std::string>> health_check(
    std::string url, std::optional<base::Secret> password,
    std::chrono::milliseconds timeout = std::chrono::seconds(7));
runtime::Task<bool> is_healthy(std::string url, std::optional<base::Secret> password,
                               std::chrono::milliseconds timeout = std::chrono::seconds(7));

// The service that must hold a port before a probe carries its password there: `root` (our child)
// or one of its descendants.
struct PortOwner {
  std::uint16_t port = 0;
  pid_t root = 0;
};

// Probes every `limits.probe_interval` (the first one after one interval) until a healthy answer,
// unless the service's termination report arrives first. With an `owner`, a round whose port is not
// (yet) held by that tree sends nothing, and a port held by another process ends the wait.
runtime::Task<std::expected<void, std::string>> wait_for_health(
    std::string url, std::optional<base::Secret> password, std::chrono::steady_clock::time_point started_at,
    runtime::OneShotReceiver<cli::Terminated> exit, StartupLimits limits,
    std::optional<PortOwner> owner = std::nullopt);
runtime::Task<std::expected<void, std::string>> readiness_task(std::string host, std::uint16_t port,
                                                               base::Secret password,
                                                               runtime::OneShotReceiver<cli::Terminated> exit,
                                                               StartupLimits limits,
                                                               std::optional<PortOwner> owner = std::nullopt);

// Spawns the service and records it as owned by `binding_key` (the caller holds the gates).
std::expected<cli::SpawnResult, std::string> spawn_owned_service(const framework::AppHandle& app,
                                                                 std::string_view host, std::uint16_t port,
                                                                 std::string_view password,
                                                                 std::string_view binding_key);

// The account-bound start: for the current binding only, inside the shutdown gate and the account gate.
// Blocking; runs on the blocking pool. Answers the spawn result and the binding key it was made for.
struct AccountSpawn {
  cli::SpawnResult spawn;
  std::string binding_key;
};
std::expected<AccountSpawn, std::string> spawn_sidecar_for_account(const framework::AppHandle& app,
                                                                   std::string_view host, std::uint16_t port,
                                                                   std::string_view password);

// Readiness form: the recorded service must still be this child, owned by `binding_key`.
std::expected<void, std::string> with_owned_service(const framework::AppHandle& app, const Lifecycle& child,
                                                    std::string_view binding_key);
// Endpoint form: the same check, then server_connecting with the connection is published while the
// ServerState lock is still held.
std::expected<void, std::string> with_owned_service(const framework::AppHandle& app, const Lifecycle& child,
                                                    std::string_view binding_key,
                                                    runtime::WatchPublisher<InitStep>& init,
                                                    const std::string& url, const base::Secret& password);

// Arms the local-service recovery once a spawned service is ready (registered by the recovery).
struct RecoveryArming {
  std::function<void(const framework::AppHandle& app, const std::string& url, const base::Secret& password,
                     const std::string& binding_key)>
      enable;
};

// The start-up task's connection step; see the module overview.
runtime::Task<std::expected<void, std::string>> setup_server_connection(
    framework::AppHandle app, bool legacy_import_pending, bool database_missing,
    std::optional<framework::ListenerId> migration_listener, runtime::WatchPublisher<InitStep> init,
    runtime::SharedOneShotSender<ConnectionOutcome> result,
    runtime::SharedOneShot<ConnectionOutcome> shared_result);

// The value of the set-up task as the start-up sequence awaits it: an abnormal end becomes the
// interrupted sentence.
std::expected<void, std::string> setup_outcome(
    const std::expected<std::expected<void, std::string>, runtime::JoinError>& joined);

}  // namespace server

namespace lib {

// The last step of a spawned service's start: waits for the readiness task until `deadline`, confirms
// ownership under the account gate, arms the recovery and sends the connection data, or stops the
// service and sends why it did not start.
runtime::Task<void> wait_for_server(framework::AppHandle app, std::chrono::steady_clock::time_point deadline,
                                    runtime::JoinHandle<std::expected<void, std::string>> readiness,
                                    std::string url, std::optional<std::string> username,
                                    std::optional<base::Secret> password, std::string binding_key,
                                    server::OwnedService child,
                                    runtime::SharedOneShotSender<server::ConnectionOutcome> outcome);

}  // namespace lib
