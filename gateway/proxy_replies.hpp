#pragma once
// The proxy's replies to the local service: the response type (a whole body or a stream the
// connection relays piece by piece), the per-request outcome, and the JSON error replies with their
// lower-case codes and English messages. Every refusal and failure of the proxy is one row of the
// table below, answered in one of three body shapes chosen by the route label.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/http_client.hpp"  // Headers
#include "runtime/runtime.hpp"

namespace lyceo_gateway::proxy {

// A reply body that arrives while it is being sent (model replies relayed from upstream). The
// connection asks for the next piece only after the previous one was written.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece; nullopt at the end. A failure ends the reply visibly cut: the connection closes
  // without the final chunk. Its text is for the stream's own bookkeeping, never sent.
  virtual runtime::Task<std::expected<std::optional<std::string>, std::string>> next() = 0;
};

struct Response {
  std::uint16_t status = 200;
  net::Headers headers;  // the reply's own headers; the server adds framing and Date
  // The whole body (possibly empty), or a stream sent with chunked framing.
  std::variant<std::string, std::unique_ptr<BodyStream>> body;

  bool is_stream() const noexcept { return body.index() == 1; }
  // The whole body; empty for a stream.
  std::string_view text() const noexcept;
};

// What the router returns for one request.
struct RouteOutcome {
  Response response;
  std::string_view route = "-";           // static label, logged as the request's path
  std::optional<std::uint16_t> upstream;  // status of the upstream reply it was made from
  std::uint8_t attempts = 0;              // upstream exchanges started: 0, 1 or 2
  // The connection ends after this reply: the request did not carry the local credential, and a
  // client without it gets no kept connection to hold one of the proxy's places with.
  bool close_connection = false;
};

// Route labels.
namespace labels {
inline constexpr std::string_view kNone = "-";
inline constexpr std::string_view kSystemProxy = "/internal/system-proxy";
inline constexpr std::string_view kArchive = "/archive";
inline constexpr std::string_view kImage = "/v3/ai/image-model";
inline constexpr std::string_view kLatex = "/latex/compile";
inline constexpr std::string_view kCitation = "/citation/lookup";
inline constexpr std::string_view kModels = "/v1/models";
inline constexpr std::string_view kMessages = "/v1/messages";
inline constexpr std::string_view kChat = "/v1/chat/completions";
}  // namespace labels

// One row of the error table: status, code, message.
struct ErrorKind {
  std::uint16_t status;
  std::string_view code;
  std::string_view message;
};

// The proxy's error table.
namespace errors {
inline constexpr ErrorKind kQueryRefused{400, "lyceo_invalid_request", "Query strings are not accepted"};
inline constexpr ErrorKind kBodyUnreadable{400, "lyceo_invalid_request",
                                           "The request body could not be read"};
inline constexpr ErrorKind kAnthropicVersion{400, "lyceo_invalid_request",
                                             "This anthropic-version is not supported"};
inline constexpr ErrorKind kBodyTooSlow{408, "lyceo_invalid_request", "The request body was too slow"};
inline constexpr ErrorKind kNotJson{415, "lyceo_invalid_request", "Requests must be JSON"};
inline constexpr ErrorKind kLocalAuth{401, "lyceo_local_auth", "Invalid local credentials"};
inline constexpr ErrorKind kSessionExpired{401, "lyceo_session_expired",
                                           "Your session has ended. Sign in again."};
inline constexpr ErrorKind kGatewayUnauthorized{401, "lyceo_gateway_unauthorized",
                                                "The model gateway did not accept this request."};
inline constexpr ErrorKind kDestinationRefused{400, "lyceo_route_not_allowed",
                                               "This destination is not available"};
inline constexpr ErrorKind kAddressRefused{403, "lyceo_route_not_allowed", "This address is not served here"};
inline constexpr ErrorKind kBrowserRefused{403, "lyceo_route_not_allowed",
                                           "Browser requests are not served here"};
inline constexpr ErrorKind kNoRoute{404, "lyceo_route_not_allowed", "This route is not available"};
inline constexpr ErrorKind kMethodRefused{405, "lyceo_route_not_allowed", "This method is not available"};
inline constexpr ErrorKind kTooLarge{413, "lyceo_request_too_large", "The request is too large"};
inline constexpr ErrorKind kGatewayUnreachable{502, "lyceo_upstream_unreachable",
                                               "The model gateway could not be reached"};
inline constexpr ErrorKind kServiceUnreachable{502, "lyceo_upstream_unreachable",
                                               "The service could not be reached"};
inline constexpr ErrorKind kImageUnreachable{502, "lyceo_upstream_unreachable",
                                             "The image service could not be reached"};
inline constexpr ErrorKind kArchiveUnreachable{502, "lyceo_upstream_unreachable",
                                               "The archive service could not be reached"};
inline constexpr std::string_view kUpstreamErrorCode = "lyceo_upstream_error";
inline constexpr std::string_view kUpstreamErrorMessage = "The service did not answer as expected";
inline constexpr ErrorKind kCredentialUnavailable{
    503, "lyceo_credential_unavailable", "The account service could not renew access. Try again shortly."};
inline constexpr ErrorKind kResolverBusy{429, "system_proxy_busy", "System network resolution is busy"};
}  // namespace errors

// The resolver's failure kinds 0 to 3 (unavailable, timeout, unsupported, busy) as error rows.
ErrorKind system_proxy_failure(std::uint8_t kind);

// An error reply: the status, Content-Type "application/json" as its one header, and a compact JSON
// body with its members in byte order, shaped by the route label.
Response error_response(std::string_view route, std::uint16_t status, std::string_view code,
                        std::string_view message);
inline Response error_response(std::string_view route, const ErrorKind& e) {
  return error_response(route, e.status, e.code, e.message);
}

// The outcome of a refusal made before any upstream exchange: upstream absent, attempts 0. `route`
// must be a static label (the outcome keeps a view of it). The refusal of the local credential
// closes its connection.
RouteOutcome error_reply(std::string_view route, std::uint16_t status, std::string_view code,
                         std::string_view message);
inline RouteOutcome error_reply(std::string_view route, const ErrorKind& e) {
  return error_reply(route, e.status, e.code, e.message);
}

// 502 "The model gateway could not be reached" after `attempts` exchanges that gave no reply.
RouteOutcome gateway_unreachable(std::string_view route, std::uint8_t attempts);

// A reply with exactly this status, these headers and this body; nothing added.
Response reply_from_parts(std::uint16_t status, net::Headers headers, std::string body);
Response reply_from_parts(std::uint16_t status, net::Headers headers, std::unique_ptr<BodyStream> body);

// Whether a Content-Type names JSON: "application/json" in any letter case before the first ";",
// white space around it allowed; no value, a control byte or another type is not.
bool is_json_content_type(std::optional<std::string_view> value);

// The first value of a header (names compared without regard to ASCII case).
std::optional<std::string_view> header_value(const net::Headers& headers, std::string_view name);

}  // namespace lyceo_gateway::proxy
