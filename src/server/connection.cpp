// Setting up the connection to the local service and waiting for it to be ready.

#include "server/connection.hpp"

#include <stdlib.h>

#include <charconv>

#include <fmt/format.h>

#include "account/account_state.hpp"
#include "base/panic.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "local_service/local_service_client.hpp"
#include "logging/excerpt.hpp"
#include "logging/logging.hpp"
#include "net/http_client.hpp"
#include "os/process.hpp"
#include "server/shutdown_gate.hpp"
#include "server/shutdown_state.hpp"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRootTarget = "verizorodar_uva";

std::string wrap_failure(std::string_view error) {
  return fmt::format("The Brevaro service did not start ({}). Logs:\n{}", error, logging::log_tail());
}

std::string port_held_by_another_text(std::uint16_t port) {
  return fmt::format(
      "Port {} is held by a process other than the local service; its credentials were not sent", port);
}

Clock::duration remaining(Clock::time_point deadline) {
  const auto now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

std::string remove_all(std::string text, std::string_view what) {
  if (what.empty())
    return text;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what))
    text.erase(pos, what.size());
  return text;
}

// What the connection step hands the outer task for a spawned service.
struct Spawned {
  std::string url;
  base::Secret password;
  runtime::JoinHandle<std::expected<void, std::string>> readiness;
  OwnedService record;
  Clock::time_point deadline;
  std::string binding_key;
};

runtime::Task<std::expected<Spawned, std::string>> connection_step(framework::AppHandle app,
                                                                   std::chrono::milliseconds limit,
                                                                   runtime::WatchPublisher<InitStep>& init) {
  runtime::Runtime* rt = runtime::Runtime::current();
  const StartupLimits limits = startup_limits(app);
  LOG_INFO_WITH(kRootTarget, logging::fields("custom_url", ""), "Attempting server connection");
  const std::uint16_t requested = local_port_from_env();
  LOG_DEBUG_WITH(kRootTarget, logging::fields("url", fmt::format("http://{}:{}", local_host, requested)),
                 "Checking health of local server");
  base::Secret password(base::uuid_v4());
  LOG_INFO(kRootTarget, "Spawning new local server");

  // Jobs are named before they are awaited: GCC 12 may destroy a temporary of a co_await twice.
  auto spawn_job = [app, requested, password] {
    return spawn_sidecar_for_account(app, local_host, requested, password.expose());
  };
  auto spawned = co_await runtime::spawn_blocking(*rt, std::move(spawn_job));
  if (!spawned)
    co_return std::unexpected(wrap_failure("Local server spawn task failed: " + spawned.error().message));
  if (!*spawned)
    co_return std::unexpected(wrap_failure(spawned->error()));
  AccountSpawn account_spawn = std::move(**spawned);
  cli::SpawnResult& spawn = account_spawn.spawn;
  const Clock::time_point deadline = Clock::now() + limit;

  // On a port of its own choosing the service announces where it listens. A port asked for is not
  // announced (a real service need not print the marker then); whoever listens there is checked to
  // be our child or one of its descendants before each probe that carries the password.
  std::optional<std::string> port_error;
  std::uint16_t bound = requested;
  std::optional<PortOwner> owner;
  if (requested != 0) {
    owner = PortOwner{requested, static_cast<pid_t>(spawn.record.pid.value_or(0))};
    if (auto holder = os::tcp_port_holder(requested, owner->root); holder && *holder == os::PortHolder::other)
      port_error = port_held_by_another_text(requested);
  } else {
    auto marker = co_await runtime::race(spawn.port.recv(), runtime::sleep(remaining(deadline)));
    if (marker.index() == 1) {
      port_error = "Local service did not publish its bound port before the startup deadline";
    } else if (auto& got = std::get<0>(marker); !got) {
      port_error = "Local service startup output ended before publishing its bound port";
    } else if (!*got) {
      port_error = got->error();
    } else {
      bound = **got;
    }
  }
  if (port_error) {
    (void)request_child_kill(spawn.record);
    co_return std::unexpected(wrap_failure(*port_error));
  }

  auto readiness = runtime::spawn(
      *rt, readiness_task(std::string(local_host), bound, password, std::move(spawn.exit), limits, owner));
  std::string url = fmt::format("http://{}:{}", local_host, bound);

  auto publish_job = [app, lifecycle = spawn.record.lifecycle, key = account_spawn.binding_key, init, url,
                      password]() mutable -> std::expected<void, std::string> {
    auto gate = task_shutdown::run_unless_shutting_down(app, [&] {
      return desktop_account::with_current_account(
          key, [&] { return with_owned_service(app, lifecycle, key, init, url, password); });
    });
    if (!gate)
      return std::unexpected(std::move(gate.error()));
    if (!*gate)
      return base::fail(cannot_connect_while_quitting_text);
    return std::move(**gate);
  };
  auto published = co_await runtime::spawn_blocking(*rt, std::move(publish_job));
  std::optional<std::string> publish_error;
  if (!published)
    publish_error = "Local server spawn task failed: " + published.error().message;
  else if (!*published)
    publish_error = published->error();
  if (publish_error) {
    readiness.abort();
    (void)co_await readiness.join();
    (void)request_child_kill(spawn.record);
    co_return std::unexpected(std::move(*publish_error));
  }
  co_return Spawned{std::move(url),
                    std::move(password),
                    std::move(readiness),
                    std::move(spawn.record),
                    deadline,
                    std::move(account_spawn.binding_key)};
}

}  // namespace

