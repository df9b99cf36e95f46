#pragma once
// The proxy's exchanges with the online services: what of the local service's request goes on to the
// model gateway, the one request that carries the gateway key, how the gateway's answer becomes the
// local service's reply, and the relayed reply body with its idle watchdog.
//
// Reply bodies are relayed piece by piece, never collected: the HTTP client pauses the transfer when
// its small buffer is full, so a slow local service holds the gateway back instead of growing memory.
// The only body held here is a 429 that is not a stream, and only up to 64 KiB.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "gateway/proxy_replies.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace lyceo_gateway::proxy {

class ProxyState;

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kBetaAllowed[] = {"fine-grained-tool-streaming-2025-05-14",
                                                    "effort-2025-11-24"};
inline constexpr std::string_view kEventStreamType = "text/event-stream";
// A 429 body is buffered (to look for a budget refusal) while its total is at most this.
inline constexpr std::size_t kMax429Buffer = 65'536;
inline constexpr std::string_view kBudgetExceeded = "budget_exceeded";

enum class VersionHeader { absent, forward, reject };

// "anthropic-version": forwarded only as the one accepted value, given exactly once.
VersionHeader anthropic_version_header(const net::Headers& request_headers);
// "anthropic-beta": only the allowed values (any letter case), each once, in first-seen order, joined
// by ","; none when nothing allowed was asked for.
std::optional<std::string> anthropic_beta_header(const net::Headers& request_headers);

// The reply headers the local service may see: content-type, x-request-id and retry-after, every value
// in its order, names in lower case.
net::Headers filter_reply_headers(const net::Headers& reply_headers);
// The first Content-Type is a server-sent event stream (any letter case, parameters allowed).
bool is_event_stream(const net::Headers& headers);

// "Bearer " + token as a header value; none when a control byte (other than tab) would go into the
// header, which the receiving side could read as the end of the field.
std::optional<base::Secret> bearer_value(std::string_view token);

// One model request as the model routes prepared it.
struct UpstreamRequest {
  std::shared_ptr<const std::string> body;  // kept whole so a retry sends the same bytes
  // In place of `body`, a large body relayed as it arrives (sent once), with its length if known.
  std::shared_ptr<net::RequestBodySource> body_source;
  std::optional<std::uint64_t> body_length;
  std::string path;  // the route label, also the upstream path
  std::string method;
  std::optional<std::string> content_type, accept, traceparent, anthropic_version, anthropic_beta;
};

// What an exchange needs of the proxy's shared state.
struct UpstreamSettings {
  const net::Client* client = nullptr;
  std::string_view gateway_origin;  // without a trailing "/"
  std::string_view user_agent;
  std::chrono::milliseconds upstream_timeout{600'000};
};
UpstreamSettings upstream_settings(const ProxyState& state);

// Sends the one request with the gateway key and resolves at the reply head (the body is left
// unread); none for a transport failure, no head within the upstream time-out, or a key that cannot
// go into a header. Nothing is logged.
runtime::Task<std::optional<net::Response>> send_upstream(UpstreamSettings settings,
                                                          const UpstreamRequest& request,
                                                          const base::Secret& gateway_key);
runtime::Task<std::optional<net::Response>> build_upstream_request(const ProxyState& state,
                                                                   const UpstreamRequest& request,
                                                                   const base::Secret& gateway_key);

// A header list of one field.
net::Headers one_header(std::string name, std::string value);

// Request bodies of the service, archive and image routes get at least this long.
inline constexpr std::chrono::milliseconds kMinUploadDeadline = std::chrono::seconds(120);
// The body deadline of those routes: the proxy's body time-out, at least kMinUploadDeadline.
std::chrono::milliseconds upload_deadline(const ProxyState& state);

struct Upload;
// One request to one of the edition's services: Authorization first, then User-Agent, then `headers`
// in order. None when the exchange failed or no
// reply head came within `head_timeout`. A relayed body is waited out before it returns (its failure,
// if any, is the upload's to tell).
runtime::Task<std::optional<net::Response>> send_to_service(const ProxyState& state, std::string method,
                                                            std::string url,
                                                            const base::Secret& authorization,
                                                            net::Headers headers, Upload& body,
                                                            std::chrono::milliseconds head_timeout);

// "Bearer " + the session token, looked up again bound to the revision seen at admission; none when
// the session ended or changed meanwhile, or the token cannot go into a header.
std::optional<base::Secret> session_bearer(ProxyState& state, std::uint64_t revision);
// A relayed body ends only while the session token seen at admission (`revision`) is still in force;
// else it is cut before its end, so the service never gets the request whole, and the upload's
// failure is "lyceo_session_expired". Nothing for a body held whole (looked up again before sending).
void guard_session(ProxyState& state, Upload& upload, std::uint64_t revision);

inline constexpr std::string_view kStreamFailed = "the gateway stream failed";
inline constexpr std::string_view kStreamQuiet = "the gateway went quiet";

// A reply body that relays an upstream body under an idle watchdog: each request for the next piece
// starts a fresh deadline, so a stream that keeps sending is never cut, and one that falls silent for
// the idle duration is. A failure's text never reaches the local service, which sees a cut reply.
class GatewayStream final : public BodyStream {
 public:
  enum class End { open, complete, failed, quiet };

