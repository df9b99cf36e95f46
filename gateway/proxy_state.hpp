#pragma once
// The loopback proxy's shared record and the student's two secrets inside it.
//
// One `ProxyState` exists per running proxy. It is built once, shared by reference count between the
// accept loop, every connection and request, the key lifetime task and the session's
// `GatewayHandle`, and never has a field replaced: what changes while the proxy runs (the key state,
// the renewal gate, the counters and permits, the key-change signal) sits behind its own lock or
// atomic. The gateway key and the session token live only in the key state; lookups hand out shared
// references, and the last holder's release wipes the text.
//
// Two clocks: the wall clock (UTC) for every comparison with the credential's expiry times, the
// monotonic clock for every deadline and sleep. Both come from the record's `clock`, and the key
// lifetime task's durations from `timings`, so that tests can shorten them.
//
// Lock order: `renewal_lock` may be held while `key_state` is locked briefly, never the reverse; the
// key state's mutex is never held across a wait, a call out, a signal or an event.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/mutex.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "gateway/credential.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/time_source.hpp"

namespace lyceo_gateway::proxy {

using namespace std::chrono_literals;

// Sent as User-Agent on every upstream request.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "ZuvuzerAviviDesktop";

inline constexpr std::uint64_t kArchiveBodyLimit = 536870912;  // 512 MiB
inline constexpr std::uint64_t kLatexBodyLimit = 50331648;     // 48 MiB
inline constexpr std::uint64_t kCitationBodyLimit = 262144;    // 256 KiB
inline constexpr std::uint64_t kBodyLimit = 67108864;          // 64 MiB: model routes and images
// All request bodies being held at once, across every connection: a few large uploads fit, 64
// connections with 512 MiB each do not.
inline constexpr std::uint64_t kBodyMemoryBudget = 1073741824;  // 1 GiB
// Request bodies up to this size are held whole, so that a request refused for its key can be sent
// again once the key is renewed; larger ones are relayed as they arrive and sent once.
inline constexpr std::uint64_t kResendBodyLimit = 1048576;  // 1 MiB
inline constexpr std::size_t kSystemProxyPermits = 4;
inline constexpr std::chrono::milliseconds kUpstreamTimeout = 600s;
inline constexpr std::chrono::milliseconds kBodyTimeout = 120s;

// --- What the session hands in -------------------------------------------------------------------

using RenewResult = std::expected<DesktopCredential, account::AccountFailure>;
// The session's credential renewal: no arguments, a pending new credential or an account failure.
using Renewer = std::function<runtime::Task<RenewResult>()>;

// Why the system-proxy resolver gave no route.
enum class ResolveFailure : std::uint8_t { unavailable = 0, timeout = 1, unsupported = 2, busy = 3 };
// The route to a destination: nullopt for "direct", else a proxy URL as text.
using ResolveResult = std::expected<std::optional<std::string>, ResolveFailure>;
// The session's system-proxy resolver for one parsed destination URL.
using SystemProxyResolver = std::function<runtime::Task<ResolveResult>(net::Url destination)>;

// What the proxy tells the session about renewals and its own revocations.
namespace events {
struct Renewed {
  std::vector<std::string> models;
  base::WallTime expires_at{};
  bool operator==(const Renewed&) const = default;
};
struct Expired {
  std::uint64_t revision = 0;
  bool operator==(const Expired&) const = default;
};
struct Failed {
  std::uint8_t error_index = 0;
  std::uint64_t retry_after = 0;
  bool operator==(const Failed&) const = default;
};
}  // namespace events
using GatewayEvent = std::variant<events::Renewed, events::Expired, events::Failed>;

class ProxyState;
struct Route;
struct Request;
struct RouteOutcome;
// Runs an admitted request's route (see proxy_router.hpp).
using RouteHandler =
    std::function<runtime::Task<RouteOutcome>(std::shared_ptr<ProxyState> state, Route row, Request request)>;

// The key lifetime task's durations (production values; tests shorten them).
struct KeyTimings {
  std::chrono::nanoseconds renew_before = 300s;  // renew this long before the key expires
  std::chrono::nanoseconds min_delay = 30s;      // a schedule never renews sooner than this
  std::chrono::nanoseconds spacing = 10s;        // between the starts of two attempts
  std::chrono::nanoseconds max_sleep = 30s;      // longest sleep between two looks at the clocks
  std::chrono::nanoseconds retry_unit = 1s;      // one second of an account failure's retry_after
};

// Everything the session supplies for a new proxy, besides its first credential.
struct ProxyConfig {
  std::string gateway_url;  // the model gateway's built-in base URL: an https origin
  std::optional<std::string> archive_url, image_url, latex_url, citation_url;
  std::string user_agent = std::string(kUserAgent);
  std::chrono::milliseconds upstream_timeout = kUpstreamTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  std::uint64_t archive_body_limit = kArchiveBodyLimit;
  std::uint64_t latex_body_limit = kLatexBodyLimit;
  std::uint64_t citation_body_limit = kCitationBodyLimit;
  std::uint64_t body_limit = kBodyLimit;
  std::uint64_t body_memory_budget = kBodyMemoryBudget;
  std::uint64_t resend_body_limit = kResendBodyLimit;
  // Where a model request's body above the resend size is kept, unnamed and owner-only, while its
  // exchange may still send it again; empty: the system's temporary folder.
  std::filesystem::path spool_dir;
  Renewer renewer;
  runtime::Sender<GatewayEvent> session_events;
  SystemProxyResolver system_proxy;  // empty: "/internal/system-proxy" is not served
  // The proxy's upstream client: redirects are never followed and connecting gives up after 10 s
  // whatever is set here; the rest (trust store, name overrides) is for tests.
  net::ClientOptions client_options;
  KeyTimings key_timings;
  std::shared_ptr<base::Clock> clock = base::system_clock();
  // How the key lifetime task sleeps; null: the real timer. Tests hand in a virtual time (also as
  // `clock`), so that the production durations pass in a moment.
  std::shared_ptr<runtime::TimeSource> sleeper;
  // Server side, for tests only: the head time-out, the connection limit, how long a reply write may
  // take nothing before its connection gives way to a waiting client, and the time a write may take
  // (the server's own default).
  std::chrono::milliseconds head_timeout = 10s;
  std::size_t max_connections = 64;
  std::chrono::milliseconds stalled_write_eviction = 1s;
  std::chrono::milliseconds write_timeout = 30s;
  // For tests of the server and admission only: runs in place of the route handlers.
  RouteHandler route_override;
};

// --- Key state -----------------------------------------------------------------------------------

struct KeyState {
  SharedSecret gateway_key;      // null: absent
  SharedSecret session_token;    // null: absent
  std::uint64_t generation = 0;  // +1 on every install, applied renewal and revocation
  std::uint64_t revision = 0;    // +1 on every install and token change
  base::WallTime expires_at{};
  base::WallTime session_expires_at{};
  bool revoked = false;
};

// A secret as read in one critical section, with the counters it belongs to.
struct KeyLookup {
  SharedSecret key;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
};
struct TokenLookup {
  SharedSecret token;
  std::uint64_t revision = 0;
};

struct RenewalOutcome {
  enum Kind { applied, revoked, superseded } kind = superseded;
  SharedSecret key;  // the new key when applied
};

// Guarded by `ProxyState::renewal_lock`: read and written only while holding it.
struct RenewalGate {
  std::optional<base::SteadyTime> not_before;  // no renewal may start before it
  bool last_ok = true;                         // whether the last attempt succeeded
};

// A single-permit wake-up: a signal wakes the waiter, or is kept for the next wait when nobody waits.
// Signals are not counted beyond one.
class KeyChanged {
 public:
  void signal();
  runtime::Task<void> wait();
  bool pending() const noexcept { return pending_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> pending_{false};
  runtime::Notify notify_;
};

// Request bodies held in memory across the whole proxy, in bytes. A reservation that would pass the
// capacity is refused at once.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t capacity) : capacity_(capacity) {}
  bool try_reserve(std::uint64_t bytes) noexcept;
  void release(std::uint64_t bytes) noexcept;
  std::uint64_t used() const noexcept { return used_.load(std::memory_order_acquire); }
  // The most ever held at once.
  std::uint64_t peak() const noexcept { return peak_.load(std::memory_order_acquire); }
  std::uint64_t capacity() const noexcept { return capacity_; }

