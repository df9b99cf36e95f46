// The native gateway authorisation exchange.

#include "recovery/gateway_auth.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/value.hpp>

#include "base/digest.hpp"
#include "base/result.hpp"
#include "local_service/local_service_client.hpp"
#include "local_service/native_task_client.hpp"
#include "logging/logging.hpp"
#include "recovery/account_reads.hpp"
#include "server/sidecar.hpp"
#include "wire/json.hpp"

namespace gateway_recovery {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::gateway_recovery";

// The query's one client of the service, shared by its GET and its delivery.
struct StatusClient {
  local_service::Client service;
  std::string path;  // the base URL's path without trailing "/", then the gateway path
};

std::expected<StatusClient, std::string> status_client(const Ticket& ticket) {
  std::string base = ticket.url;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  // The gateway token goes to the owned loopback endpoint only.
  if (!lib::is_owned_loopback_base(base))
    return base::fail(client_unavailable_text);
  auto service = local_service::Client::open(
      base, local_service::Credentials{base::Secret(local_service::service_username), ticket.password});
  if (!service)
    return base::fail(client_unavailable_text);
  return StatusClient{std::move(*service), std::string(gateway_auth_path)};
}

// The guard alone, through the shutdown and account gates.
std::expected<void, std::string> check(const framework::AppHandle& app, const Ticket& ticket,
                                       base::SteadyTime deadline) {
  return gated(app, ticket.binding_key, [&]() -> std::expected<void, std::string> {
    return with_model_connection(deadline, app, ticket, [] { return std::expected<void, std::string>(); });
  });
}

std::optional<base::Secret> refreshed_token(const framework::AppHandle& app, const std::string& fingerprint,
                                            const std::string& binding_key) {
  if (const auto settings = app.try_state<GatewayAuthSettings>(); settings && settings->refresh)
    return device_authority::refresh_gateway_authorization(app, fingerprint, binding_key, *settings->refresh);
  return device_authority::refresh_gateway_authorization(app, fingerprint, binding_key);
}

std::chrono::milliseconds request_timeout(const framework::AppHandle& app) {
  const auto settings = app.try_state<GatewayAuthSettings>();
  return settings ? settings->request_timeout : gateway_request_timeout;
}

std::optional<base::Secret> stored_token(const framework::AppHandle& app) {
  return stored_gateway_token(app, [](const desktop_account::NativeAccountState& held) {
    return stored_gateway_credentials(held).has_value();
  });
}

// Sends the delivery inside the guard: "updated" when a token went, "unchanged" when none did.
std::expected<std::string, std::string> deliver_gateway_authorization(const framework::AppHandle& app,
                                                                      GatewayDelivery delivery,
                                                                      const StatusClient& client,
                                                                      const Ticket& ticket,
                                                                      base::SteadyTime deadline) {
  const bool requested = delivery.id.has_value();
  const bool refreshed = delivery.token.has_value();
  base::Secret body = delivery_body(std::move(delivery));
  if (body.expose().empty())
    return base::fail(cannot_serialize_text);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::default_time()->steady_now());
  local_service::Call call;
  call.method = "POST";
  call.path = client.path;
  call.headers.add(std::string(gateway_secret_header), cli::native_gateway_secret());
  call.headers.add("Content-Type", "application/json");
  call.body = std::string(body.expose());
  call.timeout = std::clamp(left, std::chrono::milliseconds(1), request_timeout(app));
  call.body_limit = max_delivery_reply;
  auto reply = client.service.send_blocking(std::move(call));
  if (!reply) {
    if (reply.error().kind == local_service::Failure::request)
      return base::fail(delivery_unavailable_text);
    return base::fail(unavailable_code);
  }
  if (reply->status < 200 || reply->status > 299)
    return base::fail(unavailable_code);
  auto answer = wire::parse(reply->body, {.duplicates = wire::Duplicates::last_wins});
  if (!answer || !delivery_updated(*answer))
    return base::fail(unavailable_code);
  LOG_INFO_WITH(kTarget,
                logging::fields("generation", std::to_string(ticket.generation), "requested",
                                requested ? "true" : "false", "refreshed", refreshed ? "true" : "false"),
                "Native gateway authorization delivery completed");
  return std::string(refreshed ? phase_updated : phase_unchanged);
}

}  // namespace

std::expected<std::string, std::string> query_gateway_status(const framework::AppHandle& app,
                                                             const Ticket& ticket, bool force,
                                                             base::SteadyTime deadline) {
  if (!ticket.gateway_ready)
    return base::fail(restart_required_code);
  const auto recovery = app.try_state<Recovery>();
  if (recovery == nullptr)
    return base::fail(unavailable_code);
  auto in_flight = recovery->in_flight.try_lock();
  if (!in_flight)
    return base::fail(busy_code);

  if (auto checked = check(app, ticket, deadline); !checked)
    return std::unexpected(std::move(checked.error()));
  auto client = status_client(ticket);
  if (!client)
    return std::unexpected(std::move(client.error()));

  local_service::Call call;
  call.path = client->path;
  call.headers.add(std::string(gateway_secret_header), cli::native_gateway_secret());
  call.timeout = request_timeout(app);
  call.body_limit = max_gateway_status;
  auto reply = client->service.send_blocking(std::move(call));
  if (!reply) {
    if (reply.error().kind == local_service::Failure::too_large)
      return base::fail(oversized_status_text);
    return base::fail(status_unavailable_text);
  }
  if (reply->status < 200 || reply->status > 299)
    return base::fail(unavailable_code);
  auto status = wire::from_json<GatewayStatus>(reply->body);
  if (!status)
    return base::fail(invalid_status_text);

  if (auto checked = check(app, ticket, deadline); !checked)
    return std::unexpected(std::move(checked.error()));
  std::optional<base::Secret> token;
  if (status->pending) {
    if (status->pending->fingerprint != status->fingerprint)
      return base::fail(stale_request_text);
    token = refreshed_token(app, status->fingerprint, ticket.binding_key);
  } else if (force) {
    token = refreshed_token(app, status->fingerprint, ticket.binding_key);
  } else {
    token = stored_token(app);
  }
  if (auto checked = check(app, ticket, deadline); !checked)
    return std::unexpected(std::move(checked.error()));

  if (force && !token)
    return base::fail(refresh_failed_code);
  if (token && base::sha256_hex(token->expose()) == status->fingerprint)
    return std::string(phase_unchanged);
  if (!status->pending && !token)
    return std::string(phase_unchanged);
  GatewayDelivery delivery{
      .fingerprint = status->fingerprint,
      .id = status->pending ? std::optional<std::string>(status->pending->id) : std::nullopt,
      .token = token ? std::optional<std::string>(std::string(token->expose())) : std::nullopt};
  return gated(app, ticket.binding_key, [&]() -> std::expected<std::string, std::string> {
    return with_model_connection(deadline, app, ticket, [&] {
      return deliver_gateway_authorization(app, std::move(delivery), *client, ticket, deadline);
    });
  });
}

}  // namespace gateway_recovery
