#include "gateway/account_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "account_service_process.hpp"
#include "fixtures/net/scripted_server.hpp"
#include "fixtures/net/test_ca.hpp"
#include "net/development_hosts.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using lyceo_gateway::is_https_origin;
using lyceo_gateway::account::AccountClient;
using lyceo_gateway::account::AccountFailure;
using lyceo_gateway::account::AccountOperation;
using lyceo_gateway::account::error_body_code;
using lyceo_gateway::account::error_index;
using lyceo_gateway::account::parse_retry_after;
using lyceo_gateway::account::TransportSettings;
using runtime::Task;
using test_net::Reply;
using test_net::ScriptedServer;
using enum AccountOperation;

net::Url url(std::string_view text) {
  return net::Url::parse(text).value();
}

const net::Url kAccount = url("https://account.test");
const net::Url kGateway = url("https://gateway.test");

// --- Origins ----------------------------------------------------------------------------------------

TEST(AccountOrigins, OnlyPlainHttpsDomainOriginsBuildAClient) {
  struct Case {
    const char* origin;
    bool accepted;
  };
  const Case cases[] = {
      {"https://account.test", true},       {"https://account.test:8443", true},
      {"https://account.test/", true},      {"HTTPS://Account.TEST", true},
      {"https://account.test/api", false},  {"http://account.test", false},
      {"https://user@account.test", false}, {"https://user:pw@account.test", false},
      {"https://account.test/?q=1", false}, {"https://account.test?", false},
      {"https://account.test/#top", false}, {"https://127.0.0.1", false},
      {"https://127.1:8443", false},        {"https://[::1]", false},
      {"file:///account", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto parsed = url(c.origin);
    EXPECT_EQ(is_https_origin(parsed), c.accepted);
    auto as_account = AccountClient::create(parsed, kGateway);
    auto as_gateway = AccountClient::create(kAccount, parsed);
    EXPECT_EQ(as_account.has_value(), c.accepted);
    EXPECT_EQ(as_gateway.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(as_account.error(), 41);
      EXPECT_EQ(as_gateway.error(), 41);
    }
  }
  // A User-Agent that could not go into a header cannot build the client either.
  EXPECT_EQ(AccountClient::create(kAccount, kGateway, "agent\r\nX: 1").error(), 41);
}

// --- The error mapping ----------------------------------------------------------------------------

TEST(AccountErrorIndex, FirstMatchingRowDecides) {
  struct Case {
    AccountOperation operation;
    std::uint16_t status;
    std::optional<std::string_view> code;
    std::optional<std::uint64_t> retry_after;
    AccountFailure expected;
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      // 400: the exchange takes every 400; a password change has its own codes.
      {OAuthExchange, 400, "EMAIL_CODE_INVALID", none, {20, 0}},
      {OAuthExchange, 400, none, none, {20, 0}},
      {ChangePassword, 400, "INVALID_PASSWORD", none, {14, 0}},
      {ChangePassword, 400, "PASSWORD_TOO_SHORT", none, {15, 0}},
      {ChangePassword, 400, "PASSWORD_TOO_LONG", none, {15, 0}},
      {ChangePassword, 400, "CREDENTIAL_ACCOUNT_NOT_FOUND", none, {16, 0}},
      {SignUp, 400, "PASSWORD_TOO_SHORT", none, {0, 0}},
      {SignUp, 400, "EMAIL_CODE_INVALID", none, {24, 0}},
      {ChangePassword, 400, "EMAIL_CODE_INVALID", none, {24, 0}},
      {SignUp, 400, "email_code_invalid", none, {0, 0}},  // codes compare case and all
      {Terms, 400, none, none, {0, 0}},
      // 401
      {UsernameSignIn, 401, none, none, {1, 0}},
      {CredentialRequest, 401, "BANNED_USER", none, {13, 0}},
      {SignOut, 401, none, none, {13, 0}},
      // 403
      {CredentialRequest, 403, "BANNED_USER", none, {4, 0}},
      {Invites, 403, "PENDING_REVIEW", none, {5, 0}},
      {SignUp, 403, "NOT_ALLOWED", none, {6, 0}},
      {OAuthExchange, 403, "NOT_AUTHORISED", none, {17, 0}},
      {SignUp, 403, "INVITE_INVALID", none, {21, 0}},
      {SignUp, 403, "INVITE_REQUIRED", none, {22, 0}},
      {CredentialRequest, 403, "TOS_REQUIRED", none, {39, 0}},
      {CredentialRequest, 403, "SOMETHING", none, {6, 0}},
      {CredentialRequest, 403, none, none, {6, 0}},
      {UsernameSignIn, 403, "SOMETHING", none, {12, 0}},
      {Terms, 403, none, none, {12, 0}},
      // 409
      {CredentialRequest, 409, "RETRY", none, {8, 0}},
      {CredentialRequest, 409, "NO_MODELS", none, {7, 0}},
      {SignUp, 409, "USERNAME_TAKEN", none, {23, 0}},
      {SetPassword, 409, "HAS_PASSWORD", none, {40, 0}},
      {CredentialRequest, 409, none, none, {12, 0}},
      {CredentialRequest, 409, "retry", none, {12, 0}},
      // 422
      {RequestAccess, 422, "ANYTHING", none, {0, 0}},
      // 429: sign-up's own codes, then the attempt-limited operations, then the waits.
      {SignUp, 429, "SIGNUP_FULL", none, {27, 0}},
      {SignUp, 429, "SIGNUP_CLOSED", none, {26, 0}},
      {EmailCode, 429, "SIGNUP_FULL", none, {2, 0}},
      {SignUp, 429, "TOO_SOON", 5, {2, 0}},
      {ChangePassword, 429, none, none, {2, 0}},
      {EmailCode, 429, "TOO_SOON", none, {2, 0}},
      {CredentialRequest, 429, "TOO_SOON", 120, {9, 60}},
      {CredentialRequest, 429, "TOO_SOON", 60, {9, 60}},
      {CredentialRequest, 429, "TOO_SOON", 0, {9, 1}},
      {CredentialRequest, 429, "TOO_SOON", 5, {9, 5}},
      {UsernameSignIn, 429, "TOO_SOON", none, {9, 30}},
      {UsernameSignIn, 429, "TOO_MANY_ATTEMPTS", 5, {2, 0}},
      {UsernameSignIn, 429, "OTHER", 5, {3, 0}},
      {CredentialRequest, 429, none, none, {3, 0}},
      // 5xx
      {CredentialRequest, 500, "REVOCATION_PENDING", none, {10, 0}},
      {CredentialRequest, 502, none, none, {10, 0}},
      {CredentialRequest, 503, "REVOCATION_PENDING", none, {8, 0}},
      {EmailCode, 503, "EMAIL_UNAVAILABLE", none, {25, 0}},
      {CredentialRequest, 503, none, none, {10, 0}},
      {CredentialRequest, 504, none, none, {12, 0}},
      {CredentialRequest, 501, none, none, {12, 0}},
      // Everything else, success-like statuses included.
      {CredentialRequest, 100, none, none, {12, 0}},
      {CredentialRequest, 204, none, none, {12, 0}},
      {SignOut, 302, none, none, {12, 0}},
      {CredentialRequest, 404, "RETRY", none, {12, 0}},
      {CredentialRequest, 402, none, none, {12, 0}},
      {CredentialRequest, 430, "TOO_SOON", 5, {12, 0}},
      {CredentialRequest, 0, none, none, {12, 0}},
      {CredentialRequest, 65535, none, none, {12, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "operation " << static_cast<int>(c.operation) << " status "
                                      << c.status << " code " << c.code.value_or("(none)"));
    EXPECT_EQ(error_index(c.operation, c.status, c.code, c.retry_after), c.expected);
  }
}

TEST(AccountErrorIndex, RetryAfterTakesOnlyWholeSeconds) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {"120", 120},
      {"0", 0},
      {"+5", 5},
      {" \t 7 \t", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"++5", std::nullopt},
      {"5s", std::nullopt},
      {"1 2", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"5\x01", std::nullopt},
      {"5\x7f", std::nullopt},
      {"\xc2\xa0"
       "5",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value), c.seconds);
  }
}

