#include "gateway/account_client.hpp"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <memory>
#include <utility>

#include "net/development_hosts.hpp"

namespace lyceo_gateway {

bool is_https_origin(const net::Url& url) {
  return url.scheme() == "https" && url.host_kind() == net::HostKind::domain && url.username().empty() &&
         url.password().empty() && (url.path().empty() || url.path() == "/") && !url.query() &&
         !url.fragment();
}

namespace account {

namespace {

using runtime::Task;

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E)
      return false;
  return true;
}

// Bytes a header value may not carry: the controls other than the tab, and DEL.
bool has_header_control(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != 0x09) || c == 0x7F)
      return true;
  return false;
}

// The account origin with its path replaced by `path`. The path must start with "/" and may not name
// a query or a fragment (they are percent-encoded into the path as the URL path setter does), so the
// result is always on the account origin; anything else is refused.
std::optional<std::string> request_url(const net::Url& origin, std::string_view path) {
  if (path.empty() || path.front() != '/')
    return std::nullopt;
  std::string text = origin.origin().serialize();
  for (char c : path) {
    if (c == '?')
      text += "%3F";
    else if (c == '#')
      text += "%23";
    else
      text += c;
  }
  auto url = net::Url::parse(text);
  if (!url || url->origin() != origin.origin() || url->query() || url->fragment())
    return std::nullopt;
  return url->href();
}

std::expected<net::Request, std::uint8_t> prepare(const AccountClient& client, std::string method,
                                                  std::string_view path, const base::Secret* session_token,
                                                  bool json_body) {
  auto url = request_url(client.account_origin(), path);
  if (!url)
    return std::unexpected(kInternal);
  net::Request request{.method = std::move(method), .url = std::move(*url)};
  if (json_body)
    request.headers.add("Content-Type", "application/json");
  request.headers.add("Accept", "application/json");
  if (session_token != nullptr) {
    // The value is built once, checked, and handed over; a refused one is wiped here. The HTTP
    // client's own copies are out of reach, which is why nothing ever turns on its debug output.
    std::string value;
    value.reserve(7 + session_token->size());
    value += "Bearer ";
    value += session_token->expose();
    if (has_header_control(value)) {
      base::wipe(value);
      return std::unexpected(kInternal);
    }
    request.headers.add("Authorization", std::move(value));
  }
  request.headers.add("User-Agent", client.user_agent());
  return request;
}

// --- The error mapping ----------------------------------------------------------------------------

constexpr std::uint16_t op(AccountOperation o) {
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(o));
}

constexpr std::uint16_t kAnyOperation = 0;

// One row: a status, the codes it takes (none listed: any code, or none at all), the operations it
// takes (none listed: any), and the index it gives. The rows are tried in order and the first match
// wins, so a catch-all row only receives what the rows above it left.
struct Row {
  std::uint16_t status;
  std::array<std::string_view, 2> codes;
  std::uint16_t operations;
  std::uint8_t index;
  bool with_wait = false;

  constexpr bool matches(AccountOperation o, std::uint16_t s, std::optional<std::string_view> code) const {
    if (s != status)
      return false;
    if (operations != kAnyOperation && (operations & op(o)) == 0)
      return false;
    if (codes[0].empty())
      return true;
    return code && (*code == codes[0] || (!codes[1].empty() && *code == codes[1]));
  }
};

using enum AccountOperation;

