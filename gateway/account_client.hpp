#pragma once
// The desktop's client of the edition's account service: one HTTP client with fixed settings, the
// building of every request the session sends, the reading of the replies and the one place where an
// account-service failure becomes an index of the session's LYCEO_ error table.
//
// Calling order for one operation: `post_json` (or `get_json`), set the body, `send`; a reply with
// status 200 is read by the caller (`read_json_reply`, `session_token_from_reply`); any other reply
// goes to `read_reply` with the operation's code.
//
// Secrets stay secrets: the session token is borrowed as a `base::Secret`, the reply bodies that may
// hold a credential come back as `base::Secret` and every buffer that held part of one is wiped
// before it is released. Requests only ever go to the configured account origin, which must be an
// https origin on a domain name, and no redirect is ever followed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "gateway/credential.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "runtime/runtime.hpp"

namespace lyceo_gateway {

// An https URL on a domain name (an explicit port allowed) with no user name, password, query or
// fragment and a path that is empty or "/": the only form the account service and the gateway may
// take.
bool is_https_origin(const net::Url& url);

namespace account {

// The operation whose reply failed; the error mapping depends on it.
enum class AccountOperation : std::uint8_t {
  UsernameSignIn = 0,
  CredentialRequest = 1,
  SignOut = 2,
  ChangePassword = 3,
  OAuthExchange = 4,
  SignUp = 5,
  EmailCode = 6,
  Terms = 7,
  RequestAccess = 8,
  SetPassword = 9,
  Invites = 10,
};

// The User-Agent of every account-service request, the same on every platform.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "ZuvuzerAviviDesktop";

// A slow network still connects in 10 s; a whole exchange, body included, never takes more than 20 s.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kTotalTimeout{20'000};
// No reply body of the account service is held beyond this.
inline constexpr std::size_t kReplyBodyLimit = 65'536;
// A session token in "set-auth-token" is 1 to this many visible ASCII bytes.
inline constexpr std::size_t kSessionTokenLimit = 4096;

// Request paths of the account service.
inline constexpr std::string_view kUsernameSignInPath = "/api/auth/sign-in/username";
inline constexpr std::string_view kCredentialPath = "/api/auth/lyceo/desktop/credential";
inline constexpr std::string_view kSignOutPath = "/api/auth/sign-out";
inline constexpr std::string_view kChangePasswordPath = "/api/auth/change-password";
inline constexpr std::string_view kOAuthExchangePath = "/api/auth/lyceo/desktop/exchange";
inline constexpr std::string_view kSignUpPath = "/api/auth/lyceo/desktop/sign-up";
inline constexpr std::string_view kEmailCodePath = "/api/auth/lyceo/desktop/email-code";
inline constexpr std::string_view kTermsPath = "/api/auth/lyceo/desktop/tos";
inline constexpr std::string_view kRequestAccessPath = "/api/auth/lyceo/desktop/request-access";
inline constexpr std::string_view kSetPasswordPath = "/api/auth/lyceo/desktop/set-password";
inline constexpr std::string_view kInvitesPath = "/api/auth/lyceo/desktop/invites";
inline constexpr std::string_view kProvidersPath = "/api/auth/lyceo/providers";

// Transport settings a test gives to reach its loopback stand-in (directly, never through an
// environment proxy). Production passes none. Either way the development host mappings apply where
// the environment sets them (never in a release build).
struct TransportSettings {
  // Trusted instead of the system's certificate authorities (PEM text, or a PEM file).
  std::string ca_pem;
  std::string ca_file;
  // Trusted in addition to the store above.
  std::string extra_ca_file;
  // "host:port:address" name overrides and "host:port:connect-host:connect-port" connection
  // overrides.
  std::vector<std::string> resolve;
  std::vector<std::string> connect_to;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
};

class AccountClient {
 public:
  // Fails with index 41 when either origin is not an https origin or the HTTP client cannot be built.
  static std::expected<AccountClient, std::uint8_t> create(net::Url account_origin, net::Url gateway_origin,
                                                           std::string user_agent = std::string(kUserAgent),
                                                           std::optional<TransportSettings> transport = {});

  const net::Url& account_origin() const noexcept { return account_origin_; }
  // The client never sends to it; the credential check compares the gateway named in a reply with it.
  const net::Url& gateway_origin() const noexcept { return gateway_origin_; }
  const net::Client& http() const noexcept { return client_; }
  const std::string& user_agent() const noexcept { return user_agent_; }

