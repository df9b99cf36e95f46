#include "gateway/proxy_state.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "net/development_hosts.hpp"

namespace lyceo_gateway::proxy {

// --- KeyChanged, BodyBudget ------------------------------------------------------------------------

void KeyChanged::signal() {
  pending_.store(true, std::memory_order_release);
  notify_.notify_all();
}

runtime::Task<void> KeyChanged::wait() {
  // The flag is tested under the notifier's lock after the waiter registered, so a signal given
  // between the test and the park still wakes it.
  auto take = [this] { return pending_.exchange(false, std::memory_order_acq_rel); };
  co_await notify_.wait_until(take);
}

bool BodyBudget::try_reserve(std::uint64_t bytes) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > capacity_ || used > capacity_ - bytes)
      return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_acq_rel));
  std::uint64_t peak = peak_.load(std::memory_order_relaxed);
  while (used + bytes > peak && !peak_.compare_exchange_weak(peak, used + bytes, std::memory_order_acq_rel)) {
  }
  return true;
}

void BodyBudget::release(std::uint64_t bytes) noexcept {
  used_.fetch_sub(bytes, std::memory_order_acq_rel);
}

// --- Construction ----------------------------------------------------------------------------------

base::Secret new_local_token() {
  std::array<std::byte, 32> bytes{};
  base::random_bytes(bytes);
  std::string text = base::base64url_encode(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  base::wipe(bytes.data(), bytes.size());
  return base::Secret(std::move(text));
}

std::optional<std::string> https_origin_only(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url || url->scheme() != "https" || url->host().empty() || !url->username().empty() ||
      !url->password().empty() || (url->path() != "" && url->path() != "/") || url->query() ||
      url->fragment())
    return std::nullopt;
  return url->origin().serialize();
}

std::optional<std::string> origin_error(const ProxyConfig& config) {
  if (!https_origin_only(config.gateway_url))
    return "the gateway must be an https origin";
  const std::pair<const std::optional<std::string>*, const char*> services[] = {
      {&config.archive_url, "the archive service must be an https origin"},
      {&config.image_url, "the image service must be an https origin"},
      {&config.latex_url, "the LaTeX service must be an https origin"},
      {&config.citation_url, "the citation service must be an https origin"},
  };
  for (const auto& [url, error] : services)
    if (*url && !https_origin_only(**url))
      return error;
  return std::nullopt;
}