TEST(AccountErrorIndex, ErrorBodyYieldsACodeOnlyInItsTwoForms) {
  std::string deep;
  for (int i = 0; i < 300; ++i)
    deep += "[";
  for (int i = 0; i < 300; ++i)
    deep += "]";
  struct Case {
    std::string body;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {R"({"code":"RETRY"})", "RETRY"},
      {R"({"code":"RETRY","x":{"code":"NO","y":[1,{"z":null}]}})", "RETRY"},
      {R"({"other":1,"code":"TOO_SOON"})", "TOO_SOON"},
      {" \r\n\t{\"code\" : \"RETRY\"} \n", "RETRY"},
      {R"({"code":"R\u0045TRY"})", "RETRY"},
      {R"({"code":""})", ""},
      {R"(["RETRY"])", "RETRY"},
      {R"({"deep":)" + deep + R"(,"code":"RETRY"})", "RETRY"},
      // Bodies of any other shape carry no code, and nothing fails because of them.
      {R"({"code":"RETRY"}x)", std::nullopt},
      {R"({"code":null})", std::nullopt},
      {R"({"code":5})", std::nullopt},
      {R"({"code":true})", std::nullopt},
      {R"({"code":{"value":"RETRY"}})", std::nullopt},
      {R"({"code":["RETRY"]})", std::nullopt},
      {R"({"code":"RETRY","code":"RETRY"})", std::nullopt},
      {R"({"x":{"code":"RETRY"}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      {R"([null])", std::nullopt},
      {R"(["RETRY","NO_MODELS"])", std::nullopt},
      {R"([["RETRY"]])", std::nullopt},
      {R"([5])", std::nullopt},
      {R"("RETRY")", std::nullopt},
      {R"({"code":"RETRY",})", std::nullopt},
      {R"({"code":"RETRY")", std::nullopt},
      {"{\"code\":\"\xff\"}", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(error_body_code(c.body), c.code);
  }
}

// --- Request building -----------------------------------------------------------------------------

std::vector<net::Headers::Field> fields(const net::Request& r) {
  return r.headers.fields();
}

TEST(AccountRequests, CarryExactlyTheirHeaders) {
  auto client = AccountClient::create(url("https://account.test:8443/"), kGateway).value();
  const base::Secret token("tok\ten");

  auto post = lyceo_gateway::account::post_json(client, "/api/auth/lyceo/desktop/credential", &token).value();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, "https://account.test:8443/api/auth/lyceo/desktop/credential");
  EXPECT_EQ(fields(post), (std::vector<net::Headers::Field>{
                              {"Content-Type", "application/json"},
                              {"Accept", "application/json"},
                              {"Authorization", "Bearer tok\ten"},
                              {"User-Agent", std::string(lyceo_gateway::account::kUserAgent)}}));
  EXPECT_EQ(post.body, nullptr);

  // Sign-in operations send no Authorization at all; GETs no Content-Type.
  auto sign_in = lyceo_gateway::account::post_json(client, "/api/auth/sign-in/username").value();
  EXPECT_FALSE(sign_in.headers.contains("Authorization"));
  EXPECT_EQ(sign_in.headers.get("Content-Type"), "application/json");
  auto invites = lyceo_gateway::account::get_json(client, "/api/auth/lyceo/desktop/invites", &token).value();
  EXPECT_EQ(invites.method, "GET");
  EXPECT_EQ(fields(invites), (std::vector<net::Headers::Field>{
                                 {"Accept", "application/json"},
                                 {"Authorization", "Bearer tok\ten"},
                                 {"User-Agent", std::string(lyceo_gateway::account::kUserAgent)}}));
  auto providers = lyceo_gateway::account::get_json(client, "/api/auth/lyceo/providers").value();
  EXPECT_FALSE(providers.headers.contains("Authorization"));
  EXPECT_FALSE(providers.headers.contains("Content-Type"));

  EXPECT_EQ(AccountClient::create(kAccount, kGateway, "agent/2").value().user_agent(), "agent/2");
}

TEST(AccountRequests, RefuseTokensWithControlBytesAndPathsOffTheOrigin) {
  auto client = AccountClient::create(kAccount, kGateway).value();
  const std::vector<std::string> bad_tokens = {"a\nb", "a\rb", "a\x7f", "\x01", std::string("tok\0en", 6)};
  for (const auto& bad : bad_tokens) {
    const base::Secret token(bad);
    SCOPED_TRACE(::testing::PrintToString(std::string(token.expose())));
    auto r = lyceo_gateway::account::post_json(client, "/api/auth/sign-out", &token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 41);
  }
  // Non-ASCII bytes are not controls: they go as they are.
  const base::Secret utf8("t\xc3\xa9");
  EXPECT_TRUE(lyceo_gateway::account::post_json(client, "/api/auth/sign-out", &utf8));

  for (const char* path : {"", "api/auth/sign-out", "@evil.test/x", ".evil.test/x"}) {
    SCOPED_TRACE(path);
    auto r = lyceo_gateway::account::post_json(client, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 41);
  }
  // Whatever the path holds stays a path on the account origin.
  EXPECT_EQ(lyceo_gateway::account::post_json(client, "//evil.test/x").value().url,
            "https://account.test//evil.test/x");
  EXPECT_EQ(lyceo_gateway::account::post_json(client, "/a?b#c").value().url,
            "https://account.test/a%3Fb%23c");
  EXPECT_EQ(lyceo_gateway::account::post_json(client, "/a b").value().url, "https://account.test/a%20b");
}

// --- Against a loopback account service -----------------------------------------------------------

constexpr std::string_view kCredential = lyceo_gateway::account::kCredentialPath;

uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class AccountService : public ::testing::Test {
 protected:
  AccountService() : server(server_options(ca)) {}

  static ScriptedServer::Options server_options(const test_net::TestCa& ca) {
    ScriptedServer::Options o;
    o.server.tls = ca.issue({"account.test"});
    o.host = "account.test";
    return o;
  }

  TransportSettings transport(std::optional<uint16_t> port = {}) const {
    return TransportSettings{
        .ca_pem = ca.certificate_pem(),
        .resolve = {test_net::resolve_to_loopback("account.test", port.value_or(server.port()))},
        .connect_timeout = 2s,
        .total_timeout = 5s};
  }

  AccountClient client(std::optional<TransportSettings> t = {}) const {
    auto origin = url("https://account.test:" + std::to_string(server.port()));
    return AccountClient::create(origin, kGateway, std::string(lyceo_gateway::account::kUserAgent),
                                 t ? std::move(t) : transport())
        .value();
  }

  template <class T>
  T run(Task<T> task) {
    auto r = runtime::block_on(rt, std::move(task));
    if (!r)
      throw std::runtime_error("task failed: " + r.error().message);
    return std::move(*r);
  }

  lyceo_gateway::SharedSecret token(std::string_view text = "session-token-1") const {
    return lyceo_gateway::make_shared_secret(base::Secret(text));
  }

  // The failure of one credential request.
  AccountFailure credential_failure(AccountClient c) {
    return credential_failure_with(std::move(c), token());
  }
  AccountFailure credential_failure_with(AccountClient c, lyceo_gateway::SharedSecret t) {
    auto r = run(lyceo_gateway::account::fetch_desktop_credential(std::move(c), std::move(t)));
    EXPECT_FALSE(r.has_value());
    return r ? AccountFailure{255, 0} : r.error();
  }

  // Sends one request to `path` and reads the body as a successful reply would be read.
  std::expected<std::string, std::uint8_t> read_body(std::string_view path, AccountClient c) {
    return run([](AccountClient c, std::string path) -> Task<std::expected<std::string, std::uint8_t>> {
      auto request = lyceo_gateway::account::get_json(c, path).value();
      auto reply = co_await lyceo_gateway::account::send(c, std::move(request));
      if (!reply)
        co_return std::unexpected(reply.error());
      auto body = co_await lyceo_gateway::account::read_json_reply(*reply);
      if (!body)
        co_return std::unexpected(body.error());
      co_return std::string(body->expose());
    }(std::move(c), std::string(path)));
  }

  test_net::TestCa ca;
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
  ScriptedServer server;
};

TEST_F(AccountService, CredentialRequestSendsTheTokenOnlyWhereItBelongs) {
  server.on(std::string(kCredential), Reply{.status = 401, .body = R"({"code":"WHATEVER"})"});
  EXPECT_EQ(credential_failure(client()), (AccountFailure{13, 0}));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, kCredential);
  std::vector<std::string> names;
  for (const auto& [n, v] : reqs[0].headers)
    names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "Accept", "Authorization", "User-Agent",
                                             "Content-Length"}));
  EXPECT_EQ(reqs[0].headers.get("Host"), "account.test:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].headers.get("Authorization"), "Bearer session-token-1");
  EXPECT_EQ(reqs[0].headers.get("User-Agent"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "ZuvuzerAviviDesktop");
  EXPECT_EQ(reqs[0].body, "{}");

  // A tab is no control byte for a header value: that token is sent as it is.
  EXPECT_EQ(credential_failure_with(client(), token("tab\ttoken")), (AccountFailure{13, 0}));
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].headers.get("Authorization"), "Bearer tab\ttoken");

  // A token that cannot form the header sends nothing at all.
  auto r = run(lyceo_gateway::account::fetch_desktop_credential(client(), token("bad\ntoken")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AccountFailure{41, 0}));
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(AccountService, RepliesMapThroughTheTable) {
  struct Case {
    const char* name;
    Reply reply;
    AccountFailure expected;
  };
  const std::vector<Case> cases = {
      {"204 is no success", Reply{.status = 204}, {12, 0}},
      {"302 is handed back, not followed",
       Reply{.status = 302, .headers = {{"Location", "/api/auth/lyceo/desktop/elsewhere"}}},
       {12, 0}},
      {"403 without a body", Reply{.status = 403}, {6, 0}},
      {"403 terms", Reply{.status = 403, .body = R"({"code":"TOS_REQUIRED"})"}, {39, 0}},
      {"403 banned", Reply{.status = 403, .body = R"({"code":"BANNED_USER"})"}, {4, 0}},
      {"409 nested", Reply{.status = 409, .body = R"({"code":"RETRY","x":{"a":{"b":[]}}})"}, {8, 0}},
      {"409 array form", Reply{.status = 409, .body = R"(["RETRY"])"}, {8, 0}},
      {"409 stray letter", Reply{.status = 409, .body = R"({"code":"RETRY"}x)"}, {12, 0}},
      {"409 no models", Reply{.status = 409, .body = R"({"code":"NO_MODELS"})"}, {7, 0}},
      {"429 with seconds",
       Reply{.status = 429, .headers = {{"Retry-After", "5"}}, .body = R"({"code":"TOO_SOON"})"},
       {9, 5}},
      {"429 with a date",
       Reply{.status = 429,
             .headers = {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}},
             .body = R"({"code":"TOO_SOON"})"},
       {9, 30}},
      {"429 first Retry-After counts",
       Reply{.status = 429,
             .headers = {{"Retry-After", "120"}, {"Retry-After", "3"}},
             .body = R"({"code":"TOO_SOON"})"},
       {9, 60}},
      {"503 revocation", Reply{.status = 503, .body = R"({"code":"REVOCATION_PENDING"})"}, {8, 0}},
      {"504", Reply{.status = 504, .body = R"({"code":"REVOCATION_PENDING"})"}, {12, 0}},
      {"an error body over the limit has no code",
       Reply{.status = 503,
             .body = R"({"code":"REVOCATION_PENDING","pad":")" + std::string(70'000, 'x') + "\"}"},
       {10, 0}},
      {"an error body cut short has no code",
       Reply{.status = 409, .body = R"({"code":"RETRY"})", .truncate_body_at = 8},
       {12, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on(std::string(kCredential), c.reply);
    const auto before = server.request_count();
    EXPECT_EQ(credential_failure(client()), c.expected);
    EXPECT_EQ(server.request_count(), before + 1);  // one request each, nothing followed or retried
  }
}

