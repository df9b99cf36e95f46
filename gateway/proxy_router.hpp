#pragma once
// The proxy's single request handler: admission (only the local service, addressing the proxy's own
// authority, never a browser), the route table, and the checks every route shares (the local
// credential, the declared-length pre-check, the bounded body read).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/proxy_admission.hpp"  // raw_header_values, same_bytes, admission
#include "gateway/proxy_replies.hpp"
#include "gateway/proxy_state.hpp"
#include "net/http_client.hpp"  // Headers
#include "runtime/runtime.hpp"

namespace lyceo_gateway::proxy {

enum class BodyReadError {
  too_large,  // more bytes than the limit
  timeout,    // the deadline passed
  io,         // a broken connection or malformed framing
};

// Where a request's body comes from: the connection, or bytes given by a test.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece, waiting at most until `deadline`; nullopt at the end.
  virtual runtime::Task<std::expected<std::optional<std::string>, BodyReadError>> next(
      base::SteadyTime deadline) = 0;
  // The connection cannot carry another request after this one (the body was left unread or cut).
  virtual void end_connection() {}
};

struct Request {
  std::string method;
  std::string target;    // as sent
  net::Headers headers;  // values with surrounding white space trimmed
  // The head exactly as received, up to and including the blank line: credentials are compared
  // with the bytes the client sent.
  std::string raw_head;
  std::unique_ptr<BodySource> body;  // null: no body

  // A request as a test writes it: the fields go into `raw_head` exactly as given (a trailing space
  // stays there) and trimmed into `headers`; `body` is served in one piece, or fails with `failure`
  // after it.
  static Request from_parts(std::string method, std::string target, std::vector<net::Headers::Field> fields,
                            std::string body = {}, std::optional<BodyReadError> failure = std::nullopt);
};

// The route table.
enum class RouteId : std::uint8_t {
  system_proxy = 1,
  archive = 2,
  image = 3,
  latex = 4,
  citation = 5,
  models = 6,
  messages = 7,
  chat = 8,
};

struct Route {
  RouteId id;
  std::string_view label;
  std::uint64_t body_limit;
  std::chrono::milliseconds body_deadline;
};

// The row for a path and method, or nullopt (404 "-"). The path excludes the query; compared byte for
// byte, case-sensitive.
std::optional<Route> match_route(const ProxyState& state, std::string_view path, std::string_view method);

// The local client authentication: exactly one of Authorization ("Bearer " + token) and x-api-key
// (the token), given once, equal byte for byte, compared over its whole length.
bool check_local_credential(const ProxyState& state, const Request& request);

// The declared length when Content-Length is an unsigned 64-bit decimal ("+" allowed in front),
// else nullopt.
std::optional<std::uint64_t> declared_length(const net::Headers& headers);
// 413 at once when the declared length is above `limit`; nullopt to go on.
std::optional<RouteOutcome> check_declared_length(const Request& request, std::uint64_t limit,
                                                  std::string_view route);

// What a JSON POST route authorised by the student's session token checks before it reads a body,
// in this order: the route is served (its service is configured) and the request is a POST without
// a query (else 404), the local credential (401), a JSON Content-Type (415), a session token (401),
// the declared length (413). Yields the revision of the session token it saw.
std::expected<std::uint64_t, RouteOutcome> admit_session_post(ProxyState& state, const Request& request,
                                                              std::string_view route, bool served,
                                                              std::uint64_t body_limit);

// The whole body of a request, held in memory under the proxy's body budget: the budget is given back
// when the last reference to the bytes is released. Pass it straight to an upstream request.
using BodyBytes = std::shared_ptr<const std::string>;

// Reads the whole body: at most `limit` bytes, within `deadline` from the start of the read, with
// `in_flight` raised for the read's duration. Failures come back as the reply to send: 413 (over the
// limit, or over the proxy's memory budget), 408 (too slow), 400 (any other read failure).
runtime::Task<std::expected<BodyBytes, RouteOutcome>> read_body(ProxyState& state, Request& request,
                                                                std::string_view route, std::uint64_t limit,
                                                                std::chrono::milliseconds deadline);
// The same with the route row's limit and deadline.
runtime::Task<std::expected<BodyBytes, RouteOutcome>> read_body(ProxyState& state, Request& request,
                                                                const Route& row);

// Admission, then the route's handler. Never fails: every request gets an outcome.
runtime::Task<RouteOutcome> route_request(std::shared_ptr<ProxyState> state, Request request);

// Runs the handler of an admitted request's row.
runtime::Task<RouteOutcome> dispatch(std::shared_ptr<ProxyState> state, Route row, Request request);

}  // namespace lyceo_gateway::proxy
