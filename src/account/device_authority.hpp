#pragma once
// The desktop-account client: it asks the account service which account this device belongs to
// (GET "/api/me"), keeps an accepted answer for at most 300 seconds on both the wall clock and the
// monotonic clock, and tells every interested party when that answer stops being valid.
//
// The account changes take the client's account-change lease, reset the published state and mark an
// abandoned change; every reset raises the generation and wakes, through the status channel, every
// verification in flight, which then ends with Changed.
//
// Lock order: the account transition lock, then the inner mutex (rank base::LockRank::account_client),
// then the account state mutex (the credential source takes it while the inner mutex is held). The
// request itself runs with the inner mutex released.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/mutex.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "framework/app.hpp"
#include "net/http_client.hpp"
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

// The variant's name, as the log shows it ("TimedOut").
std::string_view failure_name(VerificationFailure failure);

// Every request to the account service carries this User-Agent, on every platform.
inline constexpr std::string_view desktop_user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "ZuvuzerAviviDesktop";
inline constexpr std::string_view me_path = "/api/me";
inline constexpr std::size_t max_me_body = 65536;
// How long an accepted answer is kept, from its request's start, on each clock.
inline constexpr std::chrono::seconds verification_lifetime{300};

// Where the account service is and how it is reached. The origin must be https: nothing of the
// device's credentials goes anywhere else, and no redirect is ever followed.
struct AccountService {
  std::string origin;  // "https://host[:port]", no path
  net::ClientOptions http;
};

// The maker's account service as this build knows it: its https origin, no proxy, no redirects,
// 10 second connect and total time-outs (its clients are built with the development host mappings
// where the build honours them).
AccountService production_account_service();

// Nothing, or why `origin` is not an https origin without user info, path, query or fragment.
std::expected<void, std::string> check_account_origin(std::string_view origin);

// The account's current credentials as request header values.
struct NativeCredentials {
  base::Secret device_id;
  friend bool operator==(const NativeCredentials&, const NativeCredentials&) = default;
};

// The credentials now, none when no sign-in is bound, or an error when they cannot be read.
using CredentialSource = std::function<std::expected<std::optional<NativeCredentials>, std::string>()>;

// True when prior credentials are given and any of their texts differs from the current ones.
bool credentials_differ(const std::optional<NativeCredentials>& prior, const NativeCredentials& current);

struct ClientSettings {
  AccountService service;
  std::chrono::milliseconds verification_timeout{10'000};
  std::chrono::milliseconds clock_retry_pause{250};
  CredentialSource credentials;
  std::shared_ptr<base::Clock> clock;  // one reading gives both clocks
};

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
  // A client without an HTTP client: every request it would make is Unavailable (the lease tests).
  DesktopAccountClient();
  DesktopAccountClient(ClientSettings settings, net::Client http);
  DesktopAccountClient(const DesktopAccountClient&) = delete;
  DesktopAccountClient& operator=(const DesktopAccountClient&) = delete;

  const std::string& me_url() const noexcept { return me_url_; }
  const ClientSettings& settings() const noexcept { return settings_; }
  const std::optional<net::Client>& http() const noexcept { return http_; }

  // The inner state; broken when a holder fails.
  base::Mutex<ClientInner> inner{base::LockRank::account_client};

  // Carries the generation; every reset sends it and wakes every subscriber.
  runtime::WatchSubscriber<std::uint64_t> subscribe() const { return status_.subscribe(); }
  std::uint64_t published_generation() const { return status_.current(); }

 private:
  friend void publish_status(DesktopAccountClient& client, ClientInner& held, std::uint8_t status);
  runtime::WatchPublisher<std::uint64_t> status_;
  ClientSettings settings_;
  std::string me_url_;
  std::optional<net::Client> http_;
};

// Builds the HTTP client (no redirects, whatever the options say) and the client. Fails when the
// origin is not an https origin or the HTTP client cannot be built.
std::expected<std::shared_ptr<DesktopAccountClient>, std::string> create_client(ClientSettings settings);

// The setup hook's client: the production account service, the account's native task credentials
// and the real clocks; none when it cannot be built (every user then acts as without a client).
std::shared_ptr<DesktopAccountClient> create_production_client();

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

// A successful verification: tied to the client and the generation it ran under.
struct VerifiedAccount {
  std::string account_id;
  std::optional<std::string> user_id;
  std::shared_ptr<DesktopAccountClient> client;
  std::uint64_t generation = 0;
};

// The account service's answer to one request.
struct MeAnswer {
  std::string account_id;
  std::optional<std::string> user_id;
};

// An answer that arrived while a clock was seen to misbehave: the credentials it was made with and the
// generation in force after its result was published as Expired.
struct ClockSkew {
  NativeCredentials credentials;
  std::uint64_t generation = 0;
};

using Attempt = std::variant<VerifiedAccount, VerificationFailure, ClockSkew>;

// One request to the account service with these credentials.
runtime::Task<std::expected<MeAnswer, VerificationFailure>> request_me(
    std::shared_ptr<DesktopAccountClient> client, NativeCredentials credentials);

// The cached answer (without user id), a failure, or none when nothing is cached.
std::expected<std::optional<VerifiedAccount>, VerificationFailure> cached_verification(
    const std::shared_ptr<DesktopAccountClient>& client);

// One verification attempt; `prior` and `prior_generation` come from an attempt that met a clock
// skew.
runtime::Task<Attempt> verify_native_account(std::shared_ptr<DesktopAccountClient> client,
                                             std::optional<NativeCredentials> prior,
                                             std::uint64_t prior_generation);

// The cached answer, else a request, retried once after a pause when a clock misbehaved.
runtime::Task<std::expected<VerifiedAccount, VerificationFailure>> verify_with_clock_retry(
    std::shared_ptr<DesktopAccountClient> client);

// Nothing while `verified` is still current and its client the registered one, else the failure.
std::expected<void, VerificationFailure> confirm_verified_account(const framework::AppHandle& app,
                                                                  const VerifiedAccount& verified);

// The registered client, or none.
std::shared_ptr<DesktopAccountClient> registered_client(const framework::AppHandle& app);

}  // namespace device_authority

namespace desktop_account {

// The credential source of the production client: the account's device id (under the state mutex
// alone), none without a bound sign-in, an error while the state is unsynced or not yet loaded.
std::expected<std::optional<device_authority::NativeCredentials>, std::string> native_task_credentials();

}  // namespace desktop_account