TEST_F(AccountService, ReplyBodiesStopAtTheLimit) {
  server.on("/exact", Reply{.body = std::string(65'536, 'a')});
  server.on("/over", Reply{.body = std::string(65'537, 'a')});
  server.on("/over-chunked", Reply{.chunks = {std::string(40'000, 'a'), std::string(25'537, 'b')}});
  server.on("/exact-chunked", Reply{.chunks = {std::string(40'000, 'a'), std::string(25'536, 'b')}});
  // Announces one byte too many and sends a short body: refused before a byte is read.
  server.on("/announced", Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n{}"});
  server.on("/cut", Reply{.body = std::string(1000, 'a'), .truncate_body_at = 100});

  auto exact = read_body("/exact", client());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 65'536u);
  auto exact_chunked = read_body("/exact-chunked", client());
  ASSERT_TRUE(exact_chunked);
  EXPECT_EQ(exact_chunked->size(), 65'536u);
  EXPECT_EQ(read_body("/over", client()), std::unexpected(std::uint8_t{12}));
  EXPECT_EQ(read_body("/over-chunked", client()), std::unexpected(std::uint8_t{12}));
  EXPECT_EQ(read_body("/announced", client()), std::unexpected(std::uint8_t{12}));
  EXPECT_EQ(read_body("/cut", client()), std::unexpected(std::uint8_t{12}));

  // The announcement alone decides: a reply that announces too much and then sends nothing is refused
  // at once, not timed out (which would be a network failure).
  server.on("/announced-stall", Reply{.body = std::string(65'537, 'a'), .stall_after_head = true});
  auto quick = transport();
  quick.total_timeout = 2s;
  EXPECT_EQ(read_body("/announced-stall", client(quick)), std::unexpected(std::uint8_t{12}));

  // The credential request reads its body the same way.
  server.on(std::string(kCredential), Reply{.body = std::string(70'000, ' ')});
  EXPECT_EQ(credential_failure(client()), (AccountFailure{12, 0}));
}

TEST_F(AccountService, TimeOutsAndFailedConnectionsAreNetworkFailures) {
  auto quick = transport();
  quick.total_timeout = 300ms;

  server.on(std::string(kCredential), Reply{.stall = true});
  EXPECT_EQ(credential_failure(client(quick)), (AccountFailure{11, 0}));

  // The head arrives in time, the body never does: reading it times out.
  server.on(std::string(kCredential), Reply{.body = std::string(500, 'a'), .stall_after_head = true});
  EXPECT_EQ(credential_failure(client(quick)), (AccountFailure{11, 0}));
  server.on("/slow-error",
            Reply{.status = 503, .body = R"({"code":"REVOCATION_PENDING"})", .stall_after_head = true});
  // An error body that never comes has no code.
  EXPECT_EQ(run([](AccountClient c) -> Task<AccountFailure> {
              auto reply = co_await lyceo_gateway::account::send(
                  c, lyceo_gateway::account::get_json(c, "/slow-error").value());
              if (!reply)
                co_return AccountFailure{255, 0};
              co_return co_await lyceo_gateway::account::read_reply(std::move(*reply), CredentialRequest);
            }(client(quick))),
            (AccountFailure{10, 0}));

  // Nobody listening.
  EXPECT_EQ(credential_failure(client(transport(closed_port()))), (AccountFailure{11, 0}));

  // A server whose certificate no trusted authority signed.
  auto untrusted = transport();
  untrusted.ca_pem = test_net::TestCa().certificate_pem();
  EXPECT_EQ(credential_failure(client(untrusted)), (AccountFailure{11, 0}));

  // The connection closes before any reply.
  server.on(std::string(kCredential), Reply{.close_without_reply = true});
  EXPECT_EQ(credential_failure(client()), (AccountFailure{11, 0}));
}

TEST_F(AccountService, SessionTokenComesFromTheFirstUsableHeader) {
  struct Case {
    const char* name;
    net::Headers headers;
    std::optional<std::string> token;
  };
  const std::string longest(4096, 't');
  const std::vector<Case> cases = {
      {"plain", {{"set-auth-token", "abc.DEF-123_~"}}, "abc.DEF-123_~"},
      {"any letter case", {{"Set-Auth-Token", "abc"}}, "abc"},
      {"4096 bytes", {{"set-auth-token", longest}}, longest},
      {"4097 bytes", {{"set-auth-token", longest + "t"}}, std::nullopt},
      {"with a space", {{"set-auth-token", "abc def"}}, std::nullopt},
      {"with a tab", {{"set-auth-token", "abc\tdef"}}, std::nullopt},
      {"not ASCII", {{"set-auth-token", "abc\xc3\xa9"}}, std::nullopt},
      {"empty", {{"set-auth-token", ""}}, std::nullopt},
      {"missing", {{"x-auth-token", "abc"}}, std::nullopt},
      {"twice", {{"set-auth-token", "first"}, {"set-auth-token", "second"}}, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/api/auth/sign-in/username", Reply{.headers = c.headers});
    auto token = run([](AccountClient c) -> Task<std::optional<std::string>> {
      auto request = lyceo_gateway::account::post_json(c, "/api/auth/sign-in/username").value();
      request.body =
          std::make_shared<const std::string>(R"({"username":"alice","password":"pw","rememberMe":true})");
      auto reply = co_await lyceo_gateway::account::send(c, std::move(request));
      if (!reply)
        co_return std::string("(send failed)");
      auto t = lyceo_gateway::account::session_token_from_reply(*reply);
      if (!t)
        co_return std::nullopt;
      co_return std::string(t->expose());
    }(client()));
    EXPECT_EQ(token, c.token);
  }
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_FALSE(reqs[0].headers.contains("Authorization"));
}

// A credential reply for alice_01 on the configured gateway, valid until long after the test.
const std::string kValidCredential =
    R"({"gatewayBaseUrl":"https://gateway.test/v1","key":"gk-alice-0001",)"
    R"("expiresAt":"2099-01-01T00:00:00Z","sessionExpiresAt":"2099-01-02T00:00:00Z",)"
    R"("models":["kelmora/vanto-1.0"],"defaultModel":"kelmora/vanto-1.0","catalog":null,)"
    R"("images":null,"services":{"latex":true,"citation":false},)"
    R"("user":{"id":"u-1","username":"alice_01","hasPassword":true,"inviteCode":null,"invitesLeft":3}})";

TEST_F(AccountService, CredentialReplyIsDecodedForTheExpectedStudent) {
  using lyceo_gateway::account::fetch_desktop_credential;
  using lyceo_gateway::account::renew_credential;
  server.on(std::string(kCredential),
            Reply{.headers = {{"Content-Type", "application/json"}}, .body = kValidCredential});

  auto got = run(fetch_desktop_credential(client(), token(), std::string("alice_01")));
  ASSERT_TRUE(got) << int(got.error().error_index);
  EXPECT_EQ(got->key.expose(), "gk-alice-0001");
  EXPECT_EQ(got->username, "alice_01");
  EXPECT_EQ(got->models, std::vector<std::string>{"kelmora/vanto-1.0"});
  EXPECT_TRUE(got->latex_enabled);

  auto renewed = run(renew_credential(client(), token()));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->user_id, "u-1");

  // A valid credential of somebody else, or for another gateway, is refused.
  auto other = run(fetch_desktop_credential(client(), token(), std::string("bob_02")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), (AccountFailure{12, 0}));
  auto elsewhere = AccountClient::create(url("https://account.test:" + std::to_string(server.port())),
                                         url("https://gateway.other.test"),
                                         std::string(lyceo_gateway::account::kUserAgent), transport())
                       .value();
  EXPECT_EQ(credential_failure(elsewhere), (AccountFailure{12, 0}));
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(AccountService, CredentialIsAskedOnceMoreOnlyAfterAPlainTryAgain) {
  using lyceo_gateway::account::fetch_credential;
  const Reply retry{.status = 409, .body = R"({"code":"RETRY"})"};
  const Reply revocation{.status = 503, .body = R"({"code":"REVOCATION_PENDING"})"};
  const Reply too_soon{.status = 429, .headers = {{"Retry-After", "5"}}, .body = R"({"code":"TOO_SOON"})"};
  const Reply signed_out{.status = 401};
  const Reply banned{.status = 403, .body = R"({"code":"BANNED_USER"})"};
  const Reply valid{.body = kValidCredential};
  constexpr auto kDelay = 120ms;

  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::optional<AccountFailure> expected;  // none: the credential
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"retry, then the credential", {retry, valid}, std::nullopt, 2},
      {"revocation pending, then the credential", {revocation, valid}, std::nullopt, 2},
      {"the credential at once", {valid, retry}, std::nullopt, 1},
      {"retry twice", {retry, retry, retry}, AccountFailure{8, 0}, 2},
      {"revocation, then signed out", {revocation, signed_out}, AccountFailure{13, 0}, 2},
      {"a named wait is the caller's", {too_soon, valid}, AccountFailure{9, 5}, 1},
      {"other failures are final", {banned, valid}, AccountFailure{4, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer fresh(server_options(ca));
    fresh.on(std::string(kCredential), c.replies);
    auto t = transport(fresh.port());
    auto origin = url("https://account.test:" + std::to_string(fresh.port()));
    auto cl =
        AccountClient::create(origin, kGateway, std::string(lyceo_gateway::account::kUserAgent), t).value();
    const auto started = std::chrono::steady_clock::now();
    auto r = run(fetch_credential(cl, token(), std::string("alice_01"), kDelay));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (c.expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.expected);
    } else {
      ASSERT_TRUE(r) << int(r.error().error_index);
      EXPECT_EQ(r->username, "alice_01");
    }
    EXPECT_EQ(fresh.request_count(), c.requests);
    if (c.requests == 2) {
      EXPECT_GE(elapsed, kDelay);
    }
  }

  // The plain request never retries.
  server.on(std::string(kCredential), std::vector<Reply>{retry, signed_out});
  EXPECT_EQ(credential_failure(client()), (AccountFailure{8, 0}));
  EXPECT_EQ(server.request_count(), 1u);
}

// --- Against the stand-in account service ---------------------------------------------------------

namespace standin {

using test_account::AccountService;
namespace account = lyceo_gateway::account;

class StandinAccount : public ::testing::Test {
 protected:
  // The client as the session builds it, on the fixed origin (port 443) that the stand-in answers
  // through a connection override.
  AccountClient client(std::optional<std::chrono::milliseconds> total = {}) const {
    TransportSettings t{.ca_file = service.ca_file().string(), .connect_to = {service.connect_to_entry()}};
    t.total_timeout = total;
    return AccountClient::create(kAccount, kGateway, std::string(account::kUserAgent), std::move(t)).value();
  }

  template <class T>
  T run(Task<T> task) {
    auto r = runtime::block_on(rt, std::move(task));
    if (!r)
      throw std::runtime_error("task failed: " + r.error().message);
    return std::move(*r);
  }

  // A user-name sign-in: the session token, or the failure of the reply.
  std::expected<lyceo_gateway::SharedSecret, AccountFailure> sign_in(AccountClient c, std::string username,
                                                                     std::string password) {
    return run([](AccountClient c,
                  std::string body) -> Task<std::expected<lyceo_gateway::SharedSecret, AccountFailure>> {
      auto request = account::post_json(c, account::kUsernameSignInPath).value();
      request.body = std::make_shared<const std::string>(std::move(body));
      auto reply = co_await account::send(c, std::move(request));
      if (!reply)
        co_return std::unexpected(AccountFailure{reply.error(), 0});
      if (reply->status() != 200)
        co_return std::unexpected(co_await account::read_reply(std::move(*reply), UsernameSignIn));
      auto token = account::session_token_from_reply(*reply);
      if (!token)
        co_return std::unexpected(AccountFailure{account::kInvalidResponse, 0});
      co_return lyceo_gateway::make_shared_secret(std::move(*token));
    }(std::move(c), R"({"username":")" + username + R"(","password":")" + password +
                                        R"(","rememberMe":true})"));
  }

  account::CredentialResult credential(AccountClient c, lyceo_gateway::SharedSecret token,
                                       std::optional<std::string> expected = {}) {
    return run(account::fetch_credential(std::move(c), std::move(token), std::move(expected), 50ms));
  }

  AccountService service;
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
};

TEST_F(StandinAccount, SignInByUserNameEndsInTheCredential) {
  auto token = sign_in(client(), "alice_01", "correct horse");
  ASSERT_TRUE(token) << int(token.error().error_index);
  auto got = credential(client(), *token, std::string("alice_01"));
  ASSERT_TRUE(got) << int(got.error().error_index);
  EXPECT_EQ(got->username, "alice_01");
  EXPECT_FALSE(got->key.empty());
  EXPECT_FALSE(got->models.empty());
  EXPECT_GE(got->session_expires_at, got->expires_at);

  const auto signed_in = service.requests(account::kUsernameSignInPath);
  ASSERT_EQ(signed_in.size(), 1u);
  EXPECT_EQ(signed_in[0].header_count("Authorization"), 0u);
  EXPECT_EQ(signed_in[0].header("User-Agent"), std::string(account::kUserAgent));
  const auto asked = service.requests(kCredential);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + std::string((*token)->expose()));
  EXPECT_EQ(asked[0].header("Content-Type"), "application/json");
  EXPECT_EQ(asked[0].header("Accept"), "application/json");
  EXPECT_EQ(asked[0].body, "{}");
}

TEST_F(StandinAccount, RefusalsOfTheServiceBecomeTheirIndexes) {
  EXPECT_EQ(sign_in(client(), "alice_01", "wrong horse").error(), (AccountFailure{1, 0}));
  EXPECT_EQ(sign_in(client(), "bob_02", "correct horse").error(), (AccountFailure{4, 0}));
  EXPECT_EQ(sign_in(client(), "dave_04", "correct horse").error(), (AccountFailure{5, 0}));

  // Terms not yet accepted: the sign-in works, the credential asks for the terms.
  auto carol = sign_in(client(), "carol_03", "correct horse");
  ASSERT_TRUE(carol);
  EXPECT_EQ(credential(client(), *carol).error(), (AccountFailure{39, 0}));
  // Somebody else's credential, and a token the service does not know.
  auto alice = sign_in(client(), "alice_01", "correct horse");
  ASSERT_TRUE(alice);
  EXPECT_EQ(credential(client(), *alice, std::string("erin_05")).error(), (AccountFailure{12, 0}));
  EXPECT_EQ(credential(client(), lyceo_gateway::make_shared_secret(base::Secret("no-such-session"))).error(),
            (AccountFailure{13, 0}));
}

TEST_F(StandinAccount, BrokenRepliesAndTheRetry) {
  auto token = sign_in(client(), "alice_01", "correct horse");
  ASSERT_TRUE(token);
  struct Case {
    const char* name;
    const char* scenario;
    std::optional<AccountFailure> expected;  // none: the credential
    std::size_t requests;
    const char* key_method = "";
    // Only a reply that stalls waits for the exchange's time-out; the others are answered at
    // once and keep the production one, however slowly a busy machine runs them.
    bool stalls = false;
  };
  const Case cases[] = {
      {"retry, then the credential", R"([{"status":409,"code":"RETRY"},null])", std::nullopt, 2},
      // Through the other key form: the stand-in counts a sequence's steps per key.
      {"a wait is not retried", R"([{"status":429,"code":"TOO_SOON","retryAfter":"7"},null])",
       AccountFailure{9, 7}, 1, "POST "},
      {"a 302 is not followed", R"({"status":302,"headers":{"Location":"https://elsewhere.test/"}})",
       AccountFailure{12, 0}, 1},
      {"one byte over the limit", R"({"status":200,"oversize":65537})", AccountFailure{12, 0}, 1},
      {"an announced length over the limit", R"({"declaredLength":65537})", AccountFailure{12, 0}, 1},
      {"a reset in the body", R"({"reset":"body"})", AccountFailure{12, 0}, 1},
      {"a reset before the reply", R"({"reset":true})", AccountFailure{11, 0}, 1},
      {"a stalled body", R"({"stall":"body"})", AccountFailure{11, 0}, 1, "", true},
      {"a stalled reply", R"({"stall":"head"})", AccountFailure{11, 0}, 1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.set_scenario("{\"" + std::string(c.key_method) + std::string(kCredential) + "\":" + c.scenario +
                         "}");
    const auto before = service.requests(kCredential).size();
    auto got = credential(c.stalls ? client(400ms) : client(), *token, std::string("alice_01"));
    if (c.expected) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.expected);
    } else {
      EXPECT_TRUE(got) << int(got.error().error_index);
    }
    EXPECT_EQ(service.requests(kCredential).size(), before + c.requests);
  }
  // Nothing went anywhere but the credential path.
  EXPECT_EQ(service.requests().size(), service.requests(kCredential).size() + 1);
}

// The production form: no transport settings, only what the development host mappings say.
TEST_F(StandinAccount, ProductionClientTrustsTheStandinOnlyWhenTheDevelopmentSettingsSaySo) {
  if (!net::development_hosts_enabled())
    GTEST_SKIP() << "this build ignores the development host mappings";
  struct Environment {
    explicit Environment(const std::string& hosts, const std::optional<std::string>& ca) {
      for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        unsetenv(name);
      setenv(net::kDevHostsVariable, hosts.c_str(), 1);
      if (ca)
        setenv(net::kDevExtraCaVariable, ca->c_str(), 1);
      else
        unsetenv(net::kDevExtraCaVariable);
    }
    ~Environment() {
      unsetenv(net::kDevHostsVariable);
      unsetenv(net::kDevExtraCaVariable);
    }
  };
  auto production = [] { return AccountClient::create(kAccount, kGateway).value(); };
  {
    Environment env(service.host_mapping(), service.ca_file().string());
    auto token = sign_in(production(), "alice_01", "correct horse");
    ASSERT_TRUE(token) << int(token.error().error_index);
    EXPECT_TRUE(credential(production(), *token, std::string("alice_01")));
  }
  {
    // Mapped to the stand-in but without its CA: the certificate is not trusted.
    Environment env(service.host_mapping(), std::nullopt);
    EXPECT_EQ(sign_in(production(), "alice_01", "correct horse").error(), (AccountFailure{11, 0}));
  }
}

}  // namespace standin

}  // namespace
