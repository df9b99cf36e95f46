// The confirmation task of computer-control decisions.

#include "computer/control_sync.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "computer/control_state.hpp"
#include "local_service/local_service_client.hpp"
#include "local_service/server_state.hpp"
#include "net/url.hpp"
#include "server/shutdown_gate.hpp"
#include "wire/wire.hpp"

namespace computer::broker {

namespace {

using Attempt = std::expected<void, std::string>;

std::shared_ptr<runtime::TimeSource> sync_time_of(const framework::AppHandle& app) {
  if (const auto configured = app.try_state<SyncTime>(); configured && configured->time)
    return configured->time;
  return runtime::default_time();
}

bool desktop_service_stopped(const framework::AppHandle& app) {
  const auto shutdown = app.try_state<task_shutdown::Shutdown>();
  return shutdown != nullptr && shutdown->stopped.load();
}

// The ownership record as it stands now: a copy, or the failure sentence.
std::expected<server::OwnedService, std::string> running_record(server::ServerState& state) {
  auto owned = state.owned->lock();
  if (!owned)
    return base::fail(ownership_unreadable_text);
  if (!**owned)
    return base::fail(not_running_text);
  server::OwnedService copy = ***owned;
  owned->unlock();
  if (server::owned_service_exited(copy))
    return base::fail(not_running_text);
  return copy;
}

std::string exchange_failure(const local_service::Error& error) {
  switch (error.kind) {
    case local_service::Failure::invalid_url:
    case local_service::Failure::not_loopback:
      return std::string(invalid_endpoint_text);
    case local_service::Failure::client:
      return std::string(prepare_failed_text);
    case local_service::Failure::request:
      return std::string(not_confirmed_text);
    case local_service::Failure::reply:
      return std::string(incomplete_text);
    case local_service::Failure::too_large:
      return std::string(too_large_text);
  }
  return std::string(not_confirmed_text);
}

// One attempt to have the service take over (epoch, paused).
runtime::Task<Attempt> attempt(const framework::AppHandle& app, runtime::TimeSource& time,
                               control::ComputerControlStatus decision) {
  // Held across the waits below: the exit clears the application's states meanwhile.
  const auto state = app.try_state<server::ServerState>();
  if (state == nullptr)
    co_return Attempt{};  // no local service in this process: nothing to tell
  auto readiness = state->readiness.wait();
  auto outcome = co_await runtime::timeout(time, readiness_limit, std::move(readiness));
  if (!outcome)
    co_return base::fail(starting_text);
  if (!*outcome)
    co_return base::fail(unavailable_text);
  if (!**outcome)
    co_return base::fail(did_not_start_text);
  const ServerReadyData connection = ***outcome;
  if (!connection.is_sidecar)
    co_return Attempt{};  // a server this shell did not launch keeps its own state

  auto before = running_record(*state);
  if (!before)
    co_return std::unexpected(std::move(before.error()));
  if (!connection.password)
    co_return base::fail(no_authentication_text);
  auto endpoint = control_endpoint(connection.url);
  if (!endpoint)
    co_return std::unexpected(std::move(endpoint.error()));

  local_service::Credentials credentials{
      base::Secret(connection.username.value_or(std::string(default_username))), *connection.password};
  auto client = local_service::Client::open(*endpoint, std::move(credentials));
  if (!client)
    co_return base::fail(invalid_endpoint_text);
  local_service::Call call;
  call.method = "POST";
  call.path = std::string(endpoint_path);
  call.headers.add("Content-Type", "application/json");
  call.body = wire::to_json(control::ControlRequest{.epoch = decision.epoch, .paused = decision.paused});
  call.timeout = exchange_limit;
  call.body_limit = max_acknowledgement_bytes;
  // The client keeps its own limit on the real clock; this one follows the task's time source, so a
  // hung service is given up on at the same moment in tests as in production.
  auto exchange = client->send(std::move(call));
  auto sent = co_await runtime::timeout(time, exchange_limit, std::move(exchange));
  if (!sent)
    co_return base::fail(not_confirmed_text);
  if (!*sent)
    co_return std::unexpected(exchange_failure(sent->error()));
  const local_service::Reply& reply = **sent;
  if (reply.status < 200 || reply.status > 299)
    co_return std::unexpected(std::string(http_status_prefix) + std::to_string(reply.status));
  if (auto ok = check_acknowledgement(reply.body, decision.epoch, decision.paused); !ok)
    co_return ok;

  auto owned = state->owned->lock();
  if (!owned)
    co_return base::fail(ownership_unreadable_text);
  const bool same = **owned && server::same_child(***owned, before->lifecycle);
  const std::optional<server::OwnedService> after = **owned;
  owned->unlock();
  if (!same || server::owned_service_exited(*after))
    co_return base::fail(service_changed_text);
  co_return Attempt{};
}

// The decision was acknowledged: clear the note and the reconnecting mark while its epoch is current.
Attempt confirm(const framework::AppHandle& app, const control::ComputerControlStatus& decision) {
  auto guard = control::lock_state();
  if (!guard)
    return std::unexpected(guard.error());
  auto path = control::settings_path(app);
  if (!path)
    return std::unexpected(path.error());
  auto confirmed = control::confirm_synced(**guard, *path, decision.epoch);
  if (!confirmed)
    return std::unexpected(confirmed.error());
  control::publish_control_word(**guard);
  const control::ComputerControlStatus current = (*guard)->status();
  control::emit_status_event(app, current);
  guard->unlock();
  if (std::holds_alternative<control::ComputerControlStatus>(*confirmed))
    control::broadcast_control_state(app, current.paused, current.epoch);
  return {};
}

// False when the task has nothing left to do before its next attempt.
bool still_current(const framework::AppHandle& app, std::uint64_t epoch) {
  if (desktop_service_stopped(app))
    return false;
  auto guard = control::lock_state();
  return guard && (*guard)->epoch == epoch;
}

}  // namespace

std::expected<std::string, std::string> control_endpoint(std::string_view service_url) {
  auto url = net::Url::parse(service_url);
  if (!url)
    return base::fail(invalid_service_text);
  if (url->scheme() != "http" || url->host() != "127.0.0.1" || !url->username().empty() ||
      !url->password().empty() || url->query())
    return base::fail(not_sidecar_text);
  auto joined = url->join(endpoint_path);
  if (!joined)
    return base::fail(invalid_endpoint_text);
  return joined->href();
}

std::expected<void, std::string> check_acknowledgement(std::string_view body, std::uint64_t epoch,
                                                       bool paused) {
  // One object: the record reader would also take the array form, which no service sends.
  const std::string_view text = base::trim(body);
  auto reply = wire::from_json<control::Reply>(body);
  if (!reply || !text.starts_with('{'))
    return base::fail(invalid_acknowledgement_text);
  // A later epoch is the service having seen a newer decision already; it still has to hold the
  // same pause switch, or the service would be working under the opposite state while we report it
  // confirmed.
  if (reply->epoch < epoch || !control::is_safe_epoch(reply->epoch) || reply->paused != paused)
    return base::fail(mismatch_text);
  return {};
}

std::chrono::seconds retry_pause(std::uint32_t failures) {
  return std::chrono::seconds(std::int64_t{1} << std::min<std::uint32_t>(failures, 4));
}

runtime::Task<void> sync_control(framework::AppHandle app, control::ComputerControlStatus status) {
  const std::shared_ptr<runtime::TimeSource> time = sync_time_of(app);
  control::ComputerControlStatus decision = std::move(status);
  std::uint32_t failures = 0;
  for (;;) {
    if (!still_current(app, decision.epoch))
      co_return;
    Attempt result = co_await attempt(app, *time, decision);
    if (result) {
      result = confirm(app, decision);
      if (result)
        co_return;
    }
    auto next = control::emit_state(app, decision.epoch, result.error());
    if (!next)
      co_return;
    decision = std::move(*next);
    const auto pause = retry_pause(failures);
    if (failures != UINT32_MAX)
      ++failures;
    co_await time->sleep(pause);
  }
}

}  // namespace computer::broker
