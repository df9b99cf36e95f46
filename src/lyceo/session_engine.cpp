#include "lyceo/session_engine.hpp"

#include <utility>

#include "gateway/destinations.hpp"
#include "local_service/local_service_client.hpp"
#include "local_service/server_state.hpp"
#include "logging/logging.hpp"
#include "lyceo/session.hpp"
#include "net/status.hpp"

namespace lyceo::session {

namespace proxy = lyceo_gateway::proxy;

namespace {

constexpr std::string_view kDisposePath = "/global/dispose";

// Basic credentials only when both halves are there: a user name alone authenticates nothing.
std::optional<local_service::Credentials> engine_credentials(const std::optional<std::string>& username,
                                                             const std::optional<base::Secret>& password) {
  if (!username || !password)
    return std::nullopt;
  return local_service::Credentials{base::Secret(std::string_view(*username)), *password};
}

// The dispose request's path: the base URL without its trailing slashes, then "/global/dispose".
std::optional<std::string> dispose_path(std::string_view base_url) {
  while (base_url.ends_with('/'))
    base_url.remove_suffix(1);
  auto url = net::Url::parse(std::string(base_url) + std::string(kDisposePath));
  if (!url)
    return std::nullopt;
  return url->path();
}

std::string transport_text(const local_service::Error& error) {
  return error.transport ? error.transport->to_string() : std::string(error.text());
}

// Nothing when the service took it; otherwise the warning's error text.
runtime::Task<std::optional<std::string>> dispose(ServerReadyData connection,
                                                  std::chrono::milliseconds limit) {
  auto path = dispose_path(connection.url);
  if (!path)
    co_return std::string(local_service::invalid_url_text);
  auto client = local_service::Client::open(connection.url,
                                            engine_credentials(connection.username, connection.password));
  if (!client)
    co_return transport_text(client.error());
  local_service::Call call;
  call.method = "POST";
  call.path = std::move(*path);
  call.timeout = limit;
  auto sending = client->send(std::move(call));
  auto reply = co_await std::move(sending);
  if (!reply)
    co_return transport_text(reply.error());
  if (reply->status >= 200 && reply->status <= 299)
    co_return std::nullopt;
  std::string text = "the engine answered " + std::to_string(reply->status);
  if (auto phrase = net::reason_phrase(reply->status); !phrase.empty())
    text.append(" ").append(phrase);
  co_return text;
}

proxy::ResolveResult from_system(const windows_proxy::Resolution& resolution) {
  if (!resolution)
    // The two lists of failure kinds share their order.
    return std::unexpected(static_cast<proxy::ResolveFailure>(static_cast<std::uint8_t>(resolution.error())));
  if (resolution->kind == windows_proxy::SystemProxy::Kind::Direct)
    return std::optional<std::string>();
  return std::optional<std::string>(resolution->url);
}

}  // namespace

runtime::Task<void> reload_engine(framework::AppHandle app) {
  const auto state = app.try_state<server::ServerState>();
  if (state == nullptr)
    co_return;
  SessionOptions defaults;
  const SessionGlobals* g = globals();
  const SessionOptions& options = g != nullptr ? g->options : defaults;
  auto readiness = state->readiness;
  auto waiting = readiness.wait();
  auto connected = co_await runtime::timeout(options.engine_connection_wait, std::move(waiting));
  // No local service connected (yet, or any more): nothing to reload.
  if (!connected || !*connected || !**connected)
    co_return;
  auto disposing = dispose(std::move(***connected), options.engine_reload_timeout);
  auto failure = co_await std::move(disposing);
  if (failure)
    LOG_WARN_WITH(log_target, logging::fields("error", *failure),
                  "Lyceo could not reload the engine after a provider change");
}

net::Request with_engine_auth(net::Request request, const std::optional<std::string>& username,
                              const std::optional<base::Secret>& password) {
  if (auto credentials = engine_credentials(username, password))
    request.headers.add("Authorization",
                        std::string(local_service::basic_authorization(*credentials).expose()));
  return request;
}

runtime::Task<proxy::ResolveResult> system_proxy_for_provider_auth(net::Url destination,
                                                                   windows_proxy::Sources sources) {
  // Only the provider sign-in addresses may follow the system proxy; anything else is refused before
  // the system is asked.
  if (!proxy::destination_allowed(destination))
    co_return std::unexpected(proxy::ResolveFailure::unsupported);
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr)
    co_return std::unexpected(proxy::ResolveFailure::unavailable);
  auto resolving =
      windows_proxy::resolve_system_proxy(*rt, std::move(destination), windows_proxy::kRouteTimeLimit,
                                          windows_proxy::resolver_permits(), std::move(sources));
  auto resolved = co_await std::move(resolving);
  co_return from_system(resolved);
}

}  // namespace lyceo::session
