#pragma once
// The proxy's single request handler: admission (only the local service, addressing the proxy's own
// authority, never a browser), the route table, and the checks every route shares (the local
// credential, the declared-length pre-check, the bounded body read).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/proxy_admission.hpp"  // raw_header_values, same_bytes, admission
#include "gateway/proxy_replies.hpp"
#include "gateway/proxy_state.hpp"
#include "net/http_client.hpp"  // Headers
#include "runtime/channels.hpp"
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

// A relayed request body kept on disk as it goes out, so that a request refused for its key can be
// sent again after a renewal without holding the body in memory: an unnamed temporary file, readable
// and writable by its owner only, that has no name in any folder and is gone once the exchange lets
// go of it.
class BodySpool {
 public:
  // In `dir` (the system's temporary folder when empty); the text says why it could not be made.
  static std::expected<std::shared_ptr<BodySpool>, std::string> create(const std::filesystem::path& dir);
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  // False when the bytes could not all be written.
  bool append(std::string_view data);
  std::uint64_t size() const noexcept { return size_; }
  // Up to `n` bytes from `offset`; empty at the end.
  std::expected<std::string, std::string> read_at(std::uint64_t offset, std::size_t n) const;

 private:
  explicit BodySpool(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The spooled body as a request body: its bytes from the start, a piece at a time, each piece held
// against the proxy's body budget only while it is handed over.
std::shared_ptr<net::RequestBodySource> spooled_body(std::shared_ptr<ProxyState> state,
                                                     std::shared_ptr<BodySpool> spool);

// A large request body relayed upstream while it arrives: each piece is read from the local
// service's connection when the upstream request is ready to send it, so the upload moves at the
// pace of the slower side and only the piece in hand counts against the proxy's body budget. The
// limit and the deadline of the whole read still hold; a failure ends the upstream request (which
// then never carries a complete body) and is kept for the route's reply. `finish` must be awaited
// before the route answers: it waits out a read under way and lets go of the connection.
class StreamedUpload final : public net::RequestBodySource {
 public:
  // `first`: what was read already (held as `first_held` bytes of the budget). The complete check,
  // asked before the step that would make the request whole (the last piece of a declared length,
  // the end of a chunked body), refuses that step with its error (the session changed meanwhile).
  StreamedUpload(std::shared_ptr<ProxyState> state, std::unique_ptr<BodySource> source, std::string first,
                 std::uint64_t first_held, std::uint64_t limit, base::SteadyTime until,
                 std::optional<std::uint64_t> length);
  ~StreamedUpload() override;

  runtime::Task<std::expected<std::optional<std::string>, std::string>> next() override;
  std::optional<std::uint64_t> length() const noexcept { return length_; }
  void set_complete_check(std::function<const ErrorKind*()> check) { complete_check_ = std::move(check); }
  // Why the body stopped, when it did (413, 408, 400, or what the check gave).
  const ErrorKind* failure() const noexcept { return failure_; }
  runtime::Task<void> finish();

  // Keeps every piece in `spool` as it is handed over, so that the body can be sent again. A spool
  // that fails to take a piece is dropped (the body then goes out once, as without one).
  void keep_in(std::shared_ptr<BodySpool> spool) { spool_ = std::move(spool); }
  // Stops the relay (the transfer it fed is gone; a piece it asks for after this is refused) and
  // reads the rest of the body into the spool under the same limit, deadline and complete check.
  // The whole body on disk, or none when the read failed (`failure` says why) or no spool keeps it.
  runtime::Task<std::shared_ptr<BodySpool>> read_rest();

 private:
  void release_held() noexcept;
  // Hands a piece over, keeping it in the spool first.
  std::string kept(std::string piece);

  std::shared_ptr<ProxyState> state_;  // kept while a transfer may still ask for a piece
  std::shared_ptr<BodyBudget> budget_;
  std::unique_ptr<BodySource> source_;
  std::string first_;
  std::uint64_t held_ = 0;  // the budget taken by the piece handed over last
  std::uint64_t limit_, read_ = 0;
  base::SteadyTime until_;
  std::optional<std::uint64_t> length_;
  std::function<const ErrorKind*()> complete_check_;
  const ErrorKind* failure_ = nullptr;
  std::atomic<bool> reading_{false}, closed_{false}, ended_{false}, diverted_{false};
  runtime::Notify idle_;
  std::shared_ptr<BodySpool> spool_;
};

// A request body on its way upstream: held whole when it is at most the proxy's resend size (it
// can then be sent again after a renewal), else relayed as it arrives.
struct Upload {
  BodyBytes whole;                           // held whole (an empty body too)
  std::shared_ptr<StreamedUpload> streamed;  // relayed: sent once

  bool resendable() const noexcept { return !streamed; }
  // The body's length when known (a chunked body that is relayed has none).
  std::optional<std::uint64_t> size() const;
  // Puts the body into an upstream request.
  void attach(net::Request& out) const;
  // Waits out the relay, if any (see `StreamedUpload::finish`). Before the route answers.
  runtime::Task<void> finish();
  // Why the relayed body stopped, if it did.
  const ErrorKind* failure() const noexcept { return streamed ? streamed->failure() : nullptr; }
};

// The body for a route that relays it: as `read_body` when it fits in the resend size, else streamed
// (a declared length above it starts streaming at once, a chunked body once it has passed it).
runtime::Task<std::expected<Upload, RouteOutcome>> read_upload(std::shared_ptr<ProxyState> state,
                                                               Request& request, std::string_view route,
                                                               std::uint64_t limit,
                                                               std::chrono::milliseconds deadline);

// Admission, then the route's handler. Never fails: every request gets an outcome.
runtime::Task<RouteOutcome> route_request(std::shared_ptr<ProxyState> state, Request request);

// Runs the handler of an admitted request's row.
runtime::Task<RouteOutcome> dispatch(std::shared_ptr<ProxyState> state, Route row, Request request);

}  // namespace lyceo_gateway::proxy