std::expected<std::shared_ptr<ProxyState>, std::string> ProxyState::create(ProxyConfig config,
                                                                           DesktopCredential first,
                                                                           std::string host,
                                                                           base::Secret token) {
  if (auto error = origin_error(config))
    return std::unexpected(std::move(*error));
  auto gateway = https_origin_only(config.gateway_url);
  std::array<std::optional<std::string>, 4> origins;
  const std::optional<std::string>* urls[] = {&config.archive_url, &config.image_url, &config.latex_url,
                                              &config.citation_url};
  for (std::size_t i = 0; i < 4; ++i)
    if (*urls[i])
      origins[i] = https_origin_only(**urls[i]);
  net::ClientOptions client_options = std::move(config.client_options);
  client_options.max_redirects = 0;
  client_options.connect_timeout = std::chrono::milliseconds(10'000);
  // Every model request goes over a kept connection to the same gateway: the client's own HTTP/1.1
  // connections cost a fraction of curl's work and system calls per request there.
  // Its requests are sent from the proxy's event loops of one thread each, or from tasks on strands.
  auto client = net::build_online_service_client(std::move(client_options),
                                                 net::OwnConnectionOptions{.one_thread_callers = true});
  if (!client)
    return std::unexpected("the proxy's HTTP client could not be built: " + client.error().message());

  auto st = std::make_shared<ProxyState>(Private{});
  st->gateway_origin = std::move(*gateway);
  st->user_agent = std::move(config.user_agent);
  st->host = std::move(host);
  st->bearer = base::Secret("Bearer " + std::string(token.expose()));
  st->token = std::move(token);
  st->archive_origin = std::move(origins[0]);
  st->image_origin = std::move(origins[1]);
  st->latex_origin = std::move(origins[2]);
  st->citation_origin = std::move(origins[3]);
  st->upstream_timeout = config.upstream_timeout;
  st->body_timeout = config.body_timeout;
  st->renewer = std::move(config.renewer);
  st->client = std::move(*client);
  st->system_proxy = std::move(config.system_proxy);
  st->archive_body_limit = config.archive_body_limit;
  st->latex_body_limit = config.latex_body_limit;
  st->citation_body_limit = config.citation_body_limit;
  st->body_limit = config.body_limit;
  st->resend_body_limit = config.resend_body_limit;
  st->spool_dir = std::move(config.spool_dir);
  st->timings = config.key_timings;
  st->route_override = std::move(config.route_override);
  if (config.clock)
    st->clock = std::move(config.clock);
  if (config.sleeper)
    st->sleeper = std::move(config.sleeper);
  st->body_budget = std::make_shared<BodyBudget>(config.body_memory_budget);
  st->session_events_ = std::move(config.session_events);
  {
    auto keys = st->key_state_.lock_ignoring_poison();
    keys->gateway_key = make_shared_secret(std::move(first.key));
    keys->expires_at = first.expires_at;
    keys->session_expires_at = first.session_expires_at;
  }
  return st;
}

std::shared_ptr<ProxyState> ProxyState::detached(std::uint16_t port, base::Secret token,
                                                 bool system_proxy_route) {
  auto st = std::make_shared<ProxyState>(Private{});
  st->host = "127.0.0.1:" + std::to_string(port);
  st->bearer = base::Secret("Bearer " + std::string(token.expose()));
  st->token = std::move(token);
  if (system_proxy_route)
    st->system_proxy = [](net::Url) -> runtime::Task<ResolveResult> {
      co_return std::unexpected(ResolveFailure::unavailable);
    };
  return st;
}

// --- Lookups and changes ---------------------------------------------------------------------------

void ProxyState::send_event(GatewayEvent event) {
  (void)session_events_.try_send(std::move(event));  // a closed channel drops it
}

std::optional<ProxyState::Picked> ProxyState::checked_lookup(std::optional<std::uint64_t> bind,
                                                             bool want_key) {
  std::uint64_t expired_revision = 0;
  {
    auto keys = key_state_.lock_ignoring_poison();
    if (keys->revoked || (bind && *bind != keys->revision))
      return std::nullopt;
    if (clock->wall_now() < keys->session_expires_at) {
      const SharedSecret& secret = want_key ? keys->gateway_key : keys->session_token;
      if (!secret)
        return std::nullopt;
      return Picked{secret, keys->generation, keys->revision};
    }
    keys->gateway_key.reset();
    keys->session_token.reset();
    keys->revoked = true;
    ++keys->generation;
    expired_revision = keys->revision;
  }
  key_changed.signal();
  send_event(events::Expired{expired_revision});
  return std::nullopt;
}

std::optional<KeyLookup> ProxyState::gateway_key(std::optional<std::uint64_t> bind) {
  auto p = checked_lookup(bind, true);
  if (!p)
    return std::nullopt;
  return KeyLookup{std::move(p->secret), p->generation, p->revision};
}

std::optional<TokenLookup> ProxyState::session_token(std::optional<std::uint64_t> bind) {
  auto p = checked_lookup(bind, false);
  if (!p)
    return std::nullopt;
  return TokenLookup{std::move(p->secret), p->revision};
}

std::optional<KeyLookup> ProxyState::key_snapshot() {
  auto keys = key_state_.lock_ignoring_poison();
  if (keys->revoked || !keys->gateway_key)
    return std::nullopt;
  return KeyLookup{keys->gateway_key, keys->generation, keys->revision};
}

bool ProxyState::session_expired() {
  const base::WallTime now = clock->wall_now();
  return now >= key_state_.lock_ignoring_poison()->session_expires_at;
}

RenewalOutcome ProxyState::apply_renewal(DesktopCredential credential, std::uint64_t expected_generation) {
  SharedSecret key = make_shared_secret(std::move(credential.key));
  SharedSecret replaced;  // released after unlocking
  RenewalOutcome out;
  {
    auto keys = key_state_.lock_ignoring_poison();
    if (keys->revoked) {
      out.kind = RenewalOutcome::revoked;
    } else if (keys->generation != expected_generation) {
      out.kind = RenewalOutcome::superseded;
    } else {
      replaced = std::exchange(keys->gateway_key, key);
      ++keys->generation;
      keys->expires_at = credential.expires_at;
      keys->session_expires_at = credential.session_expires_at;
      out.kind = RenewalOutcome::applied;
      out.key = key;
    }
  }
  return out;
}

void ProxyState::revoke_revision(std::uint64_t revision) {
  bool was_revoked = false;
  SharedSecret old_key, old_token;
  {
    auto keys = key_state_.lock_ignoring_poison();
    if (keys->revision != revision)
      return;
    was_revoked = keys->revoked;
    old_key = std::move(keys->gateway_key);
    old_token = std::move(keys->session_token);
    keys->gateway_key.reset();
    keys->session_token.reset();
    keys->revoked = true;
    ++keys->generation;
  }
  if (was_revoked)
    return;
  key_changed.signal();
  send_event(events::Expired{revision});
}

void ProxyState::install(DesktopCredential credential) {
  SharedSecret key = make_shared_secret(std::move(credential.key));
  SharedSecret old_key, old_token;
  {
    auto keys = key_state_.lock_ignoring_poison();
    old_key = std::exchange(keys->gateway_key, std::move(key));
    old_token = std::move(keys->session_token);
    keys->session_token.reset();
    keys->revoked = false;
    ++keys->generation;
    ++keys->revision;
    keys->expires_at = credential.expires_at;
    keys->session_expires_at = credential.session_expires_at;
  }
  key_changed.signal();
}

void ProxyState::replace_token(std::optional<base::Secret> token) {
  SharedSecret next = token ? make_shared_secret(std::move(*token)) : SharedSecret();
  SharedSecret old;
  auto keys = key_state_.lock_ignoring_poison();
  old = std::exchange(keys->session_token, std::move(next));
  ++keys->revision;
}

void ProxyState::revoke() {
  SharedSecret old_key, old_token;
  {
    auto keys = key_state_.lock_ignoring_poison();
    old_key = std::move(keys->gateway_key);
    old_token = std::move(keys->session_token);
    keys->gateway_key.reset();
    keys->session_token.reset();
    keys->revoked = true;
    ++keys->generation;
  }
  key_changed.signal();
}

std::uint64_t ProxyState::revision() {
  return key_state_.lock_ignoring_poison()->revision;
}

bool ProxyState::is_revoked() {
  return key_state_.lock_ignoring_poison()->revoked;
}

// --- The key lifetime task -------------------------------------------------------------------------

std::chrono::nanoseconds next_wake(base::SteadyTime now, base::SteadyTime renew_deadline,
                                   base::SteadyTime end_deadline, std::chrono::nanoseconds max_sleep) {
  const base::SteadyTime first = std::min(renew_deadline, end_deadline);
  if (first <= now)
    return std::chrono::nanoseconds::zero();
  return std::min<std::chrono::nanoseconds>(first - now, max_sleep);
}

namespace {

struct Schedule {
  base::SteadyTime renew_deadline;
  base::SteadyTime end_deadline;
  std::uint64_t generation = 0;
};

std::chrono::nanoseconds positive(std::chrono::nanoseconds d) {
  return d < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : d;
}

// One renewal attempt under the renewal lock, for the key of the generation its schedule was made
// for. The revision is the one current at the attempt: the session sets the student's session token
// (a new revision, without waking this task) right after the proxy starts, and a key that changed
// since the schedule (an install, a renewal, a revocation) has another generation anyway. A refusal
// revokes only the credentials the attempt was made for.
runtime::Task<void> renew_once(ProxyState& st, std::uint64_t generation) {
  auto lock = co_await st.renewal_lock.lock();
  auto snapshot = st.key_snapshot();
  if (!snapshot || snapshot->generation != generation)
    co_return;
  const std::uint64_t revision = snapshot->revision;
  const base::SteadyTime attempt_start = st.clock->steady_now();
  if (st.renewal.not_before && *st.renewal.not_before > attempt_start)
    co_return;
  st.renewal.not_before = attempt_start + st.timings.spacing;
  RenewResult result(std::unexpect, account::AccountFailure{account::kInternal, 0});
  if (st.renewer)
    result = co_await st.renewer();
  if (result) {
    st.renewal.last_ok = true;
    std::vector<std::string> models = result->models;
    const base::WallTime expires_at = result->expires_at;
    auto outcome = st.apply_renewal(std::move(*result), generation);
    if (outcome.kind == RenewalOutcome::applied)
      st.send_event(events::Renewed{std::move(models), expires_at});
    co_return;
  }
  st.renewal.last_ok = false;
  const account::AccountFailure failure = result.error();
  switch (failure.error_index) {
    case account::kAccountDisabled:
    case account::kNotAllowed:
    case account::kSignedOut:
      st.revoke_revision(revision);
      break;
    case account::kTryAgainAfter:
      st.renewal.not_before =
          attempt_start + st.timings.retry_unit * static_cast<std::int64_t>(failure.retry_after);
      st.send_event(events::Failed{failure.error_index, failure.retry_after});
      break;
    default:
      st.send_event(events::Failed{failure.error_index, failure.retry_after});
      break;
  }
}

}  // namespace

runtime::Task<void> run(std::shared_ptr<ProxyState> state) {
  ProxyState& st = *state;
  std::optional<Schedule> schedule;
  for (;;) {
    bool revoked;
    base::WallTime expires_at, session_expires_at;
    std::uint64_t generation, revision;
    {
      auto keys = st.lock_keys();
      revoked = keys->revoked;
      expires_at = keys->expires_at;
      session_expires_at = keys->session_expires_at;
      generation = keys->generation;
      revision = keys->revision;
    }
    if (revoked) {
      schedule.reset();
      co_await st.key_changed.wait();
      continue;
    }
    const base::SteadyTime now = st.clock->steady_now();
    if (!schedule || schedule->generation != generation) {
      const base::WallTime now_wall = st.clock->wall_now();
      std::chrono::nanoseconds backoff{0};
      {
        auto lock = co_await st.renewal_lock.lock();
        if (st.renewal.not_before && *st.renewal.not_before > now)
          backoff = *st.renewal.not_before - now;
      }
      const auto until_renewal = positive(expires_at - st.timings.renew_before - now_wall);
      const auto renew_delay = until_renewal > st.timings.min_delay ? until_renewal : st.timings.min_delay;
      schedule = Schedule{now + std::max(backoff, renew_delay), now + positive(session_expires_at - now_wall),
                          generation};
    }
    if (now >= schedule->end_deadline || st.session_expired()) {
      st.revoke_revision(revision);
      continue;
    }
    const auto sleep_for =
        next_wake(now, schedule->renew_deadline, schedule->end_deadline, st.timings.max_sleep);
    auto woken = co_await runtime::race(st.sleeper->sleep(sleep_for), st.key_changed.wait());
    if (woken.index() == 1)
      continue;
    if (st.clock->steady_now() < schedule->renew_deadline)
      continue;
    if (st.session_expired())
      continue;
    co_await renew_once(st, generation);
    schedule.reset();
  }
}

}  // namespace lyceo_gateway::proxy
