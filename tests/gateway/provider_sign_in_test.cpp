#include "gateway/provider_sign_in.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/net/scripted_server.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using lyceo_gateway::provider_sign_in::classify_engine_error;
using lyceo_gateway::provider_sign_in::kReplyBodyLimit;
using runtime::Task;
using test_net::Reply;
using test_net::ScriptedServer;

constexpr std::uint8_t kNetwork = 11;
constexpr std::uint8_t kOAuthTimeout = 19;
constexpr std::uint8_t kOAuthFailed = 20;
constexpr std::uint8_t kForbidden = 37;
constexpr std::uint8_t kProxyUnavailable = 38;

// The local service's error body for `message`, as JSON text.
std::string error_body(std::string_view message) {
  std::string escaped;
  for (char c : message) {
    if (c == '\n')
      escaped += "\\n";
    else if (c == '\r')
      escaped += "\\r";
    else if (c == '"' || c == '\\')
      escaped += std::string("\\") + c;
    else
      escaped += c;
  }
  return R"({"name":"UnknownError","data":{"message":")" + escaped + R"("}})";
}

// The same body padded with trailing white space to `size` bytes.
std::string padded(std::string body, std::size_t size) {
  body.resize(size, ' ');
  return body;
}

TEST(EngineErrorMessages, TheFirstLineAfterOnePrefixPicksTheKind) {
  struct Case {
    std::string_view message;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {"Token exchange failed: 403", kForbidden},
      {"Error: Token exchange failed: 403", kForbidden},
      {"TypeError: Token exchange failed: 403", kForbidden},
      {"System proxy resolution failed", kProxyUnavailable},
      {"Error: System proxy resolution failed", kProxyUnavailable},
      {"Token exchange failed: 403 (invalid_request)", kForbidden},
      {"Token exchange failed: 403 (invalid_client)", kForbidden},
      {"Error: Token exchange failed: 403 (invalid_grant)", kForbidden},
      {"Token exchange failed: 403 (unauthorized_client)", kForbidden},
      {"Token exchange failed: 403 (unsupported_grant_type)", kForbidden},
      {"Token exchange failed: 403 (invalid_scope)", kForbidden},
      {"Token exchange failed: 403 (access_denied)", kForbidden},
      {"Token exchange failed: 403 (unsupported_country_region_territory)", kForbidden},
      {"fetch failed", kNetwork},
      {"TypeError: fetch failed", kNetwork},
      {"TimeoutError: The operation was aborted due to timeout", kOAuthTimeout},
      {"OAuth callback timeout - authorization took too long", kOAuthTimeout},
      {"Error: OAuth callback timeout - authorization took too long", kOAuthTimeout},
      {"Unable to connect. Is the computer able to access the url?", kNetwork},
      // Only the first line counts; a carriage return before its line feed is no part of it.
      {"fetch failed\nat node:internal/deps/undici\nat process", kNetwork},
      {"TypeError: fetch failed\r\nmore", kNetwork},
      {"\nfetch failed", kOAuthFailed},
      // Exact comparison: no trimming, no case folding, no partial codes.
      {"fetch failed ", kOAuthFailed},
      {"fetch failed\r", kOAuthFailed},
      {" fetch failed", kOAuthFailed},
      {"Fetch failed", kOAuthFailed},
      {"Token exchange failed: 403 (invalid_token)", kOAuthFailed},
      {"Token exchange failed: 403 (INVALID_GRANT)", kOAuthFailed},
      {"Token exchange failed: 403 ()", kOAuthFailed},
      {"Token exchange failed: 403 (invalid_grant) ", kOAuthFailed},
      {"Token exchange failed: 403 invalid_grant", kOAuthFailed},
      {"Token exchange failed: 401", kOAuthFailed},
      {"Token exchange failed: 400 (invalid_grant)", kOAuthFailed},
      // One prefix at most, and only at the start.
      {"Error: TypeError: fetch failed", kOAuthFailed},
      {"Error: Error: fetch failed", kOAuthFailed},
      {"RangeError: fetch failed", kOAuthFailed},
      {"error: fetch failed", kOAuthFailed},
      {"", kOAuthFailed},
      {"Something else went wrong", kOAuthFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    EXPECT_EQ(classify_engine_error(error_body(c.message)), c.expected);
  }
}

TEST(EngineErrorMessages, OnlyTheServiceErrorFormIsRead) {
  struct Case {
    const char* name;
    std::string body;
    std::uint8_t expected;
  };
  const std::vector<Case> cases = {
      {"members in any order, others ignored",
       R"({"data":{"x":1,"message":"fetch failed"},"extra":[1,{}],"name":"UnknownError"})", kNetwork},
      {"another name", R"({"name":"ProviderAuthError","data":{"message":"fetch failed"}})", kOAuthFailed},
      {"name in another case", R"({"name":"unknownerror","data":{"message":"fetch failed"}})", kOAuthFailed},
      {"name missing", R"({"data":{"message":"fetch failed"}})", kOAuthFailed},
      {"name null", R"({"name":null,"data":{"message":"fetch failed"}})", kOAuthFailed},
      {"name not a text", R"({"name":["UnknownError"],"data":{"message":"fetch failed"}})", kOAuthFailed},
      {"data missing", R"({"name":"UnknownError"})", kOAuthFailed},
      {"data not an object", R"({"name":"UnknownError","data":"fetch failed"})", kOAuthFailed},
      {"message missing", R"({"name":"UnknownError","data":{}})", kOAuthFailed},
      {"message null", R"({"name":"UnknownError","data":{"message":null}})", kOAuthFailed},
      {"message a number", R"({"name":"UnknownError","data":{"message":403}})", kOAuthFailed},
      {"message at the top", R"({"name":"UnknownError","message":"fetch failed"})", kOAuthFailed},
      {"an array", R"(["UnknownError",{"message":"fetch failed"}])", kOAuthFailed},
      {"not JSON", "fetch failed", kOAuthFailed},
      {"trailing bytes", error_body("fetch failed") + "x", kOAuthFailed},
      {"cut short", error_body("fetch failed").substr(0, 30), kOAuthFailed},
      {"empty", "", kOAuthFailed},
      {"escaped message", R"({"name":"UnknownError","data":{"message":"fetch\u0020failed"}})", kNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_engine_error(c.body), c.expected);
  }
}

TEST(EngineErrorMessages, BodiesAboveTheLimitAreNotParsed) {
  const std::string body = error_body("fetch failed");
  EXPECT_EQ(classify_engine_error(padded(body, kReplyBodyLimit)), kNetwork);
  EXPECT_EQ(classify_engine_error(padded(body, kReplyBodyLimit + 1)), kOAuthFailed);
}

TEST(EngineTransportFailures, ATimeOutAnywhereInTheChainIsATimeOut) {
  using lyceo_gateway::provider_sign_in::error_index;
  using net::Error;
  using net::ErrorCause;
  using net::ErrorKind;

  ErrorCause io_timeout_without_flag{.message = "Connection timed out (os error 110)",
                                     .io_kind = net::IoKind::TimedOut,
                                     .os_code = ETIMEDOUT};
  ErrorCause connect_timeout{.message = "connect timed out", .timeout = true, .connect = true};
  struct Case {
    const char* name;
    Error error;
    std::uint8_t expected;
  };
  const std::vector<Case> cases = {
      {"the client's own limit", Error(ErrorKind::timeout, "operation timed out"), kOAuthTimeout},
      {"a connection-layer time-out deep in the chain",
       Error(ErrorKind::request, "error sending request",
             {ErrorCause::text("client error"), ErrorCause::text("connection error"), connect_timeout}),
       kOAuthTimeout},
      {"an I/O time-out of the system",
       Error(ErrorKind::request, "error sending request", {ErrorCause::text("x"), ErrorCause::io(ETIMEDOUT)}),
       kOAuthTimeout},
      {"an I/O time-out known only by its kind",
       Error(ErrorKind::body, "error reading a body", {io_timeout_without_flag}), kOAuthTimeout},
      {"a refused connection",
       Error(ErrorKind::connect, "error sending request",
             {ErrorCause::text("tcp connect error"), ErrorCause::io(ECONNREFUSED)}),
       kNetwork},
      {"a reset", Error(ErrorKind::request, "error sending request", {ErrorCause::io(ECONNRESET)}), kNetwork},
      {"a message that merely mentions time", Error(ErrorKind::request, "timed out? no", {}), kNetwork},
      {"no causes at all", Error(ErrorKind::request, "error sending request"), kNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_index(c.error), c.expected);
  }
}

// The local service on loopback, answering the sign-in requests as scripted.
class EngineReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = net::Client::build(
        {.connect_timeout = 2s, .timeout = 30s, .proxy = net::ProxySetting::none(), .max_redirects = 0});
    ASSERT_TRUE(built);
    client = std::move(*built);
  }

  std::string url(std::string_view path = "/provider/kimi-code/oauth/authorize") const {
    return server.url(std::string(path));
  }

  template <class T>
  T run(Task<T> task) {
    auto r = runtime::block_on(rt, std::move(task));
    if (!r)
      throw std::runtime_error("task failed: " + r.error().message);
    return std::move(*r);
  }

  // Sends one request as the sign-in command would and hands a failure reply over: the kind, or none
  // when the reply was a success.
  std::optional<std::uint8_t> outcome(lyceo_gateway::provider_sign_in::ReplySettings settings = {},
                                      std::optional<std::chrono::milliseconds> request_timeout = {}) {
    return run(
        [](net::Client client, std::string url, lyceo_gateway::provider_sign_in::ReplySettings settings,
           std::optional<std::chrono::milliseconds> request_timeout) -> Task<std::optional<std::uint8_t>> {
          net::Request request{.method = "POST", .url = std::move(url), .timeout = request_timeout};
          auto reply = co_await client.send(std::move(request));
          if (!reply)
            co_return lyceo_gateway::provider_sign_in::error_index(reply.error());
          if (reply->status() >= 200 && reply->status() <= 299)
            co_return std::nullopt;
          auto reading = lyceo_gateway::provider_sign_in::read_engine_reply(std::move(*reply), settings);
          co_return co_await std::move(reading);
        }(client, url(), settings, request_timeout));
  }

  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
  ScriptedServer server;
  net::Client client;
};