const StartupLimits& startup_limits(const framework::AppHandle& app) {
  static const StartupLimits defaults;
  if (const auto limits = app.try_state<StartupLimits>())
    return *limits;
  return defaults;
}

std::chrono::milliseconds startup_limit(bool legacy_import_pending, bool database_missing,
                                        const StartupLimits& limits) {
  if (legacy_import_pending)
    return limits.legacy_import;
  if (database_missing)
    return limits.database_missing;
  return limits.normal;
}

std::uint16_t parse_port_text(std::optional<std::string_view> text) {
  if (!text)
    return 0;
  std::string_view digits = *text;
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return 0;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return 0;
  return port;
}

std::uint16_t local_port_from_env() {
  const char* value = ::getenv("ZUDUVODAZAD_PORT");
  if (value == nullptr)
    return 0;
  return parse_port_text(std::string_view(value));
}

bool is_loopback_url(const net::Url& url) {
  const std::string& host = url.host();
  if (host.empty())
    return false;
  if (host == "localhost" || host == "[::1]")
    return true;
  if (url.host_kind() == net::HostKind::ipv4)
    return host.starts_with("127.");
  return false;
}

std::string basic_authorization(std::string_view username, std::string_view password) {
  return std::string(local_service::basic_authorization(username, password).expose());
}

std::string basic_authorization(std::string_view password) {
  return basic_authorization(cli::service_username, password);
}

