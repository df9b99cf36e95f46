#include "gateway/system_routes.hpp"

#include <algorithm>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "gateway/destinations.hpp"
#include "gateway/upstream.hpp"
#include "wire/wire.hpp"

namespace lyceo_gateway::proxy {

// The body of a system-proxy request.
struct SystemProxyInput {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(SystemProxyInput, (), (url))
constexpr wire::Record wire_traits(const SystemProxyInput*) {
  return wire::Record{.name = "Input", .deny_unknown_fields = true};
}

namespace {

constexpr std::string_view kBlobPrefix = "/archive/blobs/";
constexpr std::string_view kRecordPrefix = "/archive/records/";

RouteOutcome unreachable(std::string_view label, const ErrorKind& e) {
  RouteOutcome out = error_reply(label, e);
  out.attempts = 1;
  return out;
}

std::string proxy_reply_json(const std::optional<std::string>& proxy) {
  if (!proxy)
    return R"({"kind":"direct"})";
  return R"({"kind":"proxy","proxy":)" + boost::json::serialize(boost::json::value(*proxy)) + "}";
}

// Everything of the system-proxy route but its one exit.
runtime::Task<RouteOutcome> resolve_for_local_service(ProxyState& s, std::string_view label, Request& request,
                                                      SystemProxyTimings timings,
                                                      std::optional<runtime::Semaphore::Permit>& permit) {
  if (!s.system_proxy)
    co_return error_reply(label, errors::kNoRoute);
  if (request.method != "POST")
    co_return error_reply(label, errors::kMethodRefused);
  if (request.target.find('?') != std::string::npos)
    co_return error_reply(label, errors::kQueryRefused);
  if (!check_local_credential(s, request))
    co_return error_reply(label, errors::kLocalAuth);
  std::uint64_t revision = 0;
  {
    auto key = s.gateway_key();
    if (!key)
      co_return error_reply(label, errors::kSessionExpired);
    revision = key->revision;
  }
  if (!is_json_content_type(header_value(request.headers, "content-type")))
    co_return error_reply(label, errors::kNotJson);
  if (auto refused = check_declared_length(request, kSystemProxyBodyLimit, label))
    co_return std::move(*refused);
  permit = s.system_proxy_permits.try_acquire();
  if (!permit || !*permit)
    co_return error_reply(label, errors::kResolverBusy);

  auto body = co_await read_body(s, request, label, kSystemProxyBodyLimit, timings.body_deadline);
  if (!body)
    co_return std::move(body.error());
  auto input = wire::from_json<SystemProxyInput>(**body);
  if (!input || input->url.size() > kMaxDestinationBytes)
    co_return error_reply(label, errors::kDestinationRefused);
  auto destination = net::Url::parse(input->url);
  if (!destination || !destination_allowed(*destination))
    co_return error_reply(label, errors::kDestinationRefused);
  if (!s.gateway_key(revision))
    co_return error_reply(label, errors::kSessionExpired);

  auto resolving = s.system_proxy(*destination);
  auto resolved = co_await runtime::timeout(timings.resolve_deadline, std::move(resolving));
  // The session may have ended while the system was asked.
  if (!s.gateway_key(revision))
    co_return error_reply(label, errors::kSessionExpired);
  ResolveResult result =
      resolved ? std::move(*resolved) : ResolveResult(std::unexpect, ResolveFailure::timeout);
  if (result && *result) {
    auto normalised = parse_destination(**result);
    if (!normalised)
      result = ResolveResult(std::unexpect, ResolveFailure::unsupported);
    else
      result = ResolveResult(std::move(*normalised));
  }
  if (!result)
    co_return error_reply(label, system_proxy_failure(static_cast<std::uint8_t>(result.error())));
  co_return RouteOutcome{
      reply_from_parts(200, one_header("Content-Type", "application/json"), proxy_reply_json(*result)), label,
      std::nullopt, 0};
}

// The archive reply: read whole while it fits the buffer (a body that breaks off is then a 502), else
// relayed from what was read on.
runtime::Task<std::optional<Response>> archive_reply(net::Response reply, std::chrono::milliseconds deadline,
                                                     bool head) {
  net::Headers headers = one_header("Content-Type", std::string(kArchiveReplyType));
  const auto status = static_cast<std::uint16_t>(reply.status());
  // A HEAD reply has no body, whatever length it announces.
  const auto declared = head ? std::nullopt : reply.content_length();
  if (declared && *declared > kArchiveReplyBuffer)
    co_return reply_from_parts(status, std::move(headers), gateway_stream(std::move(reply), deadline));
  std::string body;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    auto reading = reply.next_chunk_until(until);
    auto piece = co_await std::move(reading);
    if (!piece || !*piece) {
      reply.abort();
      co_return std::nullopt;
    }
    if (!**piece)
      break;
    body += ***piece;
    if (body.size() > kArchiveReplyBuffer)
      co_return reply_from_parts(status, std::move(headers),
                                 gateway_stream(std::move(reply), deadline, std::move(body)));
  }
  co_return reply_from_parts(status, std::move(headers), std::move(body));
}

}  // namespace

ArchiveForm archive_form(std::string_view path) {
  if (path.starts_with(kBlobPrefix)) {
    std::string_view hash = path.substr(kBlobPrefix.size());
    if (hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
      return ArchiveForm::blob;
    return ArchiveForm::none;
  }
  if (path.starts_with(kRecordPrefix)) {
    std::string_view name = path.substr(kRecordPrefix.size());
    if (!name.empty() && name.size() <= 32 &&
        std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
      return ArchiveForm::record;
  }
  return ArchiveForm::none;
}

runtime::Task<RouteOutcome> system_proxy_route(std::shared_ptr<ProxyState> state, Route row, Request request,
                                               SystemProxyTimings timings) {
  std::optional<runtime::Semaphore::Permit> permit;
  auto resolving = resolve_for_local_service(*state, row.label, request, timings, permit);
  RouteOutcome out = co_await std::move(resolving);
  permit.reset();
  out.response.headers.add("Cache-Control", "no-store");
  co_return out;
}

runtime::Task<RouteOutcome> archive_route(std::shared_ptr<ProxyState> state, Route row, Request request) {
  ProxyState& s = *state;
  const std::string_view label = row.label;
  if (!s.archive_origin)
    co_return error_reply(label, errors::kNoRoute);
  if (!check_local_credential(s, request))
    co_return error_reply(label, errors::kLocalAuth);
  const ArchiveForm form = archive_form(request.target);  // a query makes it no form at all
  const bool blob_method = request.method == "GET" || request.method == "PUT" || request.method == "HEAD";
  if (!(form == ArchiveForm::blob && blob_method) &&
      !(form == ArchiveForm::record && request.method == "POST"))
    co_return error_reply(label, errors::kNoRoute);
  std::uint64_t revision = 0;
  {
    auto token = s.session_token();
    if (!token)
      co_return error_reply(label, errors::kSessionExpired);
    revision = token->revision;
  }
  if (auto refused = check_declared_length(request, s.archive_body_limit, label))
    co_return std::move(*refused);
  std::optional<std::string> content_type;
  if (auto ct = header_value(request.headers, "content-type"))
    content_type = std::string(*ct);
  auto body = co_await read_upload(state, request, label, s.archive_body_limit, upload_deadline(s));
  if (!body)
    co_return std::move(body.error());
  guard_session(s, *body, revision);
  auto authorization = session_bearer(s, revision);
  if (!authorization) {
    co_await body->finish();
    co_return error_reply(label, errors::kSessionExpired);
  }

  net::Headers headers;
  if (auto size = body->size())
    headers.add("Content-Length", std::to_string(*size));
  if (content_type)
    headers.add("Content-Type", *content_type);
  auto sending = send_to_service(s, request.method, *s.archive_origin + request.target, *authorization,
                                 std::move(headers), *body, s.upstream_timeout);
  auto sent = co_await std::move(sending);
  authorization.reset();
  if (const ErrorKind* failed = body->failure())
    co_return error_reply(label, *failed);
  if (!sent)
    co_return unreachable(label, errors::kArchiveUnreachable);
  const auto status = static_cast<std::uint16_t>(sent->status());
  auto reading = archive_reply(std::move(*sent), s.upstream_timeout, request.method == "HEAD");
  auto response = co_await std::move(reading);
  if (!response) {
    RouteOutcome failed = unreachable(label, errors::kArchiveUnreachable);
    failed.upstream = status;
    co_return failed;
  }
  co_return RouteOutcome{std::move(*response), label, status, 1};
}

runtime::Task<RouteOutcome> image_route(std::shared_ptr<ProxyState> state, Route row, Request request) {
  ProxyState& s = *state;
  const std::string_view label = row.label;
  auto admitted = admit_session_post(s, request, label, s.image_origin.has_value(), s.body_limit);
  if (!admitted)
    co_return std::move(admitted.error());
  const std::uint64_t revision = *admitted;
  net::Headers passed;
  for (std::string_view name : kImageHeaders)
    if (auto v = header_value(request.headers, name))
      passed.add(std::string(name), std::string(*v));
  auto body = co_await read_upload(state, request, label, s.body_limit, upload_deadline(s));
  if (!body)
    co_return std::move(body.error());
  guard_session(s, *body, revision);
  auto authorization = session_bearer(s, revision);
  if (!authorization) {
    co_await body->finish();
    co_return error_reply(label, errors::kSessionExpired);
  }

  net::Headers headers = one_header("Content-Type", "application/json");
  if (auto size = body->size())
    headers.add("Content-Length", std::to_string(*size));
  for (const auto& [name, value] : passed)
    headers.add(name, value);
  auto sending = send_to_service(s, "POST", *s.image_origin + std::string(labels::kImage), *authorization,
                                 std::move(headers), *body, s.upstream_timeout);
  auto sent = co_await std::move(sending);
  authorization.reset();
  if (const ErrorKind* failed = body->failure())
    co_return error_reply(label, *failed);
  if (!sent)
    co_return unreachable(label, errors::kImageUnreachable);
  const auto status = static_cast<std::uint16_t>(sent->status());
  co_return RouteOutcome{reply_from_parts(status, one_header("Content-Type", "application/json"),
                                          gateway_stream(std::move(*sent), s.upstream_timeout)),
                         label, status, 1};
}

}  // namespace lyceo_gateway::proxy