TEST_F(EngineReplies, ErrorRepliesAreClassifiedByTheirBody) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::uint8_t> expected;
  };
  const std::string exact = padded(error_body("Error: Token exchange failed: 403"), kReplyBodyLimit);
  const std::string over = padded(error_body("Error: Token exchange failed: 403"), kReplyBodyLimit + 1);
  const std::vector<Case> cases = {
      {"forbidden", Reply{.status = 500, .body = error_body("Error: Token exchange failed: 403")},
       kForbidden},
      {"proxy", Reply{.status = 502, .body = error_body("System proxy resolution failed")},
       kProxyUnavailable},
      {"timeout",
       Reply{.status = 500, .body = error_body("TimeoutError: The operation was aborted due to timeout")},
       kOAuthTimeout},
      {"chunked",
       Reply{.status = 400,
             .chunks = {R"({"name":"Unknown)", R"(Error","data":{"message":"fetch)", R"( failed"}})"}},
       kNetwork},
      {"no body", Reply{.status = 404}, kOAuthFailed},
      {"exactly the limit", Reply{.status = 500, .body = exact}, kForbidden},
      {"one byte over, announced", Reply{.status = 500, .body = over}, kOAuthFailed},
      {"one byte over, chunked", Reply{.status = 500, .chunks = {exact, " "}}, kOAuthFailed},
      {"cut short", Reply{.status = 500, .body = error_body("fetch failed"), .truncate_body_at = 20},
       kOAuthFailed},
      {"a success never comes here", Reply{.status = 200, .body = error_body("fetch failed")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/provider/kimi-code/oauth/authorize", c.reply);
    EXPECT_EQ(outcome(), c.expected);
  }
}

TEST_F(EngineReplies, ABodyThatDoesNotEndInTimeFails) {
  const lyceo_gateway::provider_sign_in::ReplySettings quick{.read_time = 300ms};
  // The head with the body's length, then silence; and a stream that never finishes.
  server.on("/provider/kimi-code/oauth/authorize",
            Reply{.status = 500, .body = error_body("fetch failed"), .stall_after_head = true});
  EXPECT_EQ(outcome(quick), kOAuthFailed);
  server.on("/provider/kimi-code/oauth/authorize",
            Reply{.status = 500, .endless = true, .stream_chunk = " "});
  EXPECT_EQ(outcome(quick), kOAuthFailed);
  // A slow body that still ends within the limit counts.
  server.on("/provider/kimi-code/oauth/authorize",
            Reply{.status = 500,
                  .chunks = {R"({"name":"UnknownError",)", R"("data":{"message":"fetch failed"}})"},
                  .chunk_interval = 50ms});
  EXPECT_EQ(outcome(quick), kNetwork);
}

TEST_F(EngineReplies, RequestsWithoutAReplyAreTimeOutsOrNetworkFailures) {
  server.on("/provider/kimi-code/oauth/authorize", Reply{.stall = true});
  EXPECT_EQ(outcome({}, 300ms), kOAuthTimeout);

  std::string closed;
  {
    ScriptedServer gone;
    closed = gone.url("/provider/kimi-code/oauth/authorize");
    gone.stop();
  }
  auto refused = run([](net::Client client, std::string url) -> Task<std::optional<net::Error>> {
    net::Request request{.method = "POST", .url = std::move(url)};
    auto reply = co_await client.send(std::move(request));
    if (reply)
      co_return std::nullopt;
    co_return reply.error();
  }(client, closed));
  ASSERT_TRUE(refused);
  EXPECT_EQ(lyceo_gateway::provider_sign_in::error_index(*refused), kNetwork);
}

}  // namespace
