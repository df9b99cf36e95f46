#include "gateway/provider_test.hpp"

#include <memory>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gateway/credential.hpp"
#include "gateway/providers.hpp"
#include "gateway/upstream.hpp"
#include "wire/json.hpp"

namespace lyceo_gateway::providers {

namespace {

using account::kInternal;
using account::kInvalidInput;

std::expected<void, std::uint8_t> outcome(int status) {
  if (status >= 200 && status <= 299)
    return {};
  if (status == 401 || status == 403)
    return std::unexpected(kProviderKeyRejected);
  // 3xx too: a redirect is the endpoint's answer, never followed to wherever it points.
  return std::unexpected(kProviderFailed);
}

// The smallest request that makes a model answer: one token for "hi".
std::string probe_body(const std::string& model) {
  boost::json::object message;
  message["content"] = "hi";
  message["role"] = "user";
  boost::json::object body;
  body["max_tokens"] = 1;
  body["messages"] = boost::json::array{std::move(message)};
  body["model"] = model;
  return wire::write(body);
}

}  // namespace

net::Request provider_request_headers(net::Request request, ProviderProtocol protocol,
                                      std::string_view authorization) {
  switch (protocol) {
    case ProviderProtocol::anthropic:
      request.headers.add("x-api-key", std::string(authorization));
      request.headers.add("anthropic-version", std::string(proxy::kAnthropicVersion));
      break;
    case ProviderProtocol::openai:
      request.headers.add("Authorization", std::string(authorization));
      break;
  }
  return request;
}

runtime::Task<std::expected<void, std::uint8_t>> test_provider(std::string base_url,
                                                               ProviderProtocol protocol, base::Secret key,
                                                               std::optional<std::string> model,
                                                               TestSettings settings) {
  const auto base = check_base_url(base_url);
  if (!base)
    co_return std::unexpected(kInvalidInput);

  net::ClientOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.timeout = settings.request_timeout;
  options.max_redirects = 0;
  // HTTP/1.1 has no header compression, so the key cannot land in a compression table, which the HTTP
  // client has no way to forbid for a single header under HTTP/2.
  options.version = net::HttpVersion::http1_1;
  auto client = net::Client::build(std::move(options));
  if (!client)
    co_return std::unexpected(kInternal);

  // The Bearer form is built and checked once; Anthropic takes the bare key, which passes the same
  // check since the prefix adds no control byte.
  auto bearer = proxy::bearer_value(key.expose());
  if (!bearer)
    co_return std::unexpected(kInvalidInput);
  const base::Secret authorization =
      protocol == ProviderProtocol::anthropic ? std::move(key) : std::move(*bearer);

  net::Request list{.method = "GET", .url = *base + "/models"};
  list.headers.add("User-Agent", std::string(kTestUserAgent));
  list = provider_request_headers(std::move(list), protocol, authorization.expose());
  auto listed = co_await client->send(std::move(list));
  if (!listed)
    co_return std::unexpected(kProviderUnreachable);
  const int list_status = listed->status();
  // The body is never read: stopping here ends the transfer and closes its connection.
  listed->abort();
  if (list_status != 404 || !model)
    co_return outcome(list_status);

  // No model list: one message to the model is the only other way to learn whether the key works.
  net::Request probe{
      .method = "POST",
      .url = *base + (protocol == ProviderProtocol::anthropic ? "/messages" : "/chat/completions"),
      .body = std::make_shared<const std::string>(probe_body(*model))};
  probe.headers.add("User-Agent", std::string(kTestUserAgent));
  probe = provider_request_headers(std::move(probe), protocol, authorization.expose());
  probe.headers.add("Content-Type", "application/json");
  auto probed = co_await client->send(std::move(probe));
  if (!probed)
    co_return std::unexpected(kProviderUnreachable);
  co_return outcome(probed->status());
}

}  // namespace lyceo_gateway::providers