 private:
  std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0}, peak_{0};
};

// --- The record ----------------------------------------------------------------------------------

class ProxyState {
 public:
  // Read-only after construction.
  std::string gateway_origin;  // ASCII origin, no trailing "/"
  std::string user_agent;
  std::string host;     // "127.0.0.1:<port>": every request's Host must equal it
  base::Secret token;   // the local token: 43 characters of URL-safe base64
  base::Secret bearer;  // "Bearer " + token
  std::optional<std::string> archive_origin, image_origin, latex_origin, citation_origin;
  std::chrono::milliseconds upstream_timeout = kUpstreamTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  Renewer renewer;
  net::Client client;
  SystemProxyResolver system_proxy;  // empty: absent
  std::uint64_t archive_body_limit = kArchiveBodyLimit;
  std::uint64_t latex_body_limit = kLatexBodyLimit;
  std::uint64_t citation_body_limit = kCitationBodyLimit;
  std::uint64_t body_limit = kBodyLimit;
  std::uint64_t resend_body_limit = kResendBodyLimit;
  std::filesystem::path spool_dir;
  KeyTimings timings;
  std::shared_ptr<base::Clock> clock = base::system_clock();
  std::shared_ptr<runtime::TimeSource> sleeper = runtime::real_time();
  RouteHandler route_override;  // tests only

