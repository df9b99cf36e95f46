// Account verification: one GET "/api/me" at a time per client, its answer cached for 300 seconds on
// both clocks, and every reset of the published state ending whatever verification is in flight.

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "account/account_state.hpp"
#include "account/desktop_account.hpp"
#include "account/device_authority.hpp"
#include "base/result.hpp"
#include "config/context.hpp"
#include "logging/logging.hpp"
#include "net/development_hosts.hpp"
#include "net/url.hpp"
#include "wire/wire.hpp"

namespace device_authority {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::device_authority";

using Failure = VerificationFailure;

struct Reading {
  base::SteadyTime monotonic;
  base::WallTime wall;
};

Reading read_clock(const DesktopAccountClient& client) {
  const base::Clock& clock = *client.settings().clock;
  return Reading{clock.steady_now(), clock.wall_now()};
}

// The bytes a header value may not carry: controls other than the tab, and DEL.
bool header_value_ok(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return false;
  return true;
}

bool account_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 200)
    return false;
  for (unsigned char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

bool user_id_ok(std::string_view id) {
  return id.size() >= 4 && id.starts_with("usr_") && account_id_ok(id);
}

Failure transport_failure(const net::Error& error) {
  return error.is_timeout() ? Failure::TimedOut : Failure::Unavailable;
}

// Zeroes the reply body on every path once it has been read.
struct WipedBody {
  std::string text;
  ~WipedBody() { base::wipe(text); }
};

// The freshness check (the caller holds the inner mutex): drops a cached answer that has outlived
// either deadline or that a clock running backwards makes doubtful.
void check_freshness(DesktopAccountClient& client, ClientInner& held) {
  if (!held.cached)
    return;
  const Reading now = read_clock(client);
  const CachedVerification& c = *held.cached;
  const bool stale = now.monotonic < c.last_monotonic || now.wall < c.last_wall ||
                     c.monotonic_deadline <= now.monotonic || c.wall_deadline <= now.wall;
  if (stale) {
    publish_status(client, held, Failure::Expired);
    return;
  }
  held.cached->last_monotonic = now.monotonic;
  held.cached->last_wall = now.wall;
}

// The refusals every look at the inner state begins with.
std::optional<Failure> refusal(const ClientInner& held) {
  if (held.closed)
    return Failure::Closed;
  if (held.lease)
    return Failure::Busy;
  if (held.last_change_failed)
    return Failure::Persistence;
  return std::nullopt;
}

// Reads the credentials again and compares them with `expected`; a difference or a failure is
// published and returned.
std::optional<Failure> recheck_credentials(DesktopAccountClient& client, ClientInner& held,
                                           const NativeCredentials& expected) {
  auto now = client.settings().credentials ? client.settings().credentials()
                                           : std::expected<std::optional<NativeCredentials>, std::string>();
  std::optional<Failure> failure;
  if (!now)
    failure = Failure::Credentials;
  else if (!*now || **now != expected)
    failure = Failure::Changed;
  if (failure)
    publish_status(client, held, *failure);
  return failure;
}

// Publishes Canceled when the attempt that marked itself in flight is abandoned before it ends.
class InFlightGuard {
 public:
  InFlightGuard(std::weak_ptr<DesktopAccountClient> client, std::uint64_t generation)
      : client_(std::move(client)), generation_(generation) {}
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() {
    if (done_)
      return;
    auto client = client_.lock();
    if (!client)
      return;
    auto held = client->inner.lock();
    if (!held || (*held)->in_flight != generation_)
      return;
    publish_status(*client, **held, Failure::Canceled);
  }
  void finish() noexcept { done_ = true; }

 private:
  std::weak_ptr<DesktopAccountClient> client_;
  std::uint64_t generation_;
  bool done_ = false;
};

runtime::Task<std::expected<void, runtime::Closed>> status_changed(
    runtime::WatchSubscriber<std::uint64_t> sub) {
  co_return co_await sub.changed();
}

runtime::Task<std::expected<std::expected<MeAnswer, Failure>, runtime::TimedOut>> bounded_request(
    std::shared_ptr<DesktopAccountClient> client, NativeCredentials credentials) {
  const auto limit = client->settings().verification_timeout;
  auto request = request_me(client, std::move(credentials));
  co_return co_await runtime::timeout(limit, std::move(request));
}

}  // namespace