 private:
  AccountClient(net::Url account_origin, net::Url gateway_origin, net::Client client, std::string user_agent)
      : account_origin_(std::move(account_origin)),
        gateway_origin_(std::move(gateway_origin)),
        client_(std::move(client)),
        user_agent_(std::move(user_agent)) {}

  net::Url account_origin_;
  net::Url gateway_origin_;
  net::Client client_;
  std::string user_agent_;
};

// A POST to `path` on the account origin with Content-Type and Accept "application/json" and, given a
// session token, "Authorization: Bearer <token>"; the caller sets the body. Index 41 when the token
// would put a control byte into the header or the path would leave the account origin; nothing is
// sent then.
std::expected<net::Request, std::uint8_t> post_json(const AccountClient& client, std::string_view path,
                                                    const base::Secret* session_token = nullptr);
// A request body that holds a secret (a password): its bytes are overwritten when the last holder,
// the HTTP client's transfer included, lets go of it.
std::shared_ptr<const std::string> secret_body(std::string&& text);

// The same for a GET: no Content-Type and no body.
std::expected<net::Request, std::uint8_t> get_json(const AccountClient& client, std::string_view path,
                                                   const base::Secret* session_token = nullptr);

// 41 for a request that could not be built, 11 (LYCEO_NETWORK) for every other failure of the HTTP
// client before a reply.
std::uint8_t transport_error_index(net::Error error);

// Sends a prepared request and resolves with the reply head, or with `transport_error_index`.
runtime::Task<std::expected<net::Response, std::uint8_t>> send(const AccountClient& client,
                                                               net::Request request);

// Reads the whole body (at most 65,536 bytes): 12 for a larger body, announced or found, or any
// broken body; 11 when reading timed out. What was collected is wiped on every failure.
runtime::Task<std::expected<base::Secret, std::uint8_t>> read_json_reply(net::Response& reply);

// Turns a reply whose status is not the operation's success into its failure: status, the "code" of
// the error body and the Retry-After seconds through `error_index`.
runtime::Task<AccountFailure> read_reply(net::Response reply, AccountOperation operation);

// A GET of `path` with the session token whose success is status 200: the whole body (wiped like
// every reply body), or the index of the transport failure, the operation's refusal or the broken
// body.
runtime::Task<std::expected<base::Secret, std::uint8_t>> get_json_body(const AccountClient& client,
                                                                       std::string_view path,
                                                                       const base::Secret& session_token,
                                                                       AccountOperation operation);

// The error mapping of every account-service operation.
AccountFailure error_index(AccountOperation operation, std::uint16_t status,
                           std::optional<std::string_view> code, std::optional<std::uint64_t> retry_after);

// Whole seconds of a Retry-After value ("120", " +5 "); none for a date, a sign, anything else or an
// overflow.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// The "code" of an error body: {"code": "X", ...} or ["X"]. A body of any other form has none.
std::optional<std::string> error_body_code(std::string_view body);

// The session token of a successful sign-in reply: the first "set-auth-token" value when it is 1 to
// 4096 visible ASCII bytes.
std::optional<base::Secret> session_token_from_reply(const net::Response& reply);

// --- The desktop credential request ---------------------------------------------------------------

// A "RETRY" or "REVOCATION_PENDING" answer to a sign-in's credential request is asked once more after
// this pause.
inline constexpr std::chrono::milliseconds kCredentialRetryDelay{250};

using CredentialResult = std::expected<DesktopCredential, AccountFailure>;

// POSTs "{}" with the session token and decodes the credential reply; with an `expected_username` the
// credential must be for that student. The reply body is wiped whatever the decoder says.
runtime::Task<CredentialResult> fetch_desktop_credential(AccountClient client, SharedSecret session_token,
                                                         std::optional<std::string> expected_username = {});
// The same request, made by the key renewal.
runtime::Task<CredentialResult> renew_credential(AccountClient client, SharedSecret session_token,
                                                 std::optional<std::string> expected_username = {});
// The same request with one retry, `retry_delay` later, when the first answer is index 8.
runtime::Task<CredentialResult> fetch_credential(
    AccountClient client, SharedSecret session_token, std::optional<std::string> expected_username = {},
    std::chrono::milliseconds retry_delay = kCredentialRetryDelay);

}  // namespace account

}  // namespace lyceo_gateway