constexpr Row kRows[] = {
    {400, {}, op(OAuthExchange), 20},
    {400, {"INVALID_PASSWORD"}, op(ChangePassword), 14},
    {400, {"PASSWORD_TOO_SHORT", "PASSWORD_TOO_LONG"}, op(ChangePassword), 15},
    {400, {"CREDENTIAL_ACCOUNT_NOT_FOUND"}, op(ChangePassword), 16},
    {400, {"EMAIL_CODE_INVALID"}, kAnyOperation, 24},
    {400, {}, kAnyOperation, kInvalidInput},
    {401, {}, op(UsernameSignIn), 1},
    {401, {}, kAnyOperation, kSignedOut},
    {403, {"BANNED_USER"}, kAnyOperation, kAccountDisabled},
    {403, {"PENDING_REVIEW"}, kAnyOperation, 5},
    {403, {"NOT_ALLOWED"}, kAnyOperation, kNotAllowed},
    {403, {"NOT_AUTHORISED"}, kAnyOperation, 17},
    {403, {"INVITE_INVALID"}, kAnyOperation, 21},
    {403, {"INVITE_REQUIRED"}, kAnyOperation, 22},
    {403, {"TOS_REQUIRED"}, kAnyOperation, 39},
    {403, {}, op(CredentialRequest), kNotAllowed},
    {403, {}, kAnyOperation, kInvalidResponse},
    {409, {"RETRY"}, kAnyOperation, kTryAgain},
    {409, {"NO_MODELS"}, kAnyOperation, kNoModels},
    {409, {"USERNAME_TAKEN"}, kAnyOperation, 23},
    {409, {"HAS_PASSWORD"}, kAnyOperation, 40},
    {409, {}, kAnyOperation, kInvalidResponse},
    {422, {}, kAnyOperation, kInvalidInput},
    {429, {"SIGNUP_FULL"}, op(SignUp), 27},
    {429, {"SIGNUP_CLOSED"}, op(SignUp), 26},
    {429, {}, op(ChangePassword) | op(SignUp) | op(EmailCode), 2},
    {429, {"TOO_SOON"}, kAnyOperation, kTryAgainAfter, true},
    {429, {"TOO_MANY_ATTEMPTS"}, kAnyOperation, 2},
    {429, {}, kAnyOperation, 3},
    {500, {}, kAnyOperation, kServiceUnavailable},
    {502, {}, kAnyOperation, kServiceUnavailable},
    {503, {"REVOCATION_PENDING"}, kAnyOperation, kTryAgain},
    {503, {"EMAIL_UNAVAILABLE"}, kAnyOperation, 25},
    {503, {}, kAnyOperation, kServiceUnavailable},
};

// The wait of a "TOO_SOON": the service's Retry-After within 1 to 60 seconds, 30 without one.
constexpr std::uint64_t kDefaultWait = 30;
constexpr std::uint64_t kMaxWait = 60;

// --- The error body -------------------------------------------------------------------------------

// Reads {"code": ...} or ["..."] in one pass without building a value: members of other names are
// skipped at any depth, and only the top level's "code" (or the array's one element) is looked at.
class ErrorBodyHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  std::optional<std::string> result() const {
    if (bad_ || top_ == Top::scalar)
      return std::nullopt;
    if (top_ == Top::object && code_members_ != 1)
      return std::nullopt;
    if (top_ == Top::array && elements_ != 1)
      return std::nullopt;
    return code_;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return open(Top::object); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_array_begin(boost::system::error_code&) { return open(Top::array); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_key_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    if (depth_ == 1)
      key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) {
      key_.append(part.data(), part.size());
      expecting_code_ = key_ == "code";
      if (expecting_code_)
        ++code_members_;
      key_.clear();
    }
    return true;
  }
  bool on_string_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    if (depth_ == 1 && takes_value())
      text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    if (depth_ == 1 && takes_value()) {
      text_.append(part.data(), part.size());
      code_ = std::move(text_);
      text_.clear();
    }
    return scalar(true);
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return scalar(false); }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) {
    return scalar(false);
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return scalar(false); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(false); }
  bool on_null(boost::system::error_code&) {
    if (depth_ == 1 && takes_value())
      code_.reset();
    return scalar(true);
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  enum class Top { none, scalar, object, array };

  // Whether the value now starting at the top level is the code.
  bool takes_value() const { return (top_ == Top::object && expecting_code_) || top_ == Top::array; }

  bool open(Top kind) {
    if (depth_ == 0)
      top_ = kind;
    else if (depth_ == 1)
      element(false);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // A scalar value; `fits` when a string or null may stand for the code.
  bool scalar(bool fits) {
    if (depth_ == 0)
      top_ = Top::scalar;
    else if (depth_ == 1)
      element(fits);
    return true;
  }
  void element(bool fits) {
    if (top_ == Top::array)
      ++elements_;
    if (takes_value() && !fits)
      bad_ = true;
    expecting_code_ = false;
  }

  Top top_ = Top::none;
  std::size_t depth_ = 0;
  std::size_t code_members_ = 0;
  std::size_t elements_ = 0;
  bool expecting_code_ = false;
  bool bad_ = false;
  std::string key_, text_;
  std::optional<std::string> code_;
};

}  // namespace

// --- The client -----------------------------------------------------------------------------------

