#include "server/checkpoint.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/result.hpp"
#include "local_service/local_service_client.hpp"
#include "logging/logging.hpp"
#include "net/error.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "server/connection.hpp"
#include "server/sidecar.hpp"
#include "wire/wire.hpp"

namespace task_shutdown {

namespace {

using Outcome = std::expected<CheckpointOutcome, std::string>;

Outcome failure(std::string text) {
  return Outcome(std::unexpect, std::move(text));
}

constexpr std::string_view kShutdownPath = "/global/shutdown";

constexpr std::array<std::string_view, 8> client_cause_texts{
    net::kMsgTimedOut,    net::kMsgTcpConnect, net::kMsgConnection,    net::kMsgBodyRead,
    net::kMsgClosedEarly, net::kMsgShortBody,  net::kMsgUnexpectedEof, net::kMsgIncomplete};

}  // namespace

std::expected<std::string, std::string> shutdown_url(std::string_view base) {
  auto parsed = net::Url::parse(base);
  if (!parsed)
    return base::fail("Invalid local task server");
  if (parsed->scheme() != "http" || parsed->host_kind() != net::HostKind::ipv4 ||
      parsed->host() != "127.0.0.1" || !parsed->username().empty() || !parsed->password().empty() ||
      parsed->fragment().has_value())
    return base::fail("Task shutdown requires the owned loopback sidecar");
  auto joined = parsed->join(kShutdownPath);
  if (!joined)
    return base::fail("Invalid local task endpoint");
  return joined->href();
}

std::expected<CheckpointOutcome, std::string> verify_acknowledgement(const CheckpointAck& ack,
                                                                     std::string_view id,
                                                                     std::string_view action,
                                                                     const base::Clock& clock) {
  if (ack.id != id)
    return base::fail("Task checkpoint acknowledgement did not match this request");
  if (action == "cancel") {
    if (ack.ready || ack.expires_at != 0)
      return base::fail("Task checkpoint cancellation was not confirmed");
    return CheckpointOutcome(CancelConfirmed{});
  }
  if (action == "inspect") {
    const bool ok =
        ack.terminals && !ack.ready && ack.expires_at == 0 && ack.terminals->size() <= max_terminals &&
        std::all_of(ack.terminals->begin(), ack.terminals->end(), [](std::uint32_t p) { return p >= 2; });
    if (!ok)
      return base::fail("Cannot inspect owned terminal processes");
    return CheckpointOutcome(Terminals{*ack.terminals});
  }
  const auto now = wall_millis(clock);
  if (!now)
    return base::fail("System clock is unavailable");
  const std::uint64_t remaining = ack.expires_at > *now ? ack.expires_at - *now : 0;
  if (remaining < min_hold_ms || remaining > max_hold_ms)
    return base::fail("Task checkpoint acknowledgement has expired");
  if (ack.ready)
    return CheckpointOutcome(
        Ready{clock.steady_now() + std::chrono::milliseconds(remaining), ack.expires_at});
  return CheckpointOutcome(NotReady{});
}

std::string describe_request_error(const net::Error& error, bool reply_phase) {
  const bool timeout = error.is_timeout();
  std::string_view headline;
  if (timeout)
    headline = reply_phase ? "Task checkpoint reply timed out" : "Task checkpoint request timed out";
  else if (error.is_connect())
    headline = "Task checkpoint could not connect to the local service";
  else if (reply_phase)
    headline = "Task checkpoint reply was incomplete";
  else
    headline = "Task checkpoint request did not complete";

  std::string detail;
  if (const net::ErrorCause* io = error.io_cause(); io && io->io_kind) {
    detail = "I/O " + std::string(net::io_kind_name(*io->io_kind));
    if (io->os_code)
      detail += fmt::format(", OS error {}", *io->os_code);
  } else {
    const auto& causes = error.causes();
    for (auto it = causes.rbegin(); it != causes.rend() && detail.empty(); ++it)
      if (std::find(client_cause_texts.begin(), client_cause_texts.end(), it->message) !=
          client_cause_texts.end())
        detail = it->message;
    if (detail.empty())
      detail = timeout       ? "request deadline exceeded"
               : reply_phase ? "HTTP response body transport failed"
                             : "HTTP request transport failed";
  }
  return fmt::format("{} ({})", headline, detail);
}

namespace {

std::string checkpoint_failure_text(const local_service::Error& error) {
  switch (error.kind) {
    case local_service::Failure::invalid_url:
      return "Invalid local task endpoint";
    case local_service::Failure::not_loopback:
      return "Task shutdown requires the owned loopback sidecar";
    case local_service::Failure::client:
      return "Cannot prepare task checkpoint request";
    case local_service::Failure::too_large:
      return "Task checkpoint reply was too large";
    case local_service::Failure::request:
    case local_service::Failure::reply:
      break;
  }
  return describe_request_error(error.transport.value_or(net::Error()),
                                error.kind == local_service::Failure::reply);
}

}  // namespace

runtime::Task<std::expected<CheckpointOutcome, std::string>> send_checkpoint_request(
    TaskFence fence, std::string id, std::string action, std::chrono::milliseconds limit,
    std::shared_ptr<base::Clock> clock) {
  auto url = shutdown_url(fence.url);
  if (!url)
    co_return failure(url.error());
  auto service = local_service::Client::open(
      fence.url, local_service::Credentials{base::Secret(fence.username), fence.password});
  if (!service)
    co_return failure(checkpoint_failure_text(service.error()));

  local_service::Call call;
  call.method = "POST";
  call.path = std::string(kShutdownPath);
  call.headers.add("Content-Type", "application/json");
  call.body = wire::to_json(CheckpointRequest{action, id});
  call.timeout = limit;
  call.body_limit = max_reply_bytes;
  auto exchange = service->send(std::move(call));
  auto reply = co_await std::move(exchange);
  if (!reply)
    co_return failure(checkpoint_failure_text(reply.error()));
  const int status = reply->status;
  if (status < 200 || status > 299)
    co_return failure(fmt::format("Task checkpoint returned HTTP {}", status));
  auto ack = wire::from_json<CheckpointAck>(reply->body);
  if (!ack)
    co_return failure("Task checkpoint acknowledgement was invalid");
  co_return verify_acknowledgement(*ack, id, action, *clock);
}

runtime::Task<void> wait_ticket_cancelled(TicketPtr ticket) {
  // The predicate is tested under the notifier's lock after registering, and the canceller sets the
  // flag before it wakes: a cancellation at any moment is seen.
  auto pred = [&ticket] { return ticket->is_cancelled(); };
  co_await ticket->cancel_signal.wait_until(pred);
}

runtime::Task<std::expected<CheckpointOutcome, std::string>> send_checkpoint_request(
    TaskFence fence, std::string id, std::string action, std::chrono::milliseconds limit, TicketPtr ticket,
    std::shared_ptr<base::Clock> clock) {
  auto exchange =
      send_checkpoint_request(std::move(fence), std::move(id), std::move(action), limit, std::move(clock));
  auto cancelled = wait_ticket_cancelled(ticket);
  auto raced = co_await runtime::race(std::move(exchange), std::move(cancelled));
  if (raced.index() == 1)
    co_return Outcome(CheckpointOutcome(Cancelled{}));
  co_return std::move(std::get<0>(raced));
}

// --- Quit preparation --------------------------------------------------------------------------------

namespace {

using Prepared = std::expected<ReadyLease, PrepareFailure>;

Prepared prepare_failed(std::string text, bool by_cancellation = false) {
  return Prepared(std::unexpect, PrepareFailure{std::move(text), by_cancellation});
}
Prepared prepare_cancelled() {
  return prepare_failed(std::string(quit_cancelled_text), true);
}

// The readiness wait's result: the connection, or the text that ends the preparation.
using Readiness = std::expected<ServerReadyData, PrepareFailure>;

runtime::Task<Readiness> wait_readiness(runtime::SharedOneShot<server::ConnectionOutcome> readiness,
                                        std::chrono::milliseconds limit) {
  auto waiting = readiness.wait();
  auto got = co_await runtime::timeout(limit, std::move(waiting));
  if (!got)
    co_return Readiness(std::unexpect, PrepareFailure{"Local task server was not ready"});
  if (!*got)
    co_return Readiness(std::unexpect, PrepareFailure{"Local task server was not ready"});
  if (!**got)
    co_return Readiness(std::unexpect, PrepareFailure{"Local task server did not start"});
  co_return ***got;
}

}  // namespace

std::expected<void, PrepareFailure> ensure_preparation_current(const framework::AppHandle& app,
                                                               const ShutdownTicket& ticket,
                                                               const server::OwnedService& started_with) {
  // Asked after the preparation's waits, so the application may have ended meanwhile: that ends it too.
  const auto shutdown = app.try_state<Shutdown>();
  if (shutdown == nullptr)
    return std::unexpected(PrepareFailure{std::string(quit_cancelled_text), true});
  {
    auto guard = shutdown->state.lock();
    if (!guard || !(*guard)->holds(ShutdownPhase::Preparing, ticket.id) || ticket.is_cancelled())
      return std::unexpected(PrepareFailure{std::string(quit_cancelled_text), true});
  }
  auto now = snapshot_owned_process(app);
  if (!now)
    return std::unexpected(PrepareFailure{now.error()});
  if (!*now || !same_process(**now, started_with))
    return std::unexpected(PrepareFailure{"The owned task process changed while preparing to quit"});
  return {};
}

runtime::Task<std::expected<ReadyLease, PrepareFailure>> prepare_quit(std::optional<ReadyLease> prior,
                                                                      framework::AppHandle app,
                                                                      TicketPtr ticket) {
  // Terminal processes are not asked for: the private-storage support that would use them is dormant
  // on this platform.
  if (prior) {
    prior->ticket.reset();
    co_return std::move(*prior);
  }
  auto snapshot = snapshot_owned_process(app);
  if (!snapshot)
    co_return prepare_failed(std::string(cannot_inspect_owned_text));
  if (!*snapshot)
    co_return ReadyLease{};
  const server::OwnedService owner = **snapshot;
  if (server::owned_service_exited(owner))
    co_return ReadyLease{.owner = owner};

  const QuitSettings settings = quit_settings(app);
  // Held while the readiness is awaited: the exit clears the application's states meanwhile.
  const auto server_state = app.try_state<server::ServerState>();
  if (server_state == nullptr)
    co_return ReadyLease{};
  auto readiness = wait_readiness(server_state->readiness, settings.readiness_wait);
  auto cancelled = wait_ticket_cancelled(ticket);
  auto raced = co_await runtime::race(std::move(readiness), std::move(cancelled));
  if (raced.index() == 1)
    co_return prepare_cancelled();
  Readiness ready = std::move(std::get<0>(raced));
  if (!ready)
    co_return Prepared(std::unexpect, std::move(ready.error()));
  const ServerReadyData connection = std::move(*ready);

  if (auto current = ensure_preparation_current(app, *ticket, owner); !current)
    co_return Prepared(std::unexpect, std::move(current.error()));
  if (!connection.is_sidecar)
    co_return prepare_failed("Task shutdown cannot control an independently managed server");
  if (!connection.password)
    co_return prepare_failed("The owned task process has no lifecycle credential");

  auto fence = std::make_shared<const TaskFence>(
      TaskFence{connection.url, connection.username.value_or(std::string(cli::service_username)),
                base::Secret(*connection.password)});
  {
    auto slot = ticket->fence.lock();
    if (!slot)
      co_return prepare_failed("Cannot prepare task checkpoint request");
    **slot = fence;
  }

  for (;;) {
    if (auto current = ensure_preparation_current(app, *ticket, owner); !current)
      co_return Prepared(std::unexpect, std::move(current.error()));
    if (ticket->is_cancelled())
      co_return prepare_cancelled();
    auto request = send_checkpoint_request(*fence, ticket->id, "prepare", settings.prepare_timeout, ticket,
                                           settings.clock);
    auto outcome = co_await std::move(request);
    if (!outcome)
      co_return prepare_failed(std::move(outcome.error()));
    if (std::holds_alternative<Cancelled>(*outcome))
      co_return prepare_cancelled();
    if (auto current = ensure_preparation_current(app, *ticket, owner); !current)
      co_return Prepared(std::unexpect, std::move(current.error()));
    if (ticket->is_cancelled())
      co_return prepare_cancelled();
    if (const auto* ready = std::get_if<Ready>(&*outcome))
      co_return ReadyLease{.owner = owner, .deadline = ready->deadline, .expires_at = ready->expires_at};
    notify_checkpoint(app, ShutdownNotice::for_ticket(*ticket, "waiting"));
    auto pause = runtime::sleep(settings.not_ready_pause);
    auto cancel = wait_ticket_cancelled(ticket);
    auto paused = co_await runtime::race(std::move(pause), std::move(cancel));
    if (paused.index() == 1)
      co_return prepare_cancelled();
  }
}

runtime::Task<void> cancel_task_fence(TicketPtr ticket, std::chrono::milliseconds limit) {
  std::shared_ptr<const TaskFence> fence;
  {
    auto slot = ticket->fence.lock();
    if (!slot || !**slot)
      co_return;
    fence = **slot;
  }
  auto request = send_checkpoint_request(*fence, ticket->id, "cancel", limit);
  auto outcome = co_await std::move(request);
  if (!outcome)
    LOG_WARN(kTarget, "Task fence cancellation was not confirmed; its bounded lease will expire");
}

// --- Checkpoint before exit ----------------------------------------------------------------------------

runtime::Task<std::expected<void, std::string>> checkpoint_before_exit(framework::AppHandle app) {
  using R = std::expected<void, std::string>;
  // Held across the preparation: the exit clears the application's states meanwhile.
  const auto shutdown = app.try_state<Shutdown>();
  if (shutdown == nullptr)
    co_return R(std::unexpect, std::string(cannot_inspect_text));
  const QuitSettings settings = quit_settings(app);

  auto snapshot = snapshot_owned_process(app);
  if (!snapshot)
    co_return R(std::unexpect, snapshot.error());
  BeginQuit begun;
  {
    auto guard = shutdown->state.lock();
    if (!guard)
      co_return R(std::unexpect, std::string(cannot_inspect_text));
    ShutdownRecord& record = **guard;
    if (record.phase == ShutdownPhase::Finished && (!*snapshot || server::owned_service_exited(**snapshot)))
      co_return R();
    auto started = begin_quit(record, *snapshot, settings);
    if (!started)
      co_return R(std::unexpect, std::move(started.error()));
    begun = std::move(*started);
    shutdown->generation_seen.store(record.generation);
  }
  const TicketPtr ticket = begun.ticket;
  notify_checkpoint(app, ShutdownNotice::for_ticket(*ticket, "preparing"));

  auto preparation = prepare_quit(std::move(begun.resumed), app, ticket);
  auto bounded = co_await runtime::timeout(settings.quiet_quit_deadline, std::move(preparation));
  Prepared prepared = bounded ? std::move(*bounded) : prepare_failed(std::string(deadline_text));

  std::string failure;
  {
    auto guard = shutdown->state.lock();
    if (!guard)
      co_return R(std::unexpect, std::string(cannot_inspect_text));
    ShutdownRecord& record = **guard;
    const bool current = record.holds(ShutdownPhase::Preparing, ticket->id) && !ticket->is_cancelled();
    if (!current) {
      if (prepared || prepared.error().by_cancellation)
        co_return R(std::unexpect, std::string(quit_cancelled_text));
      co_return R(std::unexpect, std::move(prepared.error().text));
    }
    if (prepared) {
      ReadyLease lease = std::move(*prepared);
      lease.ticket = ticket;
      record.set(ShutdownPhase::Ready, {}, std::move(lease));
    } else {
      failure = prepared.error().by_cancellation ? std::string(quit_cancelled_text) : prepared.error().text;
      ticket->cancel();
      record.set(ShutdownPhase::Cancelling, ticket);
    }
  }
  if (failure.empty()) {
    notify_checkpoint(app, ShutdownNotice::for_ticket(*ticket, "ready"));
    LOG_INFO(kTarget, "Desktop tasks and file restores checkpointed before exit");
    co_return R();
  }

  auto withdrawal = cancel_task_fence(ticket, settings.fence_cancel_timeout);
  co_await std::move(withdrawal);
  bool notify = false;
  {
    auto guard = shutdown->state.lock();
    if (!guard)
      co_return R(std::unexpect, std::string(cannot_inspect_text));
    if ((*guard)->holds(ShutdownPhase::Cancelling, ticket->id)) {
      (*guard)->set(ShutdownPhase::Idle);
      notify = true;
    }
  }
  if (notify)
    notify_blocked(app, *ticket, failure);
  co_return R(std::unexpect, std::move(failure));
}

}  // namespace task_shutdown
