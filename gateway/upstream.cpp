#include "gateway/upstream.hpp"

#include <boost/json.hpp>

#include <vector>

#include "base/text.hpp"
#include "gateway/proxy_router.hpp"
#include "gateway/proxy_state.hpp"

namespace lyceo_gateway::proxy {

namespace {

bool visible_or_tab(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E))
      return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

VersionHeader anthropic_version_header(const net::Headers& request_headers) {
  auto values = request_headers.get_all("anthropic-version");
  if (values.empty())
    return VersionHeader::absent;
  if (values.size() > 1 || values[0] != kAnthropicVersion)
    return VersionHeader::reject;
  return VersionHeader::forward;
}

std::optional<std::string> anthropic_beta_header(const net::Headers& request_headers) {
  std::vector<std::string_view> kept;
  for (std::string_view value : request_headers.get_all("anthropic-beta")) {
    if (!visible_or_tab(value))
      continue;
    while (true) {
      std::size_t comma = value.find(',');
      std::string_view piece = trim_ows(value.substr(0, comma));
      for (std::string_view allowed : kBetaAllowed)
        if (base::ascii_iequals(piece, allowed) && std::find(kept.begin(), kept.end(), allowed) == kept.end())
          kept.push_back(allowed);
      if (comma == std::string_view::npos)
        break;
      value.remove_prefix(comma + 1);
    }
  }
  if (kept.empty())
    return std::nullopt;
  std::string out;
  for (std::string_view v : kept) {
    if (!out.empty())
      out += ',';
    out += v;
  }
  return out;
}

net::Headers filter_reply_headers(const net::Headers& reply_headers) {
  static constexpr std::string_view kPassed[] = {"content-type", "x-request-id", "retry-after"};
  net::Headers out;
  for (const auto& [name, value] : reply_headers)
    for (std::string_view passed : kPassed)
      if (base::ascii_iequals(name, passed)) {
        out.add(std::string(passed), value);
        break;
      }
  return out;
}

bool is_event_stream(const net::Headers& headers) {
  auto type = headers.get("content-type");
  if (!type || !visible_or_tab(*type))
    return false;
  std::string_view t = *type;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
    t.remove_prefix(1);
  return base::starts_with_ascii_icase(t, kEventStreamType);
}

std::optional<base::Secret> bearer_value(std::string_view token) {
  for (unsigned char c : token)
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return std::nullopt;
  std::string value;
  value.reserve(7 + token.size());
  value += "Bearer ";
  value += token;
  return base::Secret(std::move(value));
}

runtime::Task<std::optional<net::Response>> send_upstream(UpstreamSettings settings,
                                                          const UpstreamRequest& request,
                                                          const base::Secret& gateway_key) {
  auto authorization = bearer_value(gateway_key.expose());
  if (!authorization || settings.client == nullptr)
    co_return std::nullopt;
  net::Request out;
  out.method = request.method;
  out.url = std::string(settings.gateway_origin) + request.path;
  out.headers.add("Authorization", std::string(authorization->expose()));
  out.headers.add("User-Agent", std::string(settings.user_agent));
  if (request.content_type)
    out.headers.add("Content-Type", *request.content_type);
  if (request.accept)
    out.headers.add("Accept", *request.accept);
  if (request.traceparent)
    out.headers.add("traceparent", *request.traceparent);
  if (request.anthropic_version)
    out.headers.add("anthropic-version", *request.anthropic_version);
  if (request.anthropic_beta)
    out.headers.add("anthropic-beta", *request.anthropic_beta);
  if (request.method == "POST" && request.body_source) {
    out.body_source = request.body_source;
    out.body_length = request.body_length;
  } else if (request.method == "POST") {
    out.body = request.body ? request.body : std::make_shared<const std::string>();
  }
  // The client's own deadline on the head: no task of its own per request.
  auto sending = settings.client->send_until(std::move(out),
                                             std::chrono::steady_clock::now() + settings.upstream_timeout);
  auto r = co_await std::move(sending);
  if (!r || !*r)
    co_return std::nullopt;
  co_return std::move(**r);
}

GatewayStream::GatewayStream(net::Response upstream, std::chrono::milliseconds idle,
                             std::optional<std::string> prefix)
    : upstream_(std::move(upstream)), idle_(idle), prefix_(std::move(prefix)) {}

std::optional<GatewayStream::Piece> GatewayStream::settled() {
  if (prefix_) {
    std::string piece = std::move(*prefix_);
    prefix_.reset();
    if (!piece.empty())
      return Piece(std::move(piece));
  }
  if (end_ == End::failed || end_ == End::quiet)
    return Piece(std::unexpect, std::string(end_ == End::quiet ? kStreamQuiet : kStreamFailed));
  if (!upstream_)
    return Piece(std::nullopt);
  return std::nullopt;
}

GatewayStream::Piece GatewayStream::finish(End end) {
  // Releasing the response aborts the transfer and closes its connection.
  upstream_.reset();
  end_ = end;
  if (end == End::complete)
    return Piece(std::nullopt);
  return Piece(std::unexpect, std::string(end == End::quiet ? kStreamQuiet : kStreamFailed));
}

std::optional<GatewayStream::Piece> GatewayStream::take(
    std::expected<std::optional<std::string>, net::Error> chunk) {
  if (!chunk)
    return finish(End::failed);
  if (!*chunk)
    return finish(End::complete);
  if ((*chunk)->empty())
    return std::nullopt;
  return Piece(std::move(**chunk));
}

runtime::Task<GatewayStream::Piece> GatewayStream::next() {
  if (auto at_hand = settled())
    co_return std::move(*at_hand);
  // One deadline per request for the next piece; empty pieces do not restart it.
  const auto deadline = std::chrono::steady_clock::now() + idle_;
  while (true) {
    auto reading = upstream_->next_chunk_until(deadline);
    auto chunk = co_await std::move(reading);
    if (!chunk)
      co_return finish(End::quiet);
    if (auto piece = take(std::move(*chunk)))
      co_return std::move(*piece);
  }
}

std::optional<GatewayStream::Piece> GatewayStream::try_next() {
  if (auto at_hand = settled())
    return at_hand;
  while (true) {
    auto chunk = upstream_->try_next_chunk();
    if (!chunk)
      return std::nullopt;  // the gateway's next piece is still to come
    if (auto piece = take(std::move(*chunk)))
      return piece;
  }
}

bool GatewayStream::ready() const {
  if ((prefix_ && !prefix_->empty()) || end_ == End::failed || end_ == End::quiet || !upstream_)
    return true;
  return upstream_->ready();
}

std::unique_ptr<GatewayStream> gateway_stream(net::Response upstream, std::chrono::milliseconds idle,
                                              std::optional<std::string> prefix) {
  return std::make_unique<GatewayStream>(std::move(upstream), idle, std::move(prefix));
}

runtime::Task<Response> map_upstream_reply(UpstreamSettings settings, std::string_view label,
                                           net::Response reply) {
  if (reply.status() == 401)
    co_return error_response(label, errors::kGatewayUnauthorized);
  net::Headers headers = filter_reply_headers(reply.headers());
  const auto status = static_cast<std::uint16_t>(reply.status());
  if (status == 429 && !is_event_stream(reply.headers())) {
    auto buffered = co_await buffer_429(reply, settings.upstream_timeout);
    if (!buffered)
      co_return error_response(label, errors::kGatewayUnreachable);
    if (!buffered->complete)
      co_return reply_from_parts(
          429, std::move(headers),
          gateway_stream(std::move(reply), settings.upstream_timeout, std::move(buffered->data)));
    const std::uint16_t mapped = is_budget_refusal(buffered->data) ? 402 : 429;
    co_return reply_from_parts(mapped, std::move(headers), std::move(buffered->data));
  }
  co_return reply_from_parts(status, std::move(headers),
                             gateway_stream(std::move(reply), settings.upstream_timeout));
}

// These two hand over the other's task rather than awaiting it: no frame of their own per request.
runtime::Task<Response> map_upstream_reply(const ProxyState& state, std::string_view label,
                                           net::Response reply) {
  return map_upstream_reply(upstream_settings(state), label, std::move(reply));
}

UpstreamSettings upstream_settings(const ProxyState& state) {
  return UpstreamSettings{&state.client, state.gateway_origin, state.user_agent, state.upstream_timeout};
}

runtime::Task<std::optional<net::Response>> build_upstream_request(const ProxyState& state,
                                                                   const UpstreamRequest& request,
                                                                   const base::Secret& gateway_key) {
  return send_upstream(upstream_settings(state), request, gateway_key);
}

runtime::Task<std::optional<Buffered429>> buffer_429(net::Response& reply, std::chrono::milliseconds idle) {
  Buffered429 out;
  while (true) {
    auto reading = reply.next_chunk_until(std::chrono::steady_clock::now() + idle);
    auto piece = co_await std::move(reading);
    if (!piece || !*piece) {
      reply.abort();
      co_return std::nullopt;
    }
    if (!**piece) {
      out.complete = true;
      co_return out;
    }
    out.data += ***piece;
    if (out.data.size() > kMax429Buffer)
      co_return out;
  }
}

bool is_budget_refusal(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object())
    return false;
  const auto* error = v.as_object().if_contains("error");
  if (!error || !error->is_object())
    return false;
  const auto* type = error->as_object().if_contains("type");
  return type && type->is_string() && type->as_string() == kBudgetExceeded;
}

}  // namespace lyceo_gateway::proxy

