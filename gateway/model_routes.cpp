#include "gateway/model_routes.hpp"

#include <limits>
#include <string>

#include "gateway/upstream.hpp"

namespace lyceo_gateway::proxy {

namespace {

bool usable_traceparent(std::string_view v) {
  if (v.size() > kMaxTraceparent)
    return false;
  for (unsigned char c : v)
    if (c < 0x21 || c > 0x7E)
      return false;
  return true;
}

std::optional<std::string> copy(std::optional<std::string_view> v) {
  if (!v)
    return std::nullopt;
  return std::string(*v);
}

// `n` units later, saturating rather than wrapping for an absurd hint.
base::SteadyTime later(base::SteadyTime now, std::uint64_t n, std::chrono::nanoseconds unit) {
  using rep = std::chrono::nanoseconds::rep;
  const auto room = base::SteadyTime::max() - now;
  const rep unit_ns = std::max<rep>(unit.count(), 1);
  if (n > static_cast<std::uint64_t>(room.count() / unit_ns))
    return base::SteadyTime::max();
  return now + std::chrono::nanoseconds(static_cast<rep>(n) * unit_ns);
}

std::uint64_t whole_units_until(base::SteadyTime now, base::SteadyTime until, std::chrono::nanoseconds unit) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
  const auto u = std::max<std::chrono::nanoseconds::rep>(unit.count(), 1);
  // Rounded up, so the hint never sends the client back before the wait is over.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>((left + u - 1) / u));
}

RouteOutcome outcome(Response response, std::string_view label, std::uint16_t upstream,
                     std::uint8_t attempts) {
  return RouteOutcome{std::move(response), label, upstream, attempts};
}

}  // namespace

runtime::Task<RenewalDecision> rejection_renewal(ProxyState& state, std::uint64_t admission_revision,
                                                 std::uint64_t refused_generation) {
  using D = RenewalDecision;
  auto lock = co_await state.renewal_lock.lock();
  auto snapshot = state.key_snapshot();
  if (!snapshot)
    co_return D{D::expired};
  if (snapshot->revision != admission_revision)
    co_return D{D::busy, nullptr, kBusyRetrySeconds};
  if (snapshot->generation != refused_generation)
    co_return D{D::retry, snapshot->key};
  snapshot.reset();

  const auto& timings = state.timings;
  const base::SteadyTime now = state.clock->steady_now();
  if (state.renewal.not_before && now < *state.renewal.not_before) {
    if (state.renewal.last_ok)
      co_return D{D::pass};
    co_return D{D::busy, nullptr, whole_units_until(now, *state.renewal.not_before, timings.retry_unit)};
  }
  state.renewal.not_before = now + timings.spacing;
  if (!state.renewer) {
    state.renewal.last_ok = false;
    co_return D{D::busy, nullptr, kFailedRenewalRetrySeconds};
  }
  auto renewing = state.renewer();
  RenewResult renewed = co_await std::move(renewing);
  if (renewed) {
    state.renewal.last_ok = true;
    events::Renewed event{renewed->models, renewed->expires_at};
    auto applied = state.apply_renewal(std::move(*renewed), refused_generation);
    switch (applied.kind) {
      case RenewalOutcome::applied:
        lock.unlock();
        // The key lifetime task may be asleep on the old key's schedule, up to its longest sleep: told
        // now, it schedules the new key's renewal before that key can run out (a short-lived key would
        // otherwise expire before the task next looks).
        state.key_changed.signal();
        state.send_event(std::move(event));
        co_return D{D::retry, std::move(applied.key)};
      case RenewalOutcome::revoked:
        co_return D{D::expired};
      case RenewalOutcome::superseded:
        co_return D{D::busy, nullptr, kBusyRetrySeconds};
    }
    co_return D{D::busy, nullptr, kBusyRetrySeconds};
  }
  state.renewal.last_ok = false;
  const auto failure = renewed.error();
  switch (failure.error_index) {
    case account::kAccountDisabled:
    case account::kNotAllowed:
    case account::kSignedOut:
      lock.unlock();
      // Reports the expiry to the session itself.
      state.revoke_revision(admission_revision);
      co_return D{D::expired};
    case account::kTryAgainAfter:
      state.renewal.not_before = later(now, failure.retry_after, timings.retry_unit);
      lock.unlock();
      state.send_event(events::Failed{failure.error_index, failure.retry_after});
      co_return D{D::busy, nullptr, std::max<std::uint64_t>(failure.retry_after, 1)};
    default:
      lock.unlock();
      state.send_event(events::Failed{failure.error_index, failure.retry_after});
      co_return D{D::busy, nullptr, kFailedRenewalRetrySeconds};
  }
}

