// The native task client over the local service client, run on the calling thread.

#include "local_service/native_task_client.hpp"

#include <optional>
#include <utility>

#include "base/result.hpp"
#include "local_service/local_service_client.hpp"
#include "net/url.hpp"
#include "wire/wire.hpp"

namespace lib {
namespace {

enum class Endpoint { confirmation, update };

std::string failure_text(const local_service::Error& error, Endpoint endpoint) {
  switch (error.kind) {
    case local_service::Failure::invalid_url:
    case local_service::Failure::not_loopback:
      return std::string(invalid_service_text);
    case local_service::Failure::client:
      return std::string(client_unavailable_text);
    case local_service::Failure::too_large:
      return std::string(oversized_response_text);
    case local_service::Failure::reply:
      return std::string(response_unavailable_text);
    case local_service::Failure::request:
      break;
  }
  // Nothing usable arrived: no connection, a refusal, a time-out before the head.
  return std::string(endpoint == Endpoint::confirmation ? service_unavailable_text
                                                        : delivery_unavailable_text);
}

std::expected<std::string, std::string> perform(const LocalTaskClient& client, std::string path,
                                                std::optional<std::string> body, Endpoint endpoint) {
  auto service = local_service::Client::open(
      client.confirmation_url,
      local_service::Credentials{base::Secret(local_service::service_username), client.password});
  if (!service)
    return std::unexpected(failure_text(service.error(), endpoint));

  local_service::Call call;
  call.method = body ? "POST" : "GET";
  call.path = std::move(path);
  call.headers.add(std::string(task_secret_header), std::string(client.secret.expose()));
  if (body)
    call.headers.add("Content-Type", "application/json");
  call.body = std::move(body);
  call.timeout = client.timeout;
  call.body_limit = max_task_response;
  auto reply = service->send_blocking(std::move(call));
  if (!reply)
    return std::unexpected(failure_text(reply.error(), endpoint));
  // A refused status is decided by its head; its body is not read.
  if (reply->status < 200 || reply->status > 299)
    return base::fail(confirmation_unavailable_text);
  return std::move(reply->body);
}

std::expected<bool, std::string> post_update(const LocalTaskClient& client, std::string path,
                                             std::string body) {
  auto reply = perform(client, std::move(path), std::move(body), Endpoint::update);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  return read_local_task_response(*reply);
}

}  // namespace

bool is_owned_loopback_base(std::string_view base_url) {
  auto url = net::Url::parse(base_url);
  // The parser counts a written default port as absent, so ":80" is refused along with a missing port.
  return url && url->scheme() == "http" && url->host_kind() == net::HostKind::ipv4 &&
         url->host() == "127.0.0.1" && url->port() && url->username().empty() && url->password().empty() &&
         !url->query() && !url->fragment() && url->path() == "/";
}

std::expected<LocalTaskClient, std::string> local_task_client(std::string_view base_url,
                                                              const base::Secret& password,
                                                              const base::Secret& secret) {
  if (!is_owned_loopback_base(base_url))
    return base::fail(invalid_service_text);
  std::string text(base_url);
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  text.append(confirmation_path);
  return LocalTaskClient{std::move(text), password, secret};
}

std::expected<task_confirmation::TaskStatus, std::string> local_task_confirmation(
    const LocalTaskClient& client) {
  auto reply = perform(client, std::string(confirmation_path), std::nullopt, Endpoint::confirmation);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  auto status = wire::from_json<task_confirmation::TaskStatus>(*reply);
  if (!status)
    return base::fail(invalid_response_text);
  return std::move(*status);
}

std::expected<bool, std::string> local_task_bind(const LocalTaskClient& client,
                                                 const task_confirmation::Binding& binding) {
  return post_update(client, std::string(confirmation_path) + std::string(bind_suffix),
                     wire::to_json(binding));
}

std::expected<bool, std::string> local_task_deliver(const LocalTaskClient& client,
                                                    const task_confirmation::TaskDelivery& delivery) {
  return post_update(client, std::string(confirmation_path), wire::to_json(delivery));
}

std::expected<bool, std::string> read_local_task_response(std::string_view body) {
  auto reply = wire::from_json<task_confirmation::TaskReply>(body);
  if (!reply)
    return base::fail(invalid_response_text);
  return reply->updated;
}

}  // namespace lib