std::string_view failure_name(VerificationFailure failure) {
  switch (failure) {
    case Failure::NoCredentials:
      return "NoCredentials";
    case Failure::Credentials:
      return "Credentials";
    case Failure::Unavailable:
      return "Unavailable";
    case Failure::Rejected:
      return "Rejected";
    case Failure::InvalidResponse:
      return "InvalidResponse";
    case Failure::ResponseTooLarge:
      return "ResponseTooLarge";
    case Failure::TimedOut:
      return "TimedOut";
    case Failure::Changed:
      return "Changed";
    case Failure::Expired:
      return "Expired";
    case Failure::Canceled:
      return "Canceled";
    case Failure::Busy:
      return "Busy";
    case Failure::Persistence:
      return "Persistence";
    case Failure::Closed:
      return "Closed";
  }
  return "Unknown";
}

std::expected<void, std::string> check_account_origin(std::string_view origin) {
  auto url = net::Url::parse(origin);
  if (!url)
    return base::fail("The account service's origin is not a URL");
  if (url->scheme() != "https" || url->host().empty())
    return base::fail("The account service's origin must be https");
  if (!url->username().empty() || url->query() || url->fragment() ||
      (url->path() != "/" && !url->path().empty()))
    return base::fail("The account service's origin must be a bare origin");
  return {};
}