runtime::Task<RouteOutcome> model_route(std::shared_ptr<ProxyState> state, Route row, Request request) {
  ProxyState& s = *state;
  const std::string_view label = row.label;
  const bool messages = label == labels::kMessages;

  if (request.target.find('?') != std::string::npos)
    co_return error_reply(label, errors::kQueryRefused);
  if (!check_local_credential(s, request))
    co_return error_reply(label, errors::kLocalAuth);
  std::uint64_t admission_revision = 0;
  {
    auto admitted = s.gateway_key();
    if (!admitted)
      co_return error_reply(label, errors::kSessionExpired);
    admission_revision = admitted->revision;
  }
  const auto content_type = header_value(request.headers, "content-type");
  if (request.method == "POST" && !is_json_content_type(content_type))
    co_return error_reply(label, errors::kNotJson);

  UpstreamRequest up;
  up.path = std::string(label);
  up.method = request.method;
  if (messages) {
    switch (anthropic_version_header(request.headers)) {
      case VersionHeader::reject:
        co_return error_reply(label, errors::kAnthropicVersion);
      case VersionHeader::forward:
        up.anthropic_version = std::string(kAnthropicVersion);
        break;
      case VersionHeader::absent:
        break;
    }
    up.anthropic_beta = anthropic_beta_header(request.headers);
  }
  if (auto refused = check_declared_length(request, s.body_limit, label))
    co_return std::move(*refused);
  up.content_type = copy(content_type);
  up.accept = copy(header_value(request.headers, "accept"));
  if (auto tp = header_value(request.headers, "traceparent"); tp && usable_traceparent(*tp))
    up.traceparent = std::string(*tp);

  auto body = co_await read_upload(state, request, label, s.body_limit, s.body_timeout);
  if (!body)
    co_return std::move(body.error());
  if (body->streamed) {
    // The key may change while a large body is relayed: the body ends only while the key seen at
    // admission is still in force, so a request the session no longer stands behind is never whole.
    body->streamed->set_complete_check([&s, admission_revision]() -> const ErrorKind* {
      return s.gateway_key(admission_revision) ? nullptr : &errors::kSessionExpired;
    });
    // Kept on disk as it goes out, so that a refusal of the key can still be answered by one retry
    // without holding the body in memory. Without the file the body goes out once.
    if (auto spool = BodySpool::create(s.spool_dir))
      body->streamed->keep_in(std::move(*spool));
    up.body_source = body->streamed;
    up.body_length = body->streamed->length();
  } else {
    up.body = body->whole;
  }

  auto key = s.gateway_key(admission_revision);
  if (!key) {
    co_await body->finish();
    co_return error_reply(label, errors::kSessionExpired);
  }

  auto first = co_await build_upstream_request(s, up, *key->key);
  const bool refused = first && first->status() == 401;
  if (refused) {
    // The 401's body is never looked at: let its connection go before waiting for the lock. A relayed
    // body stays unfinished until the decision: a retry reads the rest of it into its file.
    first.reset();
  } else {
    co_await body->finish();
  }
  if (const ErrorKind* failed = body->failure()) {
    co_await body->finish();
    co_return error_reply(label, *failed);
  }
  if (!first && !refused)
    co_return gateway_unreachable(label, 1);
  if (!refused) {
    const auto first_status = static_cast<std::uint16_t>(first->status());
    auto mapped = co_await map_upstream_reply(s, label, std::move(*first));
    co_return outcome(std::move(mapped), label, first_status, 1);
  }
  const std::uint64_t refused_generation = key->generation;
  key.reset();

  auto decision = co_await rejection_renewal(s, admission_revision, refused_generation);
  if (!body->resendable() && decision.kind == RenewalDecision::retry) {
    // The relayed body goes out again from its file, once all of it is there.
    std::shared_ptr<BodySpool> spooled = co_await body->streamed->read_rest();
    if (const ErrorKind* failed = body->failure()) {
      decision.key.reset();
      co_await body->finish();
      co_return error_reply(label, *failed);
    }
    if (!spooled) {
      // No file kept it: the key is renewed, and the local service, told the gateway refused it,
      // sends the request again with the new key in force.
      decision.key.reset();
      co_await body->finish();
      co_return outcome(error_response(label, errors::kGatewayUnauthorized), label, 401, 1);
    }
    up.body_length = spooled->size();
    up.body_source = spooled_body(state, std::move(spooled));
  }
  co_await body->finish();
  switch (decision.kind) {
    case RenewalDecision::pass:
      co_return outcome(error_response(label, errors::kGatewayUnauthorized), label, 401, 1);
    case RenewalDecision::expired:
      co_return outcome(error_response(label, errors::kSessionExpired), label, 401, 1);
    case RenewalDecision::busy: {
      Response busy = error_response(label, errors::kCredentialUnavailable);
      busy.headers.add("Retry-After", std::to_string(decision.retry_after));
      co_return outcome(std::move(busy), label, 401, 1);
    }
    case RenewalDecision::retry:
      break;
  }
  auto second = co_await build_upstream_request(s, up, *decision.key);
  decision.key.reset();
  if (!second)
    co_return gateway_unreachable(label, 2);
  const auto second_status = static_cast<std::uint16_t>(second->status());
  auto mapped = co_await map_upstream_reply(s, label, std::move(*second));
  co_return outcome(std::move(mapped), label, second_status, 2);
}

}  // namespace lyceo_gateway::proxy
