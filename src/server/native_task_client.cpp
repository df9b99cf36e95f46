// The native task client over libcurl's blocking interface.

#include "server/native_task_client.hpp"

#include "base/base64.hpp"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "net/url.hpp"
#include "wire/wire.hpp"

namespace lib {
namespace {

constexpr std::string_view kServiceUser = "zuduvodazad";

enum class Endpoint { confirmation, update };

struct Exchange {
  long status = 0;
  bool head_done = false;
  bool oversized = false;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim 1xx answer is followed by the real one).
    exchange->head_done = false;
    auto space = line.find(' ');
    exchange->status =
        space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    if (exchange->status >= 200)
      exchange->head_done = true;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // A refused status is decided by its head; its body is not wanted.
  if (exchange->status < 200 || exchange->status > 299)
    return 0;
  // One byte past the limit is enough to know the reply is too long.
  const std::size_t room = max_task_response + 1 - exchange->body.size();
  exchange->body.append(data, std::min(n, room));
  if (exchange->body.size() > max_task_response) {
    exchange->oversized = true;
    return 0;
  }
  return n;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header list whose texts are wiped before they are freed: two of them carry secrets.
struct HeaderList {
  curl_slist* list = nullptr;
  bool add(const std::string& line) {
    auto* next = curl_slist_append(list, line.c_str());
    if (next == nullptr)
      return false;
    list = next;
    return true;
  }
  ~HeaderList() {
    for (auto* item = list; item != nullptr; item = item->next)
      base::wipe(item->data, std::strlen(item->data));
    curl_slist_free_all(list);
  }
};

struct Wiped {
  std::string text;
  ~Wiped() { base::wipe(text); }
};

std::expected<std::string, std::string> perform(const LocalTaskClient& client, const std::string& url,
                                                const std::string* body, Endpoint endpoint) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl)
    return std::unexpected(std::string(client_unavailable_text));
  const std::string transport_text(endpoint == Endpoint::confirmation ? service_unavailable_text
                                                                      : delivery_unavailable_text);

  Wiped credentials{std::string(kServiceUser) + ":" + std::string(client.password.expose())};
  Wiped authorization{"Authorization: Basic " + base::base64_encode(credentials.text)};
  Wiped task_header{std::string(task_secret_header) + ": " + std::string(client.secret.expose())};
  HeaderList headers;
  bool listed = headers.add(authorization.text) && headers.add(task_header.text) && headers.add("Accept:") &&
                headers.add("Expect:");
  if (body != nullptr)
    listed = listed && headers.add("Content-Type: application/json");
  if (!listed)
    return std::unexpected(std::string(client_unavailable_text));

  Exchange exchange;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  // No proxy of any kind, whatever the environment says; the service is on loopback.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode result = curl_easy_perform(h);
  if (!exchange.head_done) {
    // Nothing usable arrived: no connection, a refusal, a time-out before the head.
    if (result != CURLE_OK || exchange.status == 0)
      return std::unexpected(transport_text);
  }
  if (exchange.status < 200 || exchange.status > 299)
    return std::unexpected(std::string(confirmation_unavailable_text));
  if (exchange.oversized)
    return std::unexpected(std::string(oversized_response_text));
  if (result != CURLE_OK)
    return std::unexpected(std::string(response_unavailable_text));
  return std::move(exchange.body);
}

std::expected<bool, std::string> post_update(const LocalTaskClient& client, const std::string& url,
                                             const std::string& body) {
  auto reply = perform(client, url, &body, Endpoint::update);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  return read_local_task_response(*reply);
}

}  // namespace

std::expected<LocalTaskClient, std::string> local_task_client(std::string_view base_url,
                                                              const base::Secret& password,
                                                              const base::Secret& secret) {
  auto invalid = [] { return std::unexpected(std::string(invalid_service_text)); };
  auto url = net::Url::parse(base_url);
  if (!url)
    return invalid();
  // The parser counts a written default port as absent, so ":80" is refused along with a missing port.
  if (url->scheme() != "http" || url->host_kind() != net::HostKind::ipv4 || url->host() != "127.0.0.1" ||
      !url->port() || !url->username().empty() || !url->password().empty() || url->query() ||
      url->fragment() || url->path() != "/")
    return invalid();
  init_curl_once();
  std::string text(base_url);
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  text.append(confirmation_path);
  return LocalTaskClient{std::move(text), password, secret};
}

std::expected<task_confirmation::TaskStatus, std::string> local_task_confirmation(
    const LocalTaskClient& client) {
  auto reply = perform(client, client.confirmation_url, nullptr, Endpoint::confirmation);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  auto status = wire::from_json<task_confirmation::TaskStatus>(*reply);
  if (!status)
    return std::unexpected(std::string(invalid_response_text));
  return std::move(*status);
}

std::expected<bool, std::string> local_task_bind(const LocalTaskClient& client,
                                                 const task_confirmation::Binding& binding) {
  return post_update(client, client.confirmation_url + std::string(bind_suffix), wire::to_json(binding));
}

std::expected<bool, std::string> local_task_deliver(const LocalTaskClient& client,
                                                    const task_confirmation::TaskDelivery& delivery) {
  return post_update(client, client.confirmation_url, wire::to_json(delivery));
}

std::expected<bool, std::string> read_local_task_response(std::string_view body) {
  auto reply = wire::from_json<task_confirmation::TaskReply>(body);
  if (!reply)
    return std::unexpected(std::string(invalid_response_text));
  return reply->updated;
}

}  // namespace lib