AccountService production_account_service() {
  AccountService service;
  service.origin = "https://" + config::build_settings().web_host;
  service.http.proxy = net::ProxySetting::none();
  service.http.connect_timeout = std::chrono::milliseconds(10'000);
  service.http.timeout = std::chrono::milliseconds(10'000);
  service.http.max_redirects = 0;
  return service;
}

bool credentials_differ(const std::optional<NativeCredentials>& prior, const NativeCredentials& current) {
  return prior && *prior != current;
}

std::expected<std::shared_ptr<DesktopAccountClient>, std::string> create_client(ClientSettings settings) {
  if (auto ok = check_account_origin(settings.service.origin); !ok)
    return std::unexpected(std::move(ok.error()));
  settings.service.origin = net::Url::parse(settings.service.origin)->origin().serialize();
  // Following a redirect would hand the device id to whatever the reply names.
  settings.service.http.max_redirects = 0;
  settings.service.http.redirect_check = nullptr;
  auto http = net::build_online_service_client(settings.service.http);
  if (!http)
    return base::fail("The account service's HTTP client could not be built");
  if (!settings.clock)
    settings.clock = base::system_clock();
  return std::make_shared<DesktopAccountClient>(std::move(settings), std::move(*http));
}

std::shared_ptr<DesktopAccountClient> create_production_client() {
  ClientSettings settings;
  settings.service = production_account_service();
  settings.credentials = desktop_account::native_task_credentials;
  settings.clock = base::system_clock();
  auto client = create_client(std::move(settings));
  if (!client) {
    LOG_WARN_WITH(kTarget, logging::fields("reason", client.error()),
                  "The desktop-account client could not be built");
    return nullptr;
  }
  return std::move(*client);
}

}  // namespace device_authority

namespace desktop_account {

std::expected<std::optional<device_authority::NativeCredentials>, std::string> native_task_credentials() {
  using R = std::expected<std::optional<device_authority::NativeCredentials>, std::string>;
  auto held = state();
  if (!held)
    return R(std::unexpect, std::move(held.error()));
  auto snapshot = credential_snapshot(**held);
  if (!snapshot)
    return R(std::unexpect, std::move(snapshot.error()));
  if (!*snapshot)
    return std::optional<device_authority::NativeCredentials>();
  if (!valid_device_id((*snapshot)->expose()))
    return base::fail("The device identity cannot be sent");
  return std::optional<device_authority::NativeCredentials>(
      device_authority::NativeCredentials{std::move(**snapshot)});
}

}  // namespace desktop_account

namespace device_authority {

std::shared_ptr<DesktopAccountClient> registered_client(const framework::AppHandle& app) {
  const auto registered = app.try_state<RegisteredClient>();
  return registered == nullptr ? nullptr : registered->client;
}

// ---------------------------------------------------------------------------------------------------
// The request

runtime::Task<std::expected<MeAnswer, VerificationFailure>> request_me(
    std::shared_ptr<DesktopAccountClient> client, NativeCredentials credentials) {
  using R = std::expected<MeAnswer, Failure>;
  if (!header_value_ok(credentials.device_id.expose()))
    co_return R(std::unexpect, Failure::Credentials);
  if (!client->http())
    co_return R(std::unexpect, Failure::Unavailable);
  net::Request request;
  request.method = "GET";
  request.url = client->me_url();
  request.headers.add("x-device-id", std::string(credentials.device_id.expose()));
  request.headers.add("Accept", "application/json");
  request.headers.add("Cache-Control", "no-store");
  request.headers.add("User-Agent", std::string(desktop_user_agent));
  auto sent = co_await client->http()->send(std::move(request));
  if (!sent)
    co_return R(std::unexpect, transport_failure(sent.error()));
  net::Response& response = *sent;
  if (response.status() == 401 || response.status() == 403)
    co_return R(std::unexpect, Failure::Rejected);
  if (response.status() != 200)
    co_return R(std::unexpect, Failure::Unavailable);
  if (auto declared = response.content_length(); declared && *declared > max_me_body)
    co_return R(std::unexpect, Failure::ResponseTooLarge);
  auto read = co_await response.read_all(max_me_body);
  if (!read) {
    if (read.error().kind() == net::ErrorKind::too_large)
      co_return R(std::unexpect, Failure::ResponseTooLarge);
    co_return R(std::unexpect, transport_failure(read.error()));
  }
  WipedBody body{std::move(*read)};
  auto me = wire::from_json<desktop_account::Me>(body.text);
  if (!me)
    co_return R(std::unexpect, Failure::InvalidResponse);
  if (!me->authenticated)
    co_return R(std::unexpect, Failure::Rejected);
  if (!me->account || !account_id_ok(me->account->id))
    co_return R(std::unexpect, Failure::InvalidResponse);
  MeAnswer answer;
  answer.account_id = std::move(me->account->id);
  if (me->user && user_id_ok(me->user->id))
    answer.user_id = std::move(me->user->id);
  co_return answer;
}

// ---------------------------------------------------------------------------------------------------
// The cache

std::expected<std::optional<VerifiedAccount>, VerificationFailure> cached_verification(
    const std::shared_ptr<DesktopAccountClient>& client) {
  using R = std::expected<std::optional<VerifiedAccount>, Failure>;
  auto held = client->inner.lock();
  if (!held)
    return R(std::unexpect, Failure::Closed);
  ClientInner& inner = **held;
  check_freshness(*client, inner);
  if (auto refused = refusal(inner))
    return R(std::unexpect, *refused);
  if (inner.in_flight)
    return R(std::unexpect, Failure::Busy);
  if (!inner.cached)
    return std::optional<VerifiedAccount>();
  const NativeCredentials cached{inner.cached->device_id};
  if (auto changed = recheck_credentials(*client, inner, cached))
    return R(std::unexpect, *changed);
  return std::optional<VerifiedAccount>(VerifiedAccount{std::string(inner.cached->account_id.expose()),
                                                        std::nullopt, client, inner.generation});
}

std::expected<void, VerificationFailure> confirm_verified_account(const framework::AppHandle& app,
                                                                  const VerifiedAccount& verified) {
  using R = std::expected<void, Failure>;
  if (!verified.client || registered_client(app) != verified.client)
    return R(std::unexpect, Failure::Changed);
  DesktopAccountClient& client = *verified.client;
  auto held = client.inner.lock();
  if (!held)
    return R(std::unexpect, Failure::Closed);
  ClientInner& inner = **held;
  check_freshness(client, inner);
  if (auto refused = refusal(inner))
    return R(std::unexpect, *refused);
  if (inner.generation != verified.generation || !inner.cached ||
      !inner.cached->account_id.equals(verified.account_id))
    return R(std::unexpect, Failure::Changed);
  const NativeCredentials cached{inner.cached->device_id};
  if (auto changed = recheck_credentials(client, inner, cached))
    return R(std::unexpect, *changed);
  return {};
}

// ---------------------------------------------------------------------------------------------------
// The attempts

runtime::Task<Attempt> verify_native_account(std::shared_ptr<DesktopAccountClient> client,
                                             std::optional<NativeCredentials> prior,
                                             std::uint64_t prior_generation) {
  NativeCredentials sent;
  Reading start;
  std::uint64_t marked = 0;
  std::optional<runtime::WatchSubscriber<std::uint64_t>> subscription;
  {
    auto held = client->inner.lock();
    if (!held)
      co_return Failure::Closed;
    ClientInner& inner = **held;
    if (auto refused = refusal(inner))
      co_return *refused;
    if (prior && prior_generation != inner.generation)
      co_return Failure::Changed;
    publish_status(*client, inner, no_status);
    if (inner.closed)
      co_return Failure::Closed;
    auto now = client->settings().credentials
                   ? client->settings().credentials()
                   : std::expected<std::optional<NativeCredentials>, std::string>(std::nullopt);
    if (!now) {
      inner.status = status_of(Failure::Credentials);
      co_return Failure::Credentials;
    }
    if (!*now) {
      inner.status = status_of(Failure::NoCredentials);
      co_return Failure::NoCredentials;
    }
    if (credentials_differ(prior, **now)) {
      inner.status = status_of(Failure::Changed);
      co_return Failure::Changed;
    }
    sent = std::move(**now);
    marked = inner.generation;
    inner.in_flight = marked;
    start = read_clock(*client);
    subscription.emplace(client->subscribe());
  }
  InFlightGuard guard(client, marked);

  auto changed = status_changed(std::move(*subscription));
  auto request = bounded_request(client, sent);
  auto first = co_await runtime::race(std::move(changed), std::move(request));
  guard.finish();

  std::optional<std::expected<MeAnswer, Failure>> outcome;
  if (first.index() == 1) {
    auto& bounded = std::get<1>(first);
    if (!bounded)
      outcome.emplace(std::unexpect, Failure::TimedOut);
    else
      outcome.emplace(std::move(*bounded));
  }

  auto held = client->inner.lock();
  if (!held)
    co_return Failure::Closed;
  ClientInner& inner = **held;
  if (!outcome || inner.generation != marked || inner.in_flight != marked)
    co_return Failure::Changed;
  if (auto refused = refusal(inner))
    co_return *refused;
  if (auto changed_now = recheck_credentials(*client, inner, sent))
    co_return *changed_now;
  if (!*outcome) {
    publish_status(*client, inner, outcome->error());
    co_return outcome->error();
  }
  const Reading end = read_clock(*client);
  const bool wall_representable =
      start.wall <=
      base::WallTime::max() - std::chrono::duration_cast<base::WallTime::duration>(verification_lifetime);
  const bool accepted = end.monotonic >= start.monotonic && end.wall >= start.wall &&
                        end.monotonic < start.monotonic + verification_lifetime && wall_representable &&
                        end.wall < start.wall + verification_lifetime;
  if (!accepted) {
    publish_status(*client, inner, Failure::Expired);
    ClockSkew skew{std::move(sent), inner.generation};
    co_return skew;
  }
  inner.in_flight.reset();
  inner.status = no_status;
  inner.cached.emplace(CachedVerification{
      sent.device_id, base::Secret(std::string_view((*outcome)->account_id)),
      start.monotonic + verification_lifetime, start.wall + verification_lifetime, end.monotonic, end.wall});
  VerifiedAccount verified{std::move((*outcome)->account_id), std::move((*outcome)->user_id), client, marked};
  co_return verified;
}

runtime::Task<std::expected<VerifiedAccount, VerificationFailure>> verify_with_clock_retry(
    std::shared_ptr<DesktopAccountClient> client) {
  using R = std::expected<VerifiedAccount, Failure>;
  auto cached = cached_verification(client);
  if (!cached)
    co_return R(std::unexpect, cached.error());
  if (*cached)
    co_return std::move(**cached);
  std::optional<NativeCredentials> none;
  auto first = co_await verify_native_account(client, std::move(none), 0);
  if (auto* verified = std::get_if<VerifiedAccount>(&first))
    co_return std::move(*verified);
  if (auto* failure = std::get_if<Failure>(&first))
    co_return R(std::unexpect, *failure);
  auto skew = std::get<ClockSkew>(std::move(first));
  LOG_INFO(kTarget, "Retrying native account verification after clock correction");
  co_await runtime::sleep(client->settings().clock_retry_pause);
  std::optional<NativeCredentials> prior(std::move(skew.credentials));
  auto second = co_await verify_native_account(client, std::move(prior), skew.generation);
  if (auto* verified = std::get_if<VerifiedAccount>(&second))
    co_return std::move(*verified);
  if (auto* failure = std::get_if<Failure>(&second))
    co_return R(std::unexpect, *failure);
  co_return R(std::unexpect, Failure::Expired);
}

}  // namespace device_authority