  // Shared and changing, each behind its own lock or atomic.
  runtime::Semaphore system_proxy_permits{kSystemProxyPermits};  // taken with try_acquire only
  std::atomic<std::uint64_t> in_flight{0};                       // request bodies being read right now
  // Shared with the request bodies it counts, which give their bytes back when released.
  std::shared_ptr<BodyBudget> body_budget = std::make_shared<BodyBudget>(kBodyMemoryBudget);
  runtime::AsyncMutex renewal_lock;
  RenewalGate renewal;  // only while holding renewal_lock
  KeyChanged key_changed;

  ProxyState(const ProxyState&) = delete;
  ProxyState& operator=(const ProxyState&) = delete;

  // Builds the record for a listener at `host` from the session's configuration and first credential
  // (the key state holds its key, generation and revision 0). Refuses an origin that is not https, or
  // an upstream client that cannot be built. `token` is the local token (see `new_local_token`).
  static std::expected<std::shared_ptr<ProxyState>, std::string> create(ProxyConfig config,
                                                                        DesktopCredential first,
                                                                        std::string host, base::Secret token);

  // A record without a listener or an upstream client, for handles that only carry addresses and
  // flags (test rigs of the local-service launch): host "127.0.0.1:<port>", the given local token, a
  // system-proxy resolver that answers "unavailable" when `system_proxy_route`, an empty key state.
  static std::shared_ptr<ProxyState> detached(std::uint16_t port, base::Secret token,
                                              bool system_proxy_route);

  // --- Lookups and changes (one critical section each; signals and events after unlocking) -----

  // The gateway key; nullopt when revoked, when `bind` names another revision, or when there is no
  // key. A lookup at or after the session's end revokes the state (one Expired event).
  std::optional<KeyLookup> gateway_key(std::optional<std::uint64_t> bind = std::nullopt);
  // The session token, by the same rules.
  std::optional<TokenLookup> session_token(std::optional<std::uint64_t> bind = std::nullopt);
  // The key with its counters when present and not revoked; no clock test, no side effect.
  std::optional<KeyLookup> key_snapshot();
  // Whether the wall clock is at or after the session's end (ignores `revoked`).
  bool session_expired();
  // Installs a renewed credential if the state is neither revoked nor changed since
  // `expected_generation`. No signal, no event.
  RenewalOutcome apply_renewal(DesktopCredential credential, std::uint64_t expected_generation);
  // Revokes the state if `revision` is still current; signals and sends Expired only when it was not
  // revoked already.
  void revoke_revision(std::uint64_t revision);
  // The key state, locked, for a consistent read of several fields.
  base::Mutex<KeyState>::Guard lock_keys() { return key_state_.lock_ignoring_poison(); }

  // --- The session's changes (through GatewayHandle) ---------------------------------------------
  void install(DesktopCredential credential);
  void replace_token(std::optional<base::Secret> token);
  void revoke();
  std::uint64_t revision();
  bool is_revoked();

  // Sends to the session; never waits, and a closed channel drops the event.
  void send_event(GatewayEvent event);

 private:
  struct Private {};

 public:
  explicit ProxyState(Private) {}

 private:
  struct Picked {
    SharedSecret secret;
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
  };
  // The steps both lookups share.
  std::optional<Picked> checked_lookup(std::optional<std::uint64_t> bind, bool want_key);

  base::Mutex<KeyState> key_state_;
  runtime::Sender<GatewayEvent> session_events_;
};

// 32 bytes from the system's random generator in URL-safe base64 without padding: 43 characters.
base::Secret new_local_token();

// The ASCII origin of `url` when it is an https URL that names an origin only (a host, no user
// information, an empty or "/" path, no query or fragment); else nullopt.
std::optional<std::string> https_origin_only(std::string_view url);

// The time from `now` to the earlier deadline (zero once it passed), at most `max_sleep`.
std::chrono::nanoseconds next_wake(base::SteadyTime now, base::SteadyTime renew_deadline,
                                   base::SteadyTime end_deadline, std::chrono::nanoseconds max_sleep = 30s);

// The first of the configured URLs (gateway, then archive, image, LaTeX, citation) that is not an https
// origin, as the error that names it; nothing when all are.
std::optional<std::string> origin_error(const ProxyConfig& config);

// The key lifetime task: renews the gateway key ahead of its expiry and revokes both secrets when
// the session ends or a renewal is refused. Never ends by itself; aborting it is the only stop.
runtime::Task<void> run(std::shared_ptr<ProxyState> state);

}  // namespace lyceo_gateway::proxy