namespace lyceo_gateway::proxy {

runtime::Task<std::optional<net::Response>> send_to_service(const ProxyState& state, std::string method,
                                                            std::string url,
                                                            const base::Secret& authorization,
                                                            net::Headers headers, Upload& body,
                                                            std::chrono::milliseconds head_timeout) {
  net::Request out;
  out.method = std::move(method);
  out.url = std::move(url);
  out.headers.add("Authorization", std::string(authorization.expose()));
  out.headers.add("User-Agent", state.user_agent);
  for (const auto& [name, value] : headers)
    out.headers.add(name, value);
  const auto size = body.size();
  // GET and HEAD carry a body only when the local service sent one.
  if (size.value_or(1) > 0 || (out.method != "GET" && out.method != "HEAD"))
    body.attach(out);
  auto sending = state.client.send_until(std::move(out), std::chrono::steady_clock::now() + head_timeout);
  auto sent = co_await std::move(sending);
  co_await body.finish();
  if (!sent || !*sent || body.failure())
    co_return std::nullopt;
  co_return std::move(**sent);
}

net::Headers one_header(std::string name, std::string value) {
  net::Headers h;
  h.add(std::move(name), std::move(value));
  return h;
}

std::chrono::milliseconds upload_deadline(const ProxyState& state) {
  return std::max(state.body_timeout, kMinUploadDeadline);
}

void guard_session(ProxyState& state, Upload& upload, std::uint64_t revision) {
  if (!upload.streamed)
    return;
  // The upload keeps the state alive while it can be asked.
  upload.streamed->set_complete_check([&state, revision]() -> const ErrorKind* {
    auto token = state.session_token(revision);
    return token && token->token ? nullptr : &errors::kSessionExpired;
  });
}

std::optional<base::Secret> session_bearer(ProxyState& state, std::uint64_t revision) {
  auto token = state.session_token(revision);
  if (!token || !token->token)
    return std::nullopt;
  return bearer_value(token->token->expose());
}

}  // namespace lyceo_gateway::proxy
