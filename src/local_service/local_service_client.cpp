#include "local_service/local_service_client.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/base64.hpp"

namespace local_service {

namespace {

std::expected<Reply, Error> failed(Failure kind, std::optional<net::Error> transport = std::nullopt) {
  return std::unexpected(Error{kind, std::move(transport)});
}

// User information in the URL would be a second, unprotected copy of the credentials.
bool loopback_http(const net::Url& url) {
  return url.scheme() == "http" && net::is_loopback_host(url) && url.username().empty() &&
         url.password().empty();
}

}  // namespace

std::string_view Error::text() const noexcept {
  switch (kind) {
    case Failure::invalid_url:
      return invalid_url_text;
    case Failure::not_loopback:
      return not_loopback_text;
    case Failure::client:
      return client_unavailable_text;
    case Failure::request:
      return request_failed_text;
    case Failure::reply:
      return reply_failed_text;
    case Failure::too_large:
      return reply_too_large_text;
  }
  return request_failed_text;
}

base::Secret basic_authorization(std::string_view username, std::string_view password) {
  std::string credentials;
  credentials.reserve(username.size() + 1 + password.size());
  credentials.append(username).append(":").append(password);
  std::string encoded = base::base64_encode(credentials);
  base::wipe(credentials);
  std::string header;
  header.reserve(6 + encoded.size());
  header.append("Basic ").append(encoded);
  base::wipe(encoded);
  // The secret takes a copy and wipes this text.
  return base::Secret(std::move(header));
}

base::Secret basic_authorization(const Credentials& credentials) {
  return basic_authorization(credentials.username.expose(), credentials.password.expose());
}

std::expected<Client, Error> Client::open(std::string_view base_url, std::optional<Credentials> credentials) {
  auto url = net::Url::parse(base_url);
  if (!url)
    return std::unexpected(Error{Failure::invalid_url});
  if (!loopback_http(*url))
    return std::unexpected(Error{Failure::not_loopback});
  return Client(std::move(*url), std::move(credentials));
}

std::expected<std::string, Error> Client::target(std::string_view path) const {
  auto joined = base_.join(path);
  if (!joined)
    return std::unexpected(Error{Failure::invalid_url});
  // A path may name another authority ("//host/x"); the loopback rule holds for every request.
  if (!loopback_http(*joined))
    return std::unexpected(Error{Failure::not_loopback});
  return joined->href();
}

runtime::Task<std::expected<Reply, Error>> Client::send(Call call) const {
  auto url = target(call.path);
  if (!url)
    co_return std::unexpected(std::move(url.error()));

  net::ClientOptions options;
  options.proxy = net::ProxySetting::none();
  options.max_redirects = 0;
  options.version = net::HttpVersion::http1_1;
  // A fresh client per request: no connection is kept between requests to a child that may be
  // replaced by the next one on the same port.
  auto client = net::Client::build(std::move(options));
  if (!client)
    co_return failed(Failure::client, std::move(client.error()));

  net::Request request;
  request.method = std::move(call.method);
  request.url = std::move(*url);
  request.timeout = call.timeout;
  if (credentials_)
    request.headers.add("Authorization", std::string(basic_authorization(*credentials_).expose()));
  for (const auto& [name, value] : call.headers)
    request.headers.add(name, value);
  if (call.body)
    request.body = std::make_shared<const std::string>(std::move(*call.body));

  auto sent = co_await client->send(std::move(request));
  if (!sent)
    co_return failed(Failure::request, std::move(sent.error()));
  net::Response response = std::move(*sent);
  Reply reply{response.status(), {}};
  if (!call.body_limit || reply.status < 200 || reply.status > 299)
    co_return reply;
  auto body = co_await response.read_all(*call.body_limit);
  if (!body) {
    const Failure kind =
        body.error().kind() == net::ErrorKind::too_large ? Failure::too_large : Failure::reply;
    co_return failed(kind, std::move(body.error()));
  }
  reply.body = std::move(*body);
  co_return reply;
}

std::expected<Reply, Error> Client::send_blocking(Call call) const {
  // A context of its own on this thread: the exchange needs no runtime, and the network layer's curl
  // thread wakes this one through it.
  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  std::optional<std::expected<Reply, Error>> result;
  std::exception_ptr escaped;
  auto exchange = send(std::move(call));
  boost::asio::co_spawn(context, std::move(exchange),
                        [&](std::exception_ptr e, std::expected<Reply, Error> done) {
                          if (e)
                            escaped = e;
                          else
                            result.emplace(std::move(done));
                          work.reset();
                        });
  context.run();
  if (escaped)
    std::rethrow_exception(escaped);
  if (!result)
    return failed(Failure::client);
  return std::move(*result);
}

}  // namespace local_service