namespace {

// One probe's outcome, and whether it is for good: a probe whose HTTP client cannot be had (the HTTP
// library cannot be opened) fails the same way every time, so waiting for a later one only runs
// the start-up into its deadline.
struct Probe {
  std::expected<void, std::string> result;
  bool lasting = false;
};

runtime::Task<Probe> probe_health(std::string url, std::optional<base::Secret> password,
                                  std::chrono::milliseconds timeout) {
  constexpr std::string_view health_path = "/global/health";
  std::optional<local_service::Credentials> credentials;
  if (password)
    credentials = local_service::Credentials{base::Secret(cli::service_username), std::move(*password)};
  auto service = local_service::Client::open(url, std::move(credentials));
  if (!service)
    co_return Probe{base::fail("invalid url")};
  auto target = service->target(health_path);
  if (!target)
    co_return Probe{base::fail("invalid url")};
  local_service::Call call;
  call.path = std::string(health_path);
  call.timeout = timeout;
  auto probe = service->send(std::move(call));
  auto reply = co_await std::move(probe);
  if (!reply) {
    const local_service::Error& failure = reply.error();
    if (!failure.transport)
      co_return Probe{base::fail("invalid url")};
    const net::Error& error = *failure.transport;
    if (failure.kind == local_service::Failure::client)
      co_return Probe{std::unexpected("client: " + std::string(error.innermost_text()))};
    // The library is opened on the first request, so a client that cannot be had shows here.
    if (error.kind() == net::ErrorKind::builder)
      if (auto library = net::http_library_unavailable())
        co_return Probe{std::unexpected("client: " + *library), true};
    if (error.is_timeout())
      co_return Probe{std::unexpected(fmt::format(
          "timeout after {}s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count()))};
    if (error.is_connect())
      co_return Probe{std::unexpected("connect: " + std::string(error.innermost_text()))};
    co_return Probe{std::unexpected(remove_all(std::string(error.innermost_text()), *target))};
  }
  const int status = reply->status;
  if (status < 200 || status > 299)
    co_return Probe{std::unexpected(fmt::format("status {}", status))};
  co_return Probe{};
}

}  // namespace

runtime::Task<std::expected<void, std::string>> health_check(std::string url,
                                                             std::optional<base::Secret> password,
                                                             std::chrono::milliseconds timeout) {
  auto probe = co_await probe_health(std::move(url), std::move(password), timeout);
  co_return std::move(probe.result);
}

runtime::Task<bool> is_healthy(std::string url, std::optional<base::Secret> password,
                               std::chrono::milliseconds timeout) {
  auto result = co_await health_check(std::move(url), std::move(password), timeout);
  co_return result.has_value();
}

namespace {

runtime::Task<std::expected<void, std::string>> exit_branch(runtime::OneShotReceiver<cli::Terminated> exit) {
  auto report = co_await exit.recv();
  if (!report)
    co_return base::fail("Sidecar terminated before becoming healthy");
  co_return std::unexpected("Sidecar terminated before becoming healthy (" + cli::describe(*report) + ")");
}

runtime::Task<std::expected<void, std::string>> health_branch(std::string url,
                                                              std::optional<base::Secret> password,
                                                              Clock::time_point started_at,
                                                              StartupLimits limits,
                                                              std::optional<PortOwner> owner) {
  for (;;) {
    co_await runtime::sleep(limits.probe_interval);
    if (owner) {
      auto holder = os::tcp_port_holder(owner->port, owner->root);
      if (holder && *holder == os::PortHolder::other)
        co_return std::unexpected(port_held_by_another_text(owner->port));
      if (!holder || *holder != os::PortHolder::tree)
        continue;  // not listening yet, or not to be told: no probe, no password
    }
    auto probe = co_await probe_health(url, password, limits.health_timeout);
    if (probe.result) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at);
      LOG_INFO_WITH(kTarget, logging::fields("elapsed", fmt::format("{}ms", elapsed.count())),
                    "Server ready");
      co_return std::expected<void, std::string>{};
    }
    // A failure that no later probe can mend ends the wait with it; the others are waited out.
    if (probe.lasting)
      co_return std::move(probe.result);
  }
}

}  // namespace

runtime::Task<std::expected<void, std::string>> wait_for_health(
    std::string url, std::optional<base::Secret> password, Clock::time_point started_at,
    runtime::OneShotReceiver<cli::Terminated> exit, StartupLimits limits, std::optional<PortOwner> owner) {
  auto first =
      co_await runtime::race(exit_branch(std::move(exit)),
                             health_branch(std::move(url), std::move(password), started_at, limits, owner));
  if (first.index() == 0)
    co_return std::move(std::get<0>(first));
  co_return std::move(std::get<1>(first));
}

runtime::Task<std::expected<void, std::string>> readiness_task(std::string host, std::uint16_t port,
                                                               base::Secret password,
                                                               runtime::OneShotReceiver<cli::Terminated> exit,
                                                               StartupLimits limits,
                                                               std::optional<PortOwner> owner) {
  std::string url = fmt::format("http://{}:{}", host, port);
  const auto started_at = Clock::now();
  co_return co_await wait_for_health(std::move(url), std::move(password), started_at, std::move(exit), limits,
                                     owner);
}

std::expected<cli::SpawnResult, std::string> spawn_owned_service(const framework::AppHandle& app,
                                                                 std::string_view host, std::uint16_t port,
                                                                 std::string_view password,
                                                                 std::string_view binding_key) {
  // None once the application has ended: a recovery may still be starting a service then.
  const auto state = app.try_state<ServerState>();
  if (state == nullptr)
    return base::fail(ownership_unavailable_text);
  auto spawned = cli::spawn_sidecar(app, host, port, password, std::nullopt, binding_key);
  if (!spawned)
    return std::unexpected(std::move(spawned.error()));
  state->replace_sidecar(OwnedService{std::string(binding_key), spawned->record.pid, spawned->record.stop,
                                      spawned->record.lifecycle});
  return spawned;
}

std::expected<AccountSpawn, std::string> spawn_sidecar_for_account(const framework::AppHandle& app,
                                                                   std::string_view host, std::uint16_t port,
                                                                   std::string_view password) {
  auto binding = desktop_account::current_binding();
  if (!binding)
    return std::unexpected(std::move(binding.error()));
  if (!*binding)
    return base::fail(sign_in_first_text);
  const std::string key = **binding;
  auto gate = task_shutdown::run_unless_shutting_down(app, [&] {
    return desktop_account::with_current_account(
        key, [&] { return spawn_owned_service(app, host, port, password, key); });
  });
  if (!gate)
    return std::unexpected(std::move(gate.error()));
  if (!*gate)
    return base::fail(cannot_start_while_quitting_text);
  auto spawned = std::move(**gate);
  if (!spawned)
    return std::unexpected(std::move(spawned.error()));
  return AccountSpawn{std::move(*spawned), key};
}

namespace {

template <class F>
std::expected<void, std::string> with_record(const framework::AppHandle& app, const Lifecycle& child,
                                             std::string_view binding_key, std::string_view changed,
                                             F&& then) {
  const auto state = app.try_state<ServerState>();
  if (state == nullptr)
    return base::fail(ownership_unavailable_text);
  auto owned = state->owned->lock();
  if (!owned)
    return base::fail(ownership_unavailable_text);
  if (!**owned || !same_child(***owned, child))
    return base::fail(changed);
  if (auto owner = require_owned_service(***owned, binding_key); !owner)
    return owner;
  then();
  return {};
}

}  // namespace

std::expected<void, std::string> with_owned_service(const framework::AppHandle& app, const Lifecycle& child,
                                                    std::string_view binding_key) {
  return with_record(app, child, binding_key, changed_before_ready_text, [] {});
}

std::expected<void, std::string> with_owned_service(const framework::AppHandle& app, const Lifecycle& child,
                                                    std::string_view binding_key,
                                                    runtime::WatchPublisher<InitStep>& init,
                                                    const std::string& url, const base::Secret& password) {
  return with_record(app, child, binding_key, changed_before_publishing_text, [&] {
    ServerReadyData connection{url, std::string(cli::service_username), password, true};
    // Nobody following the initialisation channel is not a failure: the step is simply dropped.
    (void)init.publish(InitStep(init_step::ServerConnecting{std::move(connection)}));
  });
}

runtime::Task<std::expected<void, std::string>> setup_server_connection(
    framework::AppHandle app, bool legacy_import_pending, bool database_missing,
    std::optional<framework::ListenerId> migration_listener, runtime::WatchPublisher<InitStep> init,
    runtime::SharedOneShotSender<ConnectionOutcome> result,
    runtime::SharedOneShot<ConnectionOutcome> shared_result) {
  LOG_INFO(kRootTarget, "Setting up server connection");
  const auto limit = startup_limit(legacy_import_pending, database_missing, startup_limits(app));
  auto outcome = co_await connection_step(app, limit, init);
  LOG_INFO(kRootTarget, "Server connection setup");
  std::optional<runtime::Task<void>> waiting;
  if (!outcome) {
    (void)result.send(std::unexpected(std::move(outcome.error())));
  } else {
    Spawned& s = *outcome;
    waiting.emplace(lib::wait_for_server(app, s.deadline, std::move(s.readiness), s.url,
                                         std::string(cli::service_username), s.password, s.binding_key,
                                         s.record, std::move(result)));
  }
  LOG_INFO(kRootTarget, "server connection started");
  if (waiting)
    runtime::spawn(*runtime::Runtime::current(), std::move(*waiting));
  auto settled = co_await shared_result.wait();
  if (migration_listener)
    app.unlisten(*migration_listener);
  if (!settled)
    co_return base::fail(stopped_during_startup_text);
  if (!*settled)
    co_return base::fail(could_not_start_text);
  LOG_INFO(kRootTarget, "Loading task finished");
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> setup_outcome(
    const std::expected<std::expected<void, std::string>, runtime::JoinError>& joined) {
  if (!joined)
    return base::fail(startup_interrupted_text);
  return *joined;
}

}  // namespace server

namespace lib {

runtime::Task<void> wait_for_server(framework::AppHandle app, std::chrono::steady_clock::time_point deadline,
                                    runtime::JoinHandle<std::expected<void, std::string>> readiness,
                                    std::string url, std::optional<std::string> username,
                                    std::optional<base::Secret> password, std::string binding_key,
                                    server::OwnedService child,
                                    runtime::SharedOneShotSender<server::ConnectionOutcome> outcome) {
  using Joined = std::expected<std::expected<void, std::string>, runtime::JoinError>;
  auto first = co_await runtime::race(readiness.join(), runtime::sleep(server::remaining(deadline)));
  std::optional<Joined> joined;
  if (first.index() == 0)
    joined = std::move(std::get<0>(first));
  else if (readiness.is_finished())
    joined = co_await readiness.join();  // ready at the very deadline still counts

  std::optional<std::string> error;
  if (!joined) {
    readiness.abort();
    (void)co_await readiness.join();
    error = "Health check timed out";
  } else if (!*joined) {
    error = "Health check task failed: " + joined->error().message;
  } else if (!**joined) {
    error = (*joined)->error();
  }
  if (error) {
    (void)server::request_child_kill(child);
    (void)outcome.send(std::unexpected(server::wrap_failure(*error)));
    co_return;
  }

  LOG_INFO(server::kRootTarget, "CLI health check OK");
  auto check_job = [app, lifecycle = child.lifecycle, binding_key]() -> std::expected<void, std::string> {
    return desktop_account::with_current_account(
        binding_key, [&] { return server::with_owned_service(app, lifecycle, binding_key); });
  };
  auto checked = co_await runtime::spawn_blocking(std::move(check_job));
  std::optional<std::string> check_error;
  if (!checked)
    check_error = "Health check task failed: " + checked.error().message;
  else if (!*checked)
    check_error = checked->error();
  if (check_error) {
    (void)server::request_child_kill(child);
    (void)outcome.send(std::unexpected(std::move(*check_error)));
    co_return;
  }
  if (password) {
    if (const auto arming = app.try_state<server::RecoveryArming>(); arming && arming->enable)
      arming->enable(app, url, *password, binding_key);
    else
      task_shutdown::note_unregistered_hook("recovery arming");
  }
  ServerReadyData ready{std::move(url), std::move(username), std::move(password), true};
  (void)outcome.send(std::move(ready));
}

}  // namespace lib
