#include "gateway/service_routes.hpp"

#include <algorithm>

#include "gateway/upstream.hpp"

namespace lyceo_gateway::proxy {

runtime::Task<RouteOutcome> forward_service_request(std::shared_ptr<ProxyState> state, Request request,
                                                    std::string_view label, std::string_view upstream_path,
                                                    std::optional<std::string> origin,
                                                    std::uint64_t body_limit) {
  ProxyState& s = *state;
  auto admitted = admit_session_post(s, request, label, origin.has_value(), body_limit);
  if (!admitted)
    co_return std::move(admitted.error());
  const std::uint64_t revision = *admitted;
  const auto deadline = upload_deadline(s);
  auto body = co_await read_upload(state, request, label, body_limit, deadline);
  if (!body)
    co_return std::move(body.error());

  // Bound to the revision seen before the upload: a session that ended or changed meanwhile sends
  // nothing (a relayed body is cut before its end instead, so the service never gets it whole).
  guard_session(s, *body, revision);
  auto authorization = session_bearer(s, revision);
  if (!authorization) {
    co_await body->finish();
    co_return error_reply(label, errors::kSessionExpired);
  }
  net::Headers headers = one_header("Content-Type", "application/json");
  if (auto size = body->size())
    headers.add("Content-Length", std::to_string(*size));
  auto sending = send_to_service(s, "POST", *origin + std::string(upstream_path), *authorization,
                                 std::move(headers), *body, s.upstream_timeout);
  auto sent = co_await std::move(sending);
  authorization.reset();
  if (const ErrorKind* failed = body->failure())
    co_return error_reply(label, *failed);
  if (!sent) {
    RouteOutcome unreachable = error_reply(label, errors::kServiceUnreachable);
    unreachable.attempts = 1;
    co_return unreachable;
  }
  net::Response reply = std::move(*sent);
  const auto status = static_cast<std::uint16_t>(reply.status());
  std::optional<std::string> retry_after;
  if (auto ra = reply.headers().get("retry-after"))
    retry_after = std::string(*ra);

  Response response;
  if (is_json_content_type(reply.headers().get("content-type"))) {
    net::Headers headers = one_header("Content-Type", "application/json");
    if (retry_after)
      headers.add("Retry-After", *retry_after);
    response =
        reply_from_parts(status, std::move(headers), gateway_stream(std::move(reply), s.upstream_timeout));
  } else {
    reply.abort();
    const std::uint16_t shown = status >= 400 && status <= 599 ? status : 502;
    response = error_response(label, shown, errors::kUpstreamErrorCode, errors::kUpstreamErrorMessage);
    if (retry_after)
      response.headers.add("Retry-After", *retry_after);
  }
  co_return RouteOutcome{std::move(response), label, status, 1};
}

runtime::Task<RouteOutcome> service_route(std::shared_ptr<ProxyState> state, Route row, Request request) {
  const bool latex = row.label == labels::kLatex;
  std::optional<std::string> origin = latex ? state->latex_origin : state->citation_origin;
  const std::uint64_t limit = latex ? state->latex_body_limit : state->citation_body_limit;
  const std::string_view path = latex ? kLatexUpstreamPath : kCitationUpstreamPath;
  auto forwarding = forward_service_request(std::move(state), std::move(request), row.label, path,
                                            std::move(origin), limit);
  co_return co_await std::move(forwarding);
}

}  // namespace lyceo_gateway::proxy