std::expected<AccountClient, std::uint8_t> AccountClient::create(net::Url account_origin,
                                                                 net::Url gateway_origin,
                                                                 std::string user_agent,
                                                                 std::optional<TransportSettings> transport) {
  if (!is_https_origin(account_origin) || !is_https_origin(gateway_origin) || has_header_control(user_agent))
    return std::unexpected(kInternal);
  net::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.timeout = kTotalTimeout;
  options.max_redirects = 0;
  if (transport) {
    // A test talks to its loopback stand-in directly, whatever proxy the environment names.
    options.proxy = net::ProxySetting::none();
    options.ca_pem = std::move(transport->ca_pem);
    options.ca_file = std::move(transport->ca_file);
    options.extra_ca_file = std::move(transport->extra_ca_file);
    options.resolve = std::move(transport->resolve);
    options.connect_to = std::move(transport->connect_to);
    if (transport->connect_timeout)
      options.connect_timeout = transport->connect_timeout;
    if (transport->total_timeout)
      options.timeout = transport->total_timeout;
  }
  // Whatever a mapping adds, the account service's redirects are handed back, never followed.
  options.max_redirects = 0;
  options.redirect_check = nullptr;
  // Its few requests go to one origin and follow no redirects: over kept connections of our own they
  // need no curl, which then stays unloaded while the sign-in window comes up (the providers are
  // fetched at start). A proxy named in the environment still sends them through curl.
  auto client = net::build_online_service_client(std::move(options), net::OwnConnectionOptions{});
  if (!client)
    return std::unexpected(kInternal);
  return AccountClient(std::move(account_origin), std::move(gateway_origin), std::move(*client),
                       std::move(user_agent));
}

std::expected<net::Request, std::uint8_t> post_json(const AccountClient& client, std::string_view path,
                                                    const base::Secret* session_token) {
  return prepare(client, "POST", path, session_token, true);
}

std::shared_ptr<const std::string> secret_body(std::string&& text) {
  return std::shared_ptr<const std::string>(new std::string(std::move(text)), [](const std::string* body) {
    base::wipe(*const_cast<std::string*>(body));
    delete body;
  });
}

std::expected<net::Request, std::uint8_t> get_json(const AccountClient& client, std::string_view path,
                                                   const base::Secret* session_token) {
  return prepare(client, "GET", path, session_token, false);
}

std::uint8_t transport_error_index(net::Error error) {
  return error.kind() == net::ErrorKind::builder ? kInternal : kNetwork;
}

Task<std::expected<net::Response, std::uint8_t>> send(const AccountClient& client, net::Request request) {
  const net::Client http = client.http();
  auto reply = co_await http.send(std::move(request));
  if (!reply)
    co_return std::unexpected(transport_error_index(std::move(reply.error())));
  co_return std::move(*reply);
}

Task<std::expected<base::Secret, std::uint8_t>> read_json_reply(net::Response& reply) {
  if (auto announced = reply.content_length(); announced && *announced > kReplyBodyLimit) {
    reply.abort();
    co_return std::unexpected(kInvalidResponse);
  }
  // Reserved once for the whole limit, so the buffer never moves and leaves no copy behind; wiped on
  // every way out, an abandoned read included.
  std::string collected;
  collected.reserve(kReplyBodyLimit);
  struct Wipe {
    std::string& text;
    ~Wipe() { base::wipe(text); }
  } wipe_collected{collected};
  for (;;) {
    auto piece = co_await reply.next_chunk();
    if (!piece)
      co_return std::unexpected(piece.error().timed_out_anywhere() ? kNetwork : kInvalidResponse);
    if (!*piece)
      break;
    std::string& data = **piece;
    const bool fits = collected.size() + data.size() <= kReplyBodyLimit;
    if (fits)
      collected.append(data);
    base::wipe(data);
    if (!fits) {
      reply.abort();
      co_return std::unexpected(kInvalidResponse);
    }
  }
  co_return base::Secret(std::move(collected));
}

Task<AccountFailure> read_reply(net::Response reply, AccountOperation operation) {
  const auto status = static_cast<std::uint16_t>(reply.status());
  std::optional<std::uint64_t> retry_after;
  if (auto value = reply.headers().get("Retry-After"))
    retry_after = parse_retry_after(*value);
  std::optional<std::string> code;
  if (auto body = co_await read_json_reply(reply))
    code = error_body_code(body->expose());
  co_return error_index(operation, status, code, retry_after);
}

