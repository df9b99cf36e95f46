#pragma once
// The one client of the owned local service: a child process serving HTTP on loopback behind Basic
// authentication. The health probe, the quit checkpoint and the native task client all speak to it
// through here, so the rules of doing so are kept once:
// - the base URL is http on a loopback host ("localhost", 127.0.0.0/8, [::1]) and carries no user
//   information (callers may narrow this further with their own texts);
// - never a proxy, whatever the environment says;
// - never a redirect: a 3xx status comes back as the reply;
// - every request is bounded by its own time limit, which covers the whole exchange;
// - a reply body is read only up to the call's bound;
// - the Basic credentials are held as secrets and no error text carries them.
//
// A failure is a kind with a fixed sentence, plus the network layer's own error where there is one,
// from which each caller words its own texts.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "net/error.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "runtime/runtime.hpp"

namespace local_service {

// The user name the service is started with (and expects in its Basic credentials).
inline constexpr std::string_view service_username = "zuduvodazad";

inline constexpr std::string_view invalid_url_text = "Invalid local service URL";
inline constexpr std::string_view not_loopback_text = "The local service is reached only over loopback http";
inline constexpr std::string_view client_unavailable_text = "Local service client unavailable";
inline constexpr std::string_view request_failed_text = "The local service request did not complete";
inline constexpr std::string_view reply_failed_text = "The local service reply did not complete";
inline constexpr std::string_view reply_too_large_text = "The local service reply was too large";

enum class Failure {
  invalid_url,   // the base URL does not parse, or the call's path does not join onto it
  not_loopback,  // not http, not a loopback host, or user information in the URL
  client,        // the network client could not be set up
  request,       // no reply head arrived: no connection, a refusal, a reset, the time limit
  reply,         // the head arrived but the body did not, in time or at all
  too_large,     // the body went over the call's bound
};

struct Error {
  Failure kind = Failure::request;
  // The network layer's error, for `client`, `request`, `reply` and `too_large`.
  std::optional<net::Error> transport;

  // The kind's fixed sentence.
  std::string_view text() const noexcept;
};

struct Credentials {
  base::Secret username;
  base::Secret password;
};

// "Basic " + base64(username + ":" + password); the intermediate texts are wiped.
base::Secret basic_authorization(std::string_view username, std::string_view password);
base::Secret basic_authorization(const Credentials& credentials);

struct Call {
  std::string method = "GET";
  // Joined onto the base URL: an absolute path replaces the base's path and query.
  std::string path;
  // Sent after the Authorization header, in this order.
  net::Headers headers;
  std::optional<std::string> body;
  // The whole exchange, from sending the request to the end of the body. Always set by the caller.
  std::chrono::milliseconds timeout{};
  // Set: a 2xx reply's body is read, refused as `too_large` past this many bytes. Unset: the body is
  // left unread (and so is the body of any other status).
  std::optional<std::size_t> body_limit;
};

struct Reply {
  int status = 0;
  std::string body;
};

class Client {
 public:
  // Checks the base URL; `credentials` unset sends no Authorization header.
  static std::expected<Client, Error> open(std::string_view base_url,
                                           std::optional<Credentials> credentials = std::nullopt);

  // The URL a call with this path goes to.
  std::expected<std::string, Error> target(std::string_view path) const;

  // Awaits the exchange. The client must outlive the returned task.
  runtime::Task<std::expected<Reply, Error>> send(Call call) const;
  // The same exchange run to its end on the calling thread, which it blocks (the call's time limit
  // bounds the wait). For callers on the blocking pool or outside the runtime; never on a worker.
  std::expected<Reply, Error> send_blocking(Call call) const;

 private:
  Client(net::Url base, std::optional<Credentials> credentials)
      : base_(std::move(base)), credentials_(std::move(credentials)) {}

  net::Url base_;
  std::optional<Credentials> credentials_;
};

}  // namespace local_service