  GatewayStream(net::Response upstream, std::chrono::milliseconds idle,
                std::optional<std::string> prefix = {});
  GatewayStream(GatewayStream&&) noexcept = default;
  GatewayStream& operator=(GatewayStream&&) noexcept = default;

  using Piece = std::expected<std::optional<std::string>, std::string>;

  // The next piece; nullopt at the end. After a failure nothing more comes.
  runtime::Task<Piece> next() override;
  End end() const noexcept { return end_; }
  // True when `next` would finish without waiting for the gateway.
  bool ready() const;
  // What `next` would give, when that is at hand without waiting for the gateway; none when it would
  // wait. A short reply is relayed this way without a coroutine step per piece.
  std::optional<Piece> try_next();

 private:
  // What comes without reading the gateway: the buffered start, or the end the stream came to.
  std::optional<Piece> settled();
  // One chunk of the gateway's reply as a piece: its text, the stream's end or its failure; none for
  // an empty chunk, which is skipped.
  std::optional<Piece> take(std::expected<std::optional<std::string>, net::Error> chunk);
  // Ends the stream as `end` says, letting the transfer go.
  Piece finish(End end);

  std::optional<net::Response> upstream_;
  std::chrono::milliseconds idle_;
  std::optional<std::string> prefix_;
  End end_ = End::open;
};

std::unique_ptr<GatewayStream> gateway_stream(net::Response upstream, std::chrono::milliseconds idle,
                                              std::optional<std::string> prefix = {});

// The local service's reply for the gateway's answer: 401 becomes "lyceo_gateway_unauthorized"; a 429
// that is not a stream is read (up to 64 KiB) and becomes 402 when it reports a spent budget; every
// other reply keeps its status and the passed headers and relays its body under the idle watchdog.
runtime::Task<Response> map_upstream_reply(const ProxyState& state, std::string_view label,
                                           net::Response reply);
// The same with the exchange's settings.
runtime::Task<Response> map_upstream_reply(UpstreamSettings settings, std::string_view label,
                                           net::Response reply);

// The buffered read of a 429 that is not a stream: the whole body when it fits in 64 KiB (`complete`),
// else what was read once it passed 64 KiB, with the rest left in the response. Each read waits at
// most `idle`; a failure or a silent body gives none.
struct Buffered429 {
  std::string data;
  bool complete = false;
};
runtime::Task<std::optional<Buffered429>> buffer_429(net::Response& reply, std::chrono::milliseconds idle);
// The body is JSON whose error.type is "budget_exceeded".
bool is_budget_refusal(std::string_view body);

}  // namespace lyceo_gateway::proxy