Task<std::expected<base::Secret, std::uint8_t>> get_json_body(const AccountClient& client,
                                                              std::string_view path,
                                                              const base::Secret& session_token,
                                                              AccountOperation operation) {
  auto request = get_json(client, path, &session_token);
  if (!request)
    co_return std::unexpected(request.error());
  auto reply = co_await send(client, std::move(*request));
  if (!reply)
    co_return std::unexpected(reply.error());
  if (reply->status() != 200) {
    const auto failure = co_await read_reply(std::move(*reply), operation);
    co_return std::unexpected(failure.error_index);
  }
  co_return co_await read_json_reply(*reply);
}

AccountFailure error_index(AccountOperation operation, std::uint16_t status,
                           std::optional<std::string_view> code, std::optional<std::uint64_t> retry_after) {
  for (const Row& row : kRows) {
    if (!row.matches(operation, status, code))
      continue;
    if (!row.with_wait)
      return AccountFailure{row.index, 0};
    std::uint64_t wait = retry_after.value_or(kDefaultWait);
    if (wait > kMaxWait)
      wait = kMaxWait;
    if (wait == 0)
      wait = 1;
    return AccountFailure{row.index, wait};
  }
  return AccountFailure{kInvalidResponse, 0};
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (unsigned char c : value)
    if (c != 0x09 && (c < 0x20 || c > 0x7E))
      return std::nullopt;
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_space(value.front()))
    value.remove_prefix(1);
  while (!value.empty() && is_space(value.back()))
    value.remove_suffix(1);
  if (!value.empty() && value.front() == '+')
    value.remove_prefix(1);
  if (value.empty())
    return std::nullopt;
  std::uint64_t seconds = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : value) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (seconds > (kMax - digit) / 10)
      return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::optional<std::string> error_body_code(std::string_view body) {
  boost::json::parse_options options;
  // The body is bounded by the reply limit, and the parser keeps its own stack, so skipped members
  // may nest as deep as the body allows.
  options.max_depth = kReplyBodyLimit;
  boost::json::basic_parser<ErrorBodyHandler> parser(options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || used != body.size() || !parser.done())
    return std::nullopt;
  return parser.handler().result();
}

std::optional<base::Secret> session_token_from_reply(const net::Response& reply) {
  auto value = reply.headers().get("set-auth-token");
  if (!value || value->empty() || value->size() > kSessionTokenLimit || !is_visible_ascii(*value))
    return std::nullopt;
  return base::Secret(*value);
}

// --- The desktop credential request ---------------------------------------------------------------

Task<CredentialResult> fetch_desktop_credential(AccountClient client, SharedSecret session_token,
                                                std::optional<std::string> expected_username) {
  auto fail = [](std::uint8_t index) { return CredentialResult(std::unexpect, AccountFailure{index, 0}); };
  if (!session_token)
    co_return fail(kInternal);
  auto request = post_json(client, kCredentialPath, session_token.get());
  if (!request)
    co_return fail(request.error());
  request->body = std::make_shared<const std::string>("{}");
  auto reply = co_await send(client, std::move(*request));
  if (!reply)
    co_return fail(reply.error());
  if (reply->status() != 200)
    co_return CredentialResult(std::unexpect,
                               co_await read_reply(std::move(*reply), AccountOperation::CredentialRequest));
  auto body = co_await read_json_reply(*reply);
  if (!body)
    co_return fail(body.error());
  std::optional<std::string_view> expected;
  if (expected_username)
    expected = *expected_username;
  auto credential = decode_credential(body->expose(), client.gateway_origin(), expected);
  body->clear();
  if (!credential)
    co_return fail(credential.error());
  co_return std::move(*credential);
}

Task<CredentialResult> renew_credential(AccountClient client, SharedSecret session_token,
                                        std::optional<std::string> expected_username) {
  co_return co_await fetch_desktop_credential(std::move(client), std::move(session_token),
                                              std::move(expected_username));
}

Task<CredentialResult> fetch_credential(AccountClient client, SharedSecret session_token,
                                        std::optional<std::string> expected_username,
                                        std::chrono::milliseconds retry_delay) {
  auto first = co_await fetch_desktop_credential(client, session_token, expected_username);
  // Only a plain "try again" is asked once more; a wait the service named goes back to the caller.
  if (first || first.error().error_index != kTryAgain)
    co_return first;
  co_await runtime::sleep(retry_delay);
  co_return co_await fetch_desktop_credential(std::move(client), std::move(session_token),
                                              std::move(expected_username));
}

}  // namespace account

}  // namespace lyceo_gateway
