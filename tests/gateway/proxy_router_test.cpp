// Admission, the route table and the checks the routes share, on requests built in the test: who may
// use the proxy, which row a path and method reach, the local credential compared as raw bytes, and
// the bounded body read with its three failures.

#include <gtest/gtest.h>

#include "gateway/proxy_router.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace proxy = lyceo_gateway::proxy;
using namespace std::chrono_literals;
using Fields = std::vector<net::Headers::Field>;

constexpr std::string_view kHost = "127.0.0.1:4100";
constexpr std::string_view kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy::ProxyConfig config;
    config.gateway_url = "https://gateway.test";
    config.body_memory_budget = 1000;
    lyceo_gateway::DesktopCredential first;
    first.key = base::Secret("key");
    first.session_expires_at = std::chrono::system_clock::now() + 1h;
    auto st = proxy::ProxyState::create(std::move(config), std::move(first), std::string(kHost),
                                        base::Secret(kToken));
    ASSERT_TRUE(st);
    state = *st;
  }
  proxy::RouteOutcome route(proxy::Request request) {
    auto r = runtime::block_on(rt, [this, &request]() -> runtime::Task<proxy::RouteOutcome> {
      co_return co_await proxy::route_request(state, std::move(request));
    });
    return std::move(*r);
  }
  std::expected<proxy::BodyBytes, proxy::RouteOutcome> read(proxy::Request& request, std::uint64_t limit,
                                                            std::chrono::milliseconds deadline = 1s) {
    auto r =
        runtime::block_on(rt, [&]() -> runtime::Task<std::expected<proxy::BodyBytes, proxy::RouteOutcome>> {
          co_return co_await proxy::read_body(*state, request, proxy::labels::kChat, limit, deadline);
        });
    return std::move(*r);
  }

  runtime::Runtime rt;
  std::shared_ptr<proxy::ProxyState> state;
};

TEST_F(RouterTest, AdmissionRefusesOtherAddressesAndBrowsersBeforeRouting) {
  const std::string host(kHost);
  const struct {
    std::string target;
    Fields fields;
    std::uint16_t status;
    std::string_view message;
  } cases[] = {
      {"/v1/models", {{"Host", host}}, 401, "Invalid local credentials"},  // admitted; no local token
      {"/v1/models", {}, 403, "This address is not served here"},
      {"/v1/models", {{"Host", "localhost:4100"}}, 403, "This address is not served here"},
      {"/v1/models", {{"Host", "127.0.0.1:4101"}}, 403, "This address is not served here"},
      {"/v1/models", {{"Host", "127.0.0.1"}}, 403, "This address is not served here"},
      {"/v1/models", {{"Host", host + " "}}, 403, "This address is not served here"},
      {"/v1/models", {{"Host", host}, {"Host", host}}, 403, "This address is not served here"},
      {"http://" + host + "/v1/models", {{"Host", host}}, 403, "This address is not served here"},
      {"//" + host + "/v1/models", {{"Host", host}}, 403, "This address is not served here"},
      {"*", {{"Host", host}}, 403, "This address is not served here"},
      {"/v1/models",
       {{"Host", host}, {"Origin", "https://evil.test"}},
       403,
       "Browser requests are not served here"},
      {"/nowhere", {{"Host", host}, {"Sec-Fetch-Site", ""}}, 403, "Browser requests are not served here"},
      {"/nowhere",
       {{"Host", host}, {"sec-fetch-site", "same-origin"}},
       403,
       "Browser requests are not served here"},
  };
  for (const auto& c : cases) {
    auto out = route(proxy::Request::from_parts("GET", c.target, c.fields));
    EXPECT_EQ(out.response.status, c.status) << c.target;
    EXPECT_NE(out.response.text().find(c.message), std::string_view::npos) << c.target << out.response.text();
    if (c.status == 403) {
      EXPECT_EQ(out.route, "-") << c.target;
    }
  }
}

TEST_F(RouterTest, RoutesArePickedByExactPathAndMethod) {
  const struct {
    std::string_view method, path;
    std::optional<proxy::RouteId> id;
    std::string_view label;
  } cases[] = {
      {"POST", "/internal/system-proxy", proxy::RouteId::system_proxy, "/internal/system-proxy"},
      {"GET", "/internal/system-proxy", proxy::RouteId::system_proxy, "/internal/system-proxy"},
      {"GET", "/archive/blobs/abc", proxy::RouteId::archive, "/archive"},
      {"PUT", "/archive/x", proxy::RouteId::archive, "/archive"},
      {"GET", "/archive/", proxy::RouteId::archive, "/archive"},
      {"GET", "/archive", std::nullopt, ""},
      {"DELETE", "/v3/ai/image-model", proxy::RouteId::image, "/v3/ai/image-model"},
      {"GET", "/latex/compile", proxy::RouteId::latex, "/latex/compile"},
      {"POST", "/citation/lookup", proxy::RouteId::citation, "/citation/lookup"},
      {"GET", "/v1/models", proxy::RouteId::models, "/v1/models"},
      {"POST", "/v1/models", std::nullopt, ""},
      {"GET", "/V1/models", std::nullopt, ""},
      {"GET", "/v1/models/", std::nullopt, ""},
      {"POST", "/v1/messages", proxy::RouteId::messages, "/v1/messages"},
      {"GET", "/v1/messages", std::nullopt, ""},
      {"post", "/v1/messages", std::nullopt, ""},
      {"POST", "/v1/chat/completions", proxy::RouteId::chat, "/v1/chat/completions"},
      {"POST", "/v1/chat/completions/x", std::nullopt, ""},
      {"POST", "/v1/%6dessages", std::nullopt, ""},  // compared raw, never decoded
  };
  for (const auto& c : cases) {
    auto row = proxy::match_route(*state, c.path, c.method);
    ASSERT_EQ(row.has_value(), c.id.has_value()) << c.method << " " << c.path;
    if (row) {
      EXPECT_EQ(row->id, *c.id) << c.path;
      EXPECT_EQ(row->label, c.label) << c.path;
    }
  }
}

TEST_F(RouterTest, RowsCarryTheirLimitsAndDeadlines) {
  const struct {
    std::string_view method, path;
    std::uint64_t limit;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {"POST", "/internal/system-proxy", 4096, 2s},   {"PUT", "/archive/blobs/x", 536870912, 120s},
      {"POST", "/v3/ai/image-model", 67108864, 120s}, {"POST", "/latex/compile", 50331648, 120s},
      {"POST", "/citation/lookup", 262144, 120s},     {"POST", "/v1/messages", 67108864, 120s},
  };
  for (const auto& c : cases) {
    auto row = proxy::match_route(*state, c.path, c.method);
    ASSERT_TRUE(row) << c.path;
    EXPECT_EQ(row->body_limit, c.limit) << c.path;
    EXPECT_EQ(row->body_deadline, c.deadline) << c.path;
  }
}

TEST_F(RouterTest, UnknownRoutesAreLabelledWithoutTheirPathOrQuery) {
  const std::string host(kHost);
  for (std::string target : {"/v1/unknown?key=secret", "/archive", "/"}) {
    auto out = route(proxy::Request::from_parts("GET", target, {{"Host", host}}));
    EXPECT_EQ(out.response.status, 404) << target;
    EXPECT_EQ(out.route, "-") << target;
  }
  // A query is not part of the path.
  auto out = route(proxy::Request::from_parts("GET", "/v1/models?x=1", {{"Host", host}}));
  EXPECT_EQ(out.route, "/v1/models");
}

TEST_F(RouterTest, LocalCredentialIsComparedAsRawBytes) {
  const std::string bearer = "Bearer " + std::string(kToken);
  const std::string token(kToken);
  const struct {
    Fields fields;
    bool accepted;
  } cases[] = {
      {{{"Authorization", bearer}}, true},
      {{{"authorization", bearer}}, true},  // header names have no case
      {{{"x-api-key", token}}, true},
      {{{"X-Api-Key", token}}, true},
      {{}, false},
      {{{"Authorization", "bearer " + token}}, false},
      {{{"Authorization", "Bearer  " + token}}, false},
      {{{"Authorization", bearer + " "}}, false},
      {{{"Authorization", bearer + "\t"}}, false},
      {{{"Authorization", bearer}, {"Authorization", bearer}}, false},
      {{{"Authorization", bearer}, {"x-api-key", token}}, false},
      {{{"x-api-key", token + " "}}, false},
      {{{"x-api-key", token}, {"x-api-key", token}}, false},
      {{{"x-api-key", token.substr(0, 42)}}, false},
      {{{"x-api-key", token.substr(0, 42) + "H"}}, false},
      {{{"x-api-key", bearer}}, false},
      {{{"Authorization", token}}, false},
  };
  for (const auto& c : cases) {
    auto request = proxy::Request::from_parts("POST", "/v1/messages", c.fields);
    EXPECT_EQ(proxy::check_local_credential(*state, request), c.accepted)
        << (c.fields.empty() ? "<none>" : c.fields[0].first + ": [" + c.fields[0].second + "]");
  }
  // A folded continuation line never passes as the credential it starts with.
  proxy::Request folded = proxy::Request::from_parts("POST", "/v1/messages", {});
  folded.raw_head = "POST /v1/messages HTTP/1.1\r\nAuthorization: " + bearer + "\r\n extra\r\n\r\n";
  EXPECT_FALSE(proxy::check_local_credential(*state, folded));
}

TEST(ProxyRouter, SameBytesComparesWholeLengths) {
  EXPECT_TRUE(proxy::same_bytes("", ""));
  EXPECT_TRUE(proxy::same_bytes("abc", "abc"));
  EXPECT_FALSE(proxy::same_bytes("abc", "abd"));
  EXPECT_FALSE(proxy::same_bytes("xbc", "abc"));
  EXPECT_FALSE(proxy::same_bytes("abc", "abcd"));
  EXPECT_FALSE(proxy::same_bytes(std::string_view("a\0c", 3), "abc"));
}

TEST(ProxyRouter, DeclaredLengths) {
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"67108864", 67108864},
      {"+12", 12},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    net::Headers h;
    if (value)
      h.add("Content-Length", *value);
    EXPECT_EQ(proxy::declared_length(h), expected) << value.value_or("<none>");
  }
}

TEST_F(RouterTest, DeclaredLengthPreCheckAllowsTheLimitItself) {
  auto at = proxy::Request::from_parts("POST", "/v1/messages", {{"Content-Length", "67108864"}});
  EXPECT_FALSE(proxy::check_declared_length(at, state->body_limit, proxy::labels::kMessages));
  auto over = proxy::Request::from_parts("POST", "/v1/messages", {{"Content-Length", "67108865"}});
  auto refused = proxy::check_declared_length(over, state->body_limit, proxy::labels::kMessages);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->response.status, 413);
  EXPECT_EQ(refused->route, "/v1/messages");
  // Not a number: the check is skipped, the read enforces the limit.
  auto odd = proxy::Request::from_parts("POST", "/v1/messages", {{"Content-Length", "lots"}});
  EXPECT_FALSE(proxy::check_declared_length(odd, 1, proxy::labels::kMessages));
}

// A body that never finishes.
class StalledSource final : public proxy::BodySource {
 public:
  runtime::Task<std::expected<std::optional<std::string>, proxy::BodyReadError>> next(
      base::SteadyTime deadline) override {
    if (!sent_) {
      sent_ = true;
      co_return std::optional<std::string>("partial");
    }
    co_await runtime::sleep(deadline - std::chrono::steady_clock::now());
    co_return std::unexpected(proxy::BodyReadError::timeout);
  }
  bool sent_ = false;
};

TEST_F(RouterTest, BodyReadsTellTheirFailuresApart) {
  const struct {
    std::string body;
    std::optional<proxy::BodyReadError> failure;
    std::uint64_t limit;
    std::uint16_t status;  // 0: read whole
    std::string_view message;
  } cases[] = {
      {"{}", std::nullopt, 2, 0, ""},
      {"", std::nullopt, 0, 0, ""},
      {"abc", std::nullopt, 2, 413, "The request is too large"},
      {"ab", proxy::BodyReadError::io, 10, 400, "The request body could not be read"},
      {"ab", proxy::BodyReadError::timeout, 10, 408, "The request body was too slow"},
      {"ab", proxy::BodyReadError::too_large, 10, 413, "The request is too large"},
  };
  for (const auto& c : cases) {
    auto request = proxy::Request::from_parts("POST", "/v1/chat/completions", {}, c.body, c.failure);
    auto got = read(request, c.limit);
    if (c.status == 0) {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(**got, c.body);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().response.status, c.status);
      EXPECT_NE(got.error().response.text().find(c.message), std::string_view::npos);
      EXPECT_EQ(got.error().route, "/v1/chat/completions");
    }
    EXPECT_EQ(state->in_flight.load(), 0u);
  }
}

TEST_F(RouterTest, ASlowBodyRunsOutOfTimeAndInFlightReturns) {
  auto request = proxy::Request::from_parts("POST", "/v1/chat/completions", {});
  request.body = std::make_unique<StalledSource>();
  auto got = read(request, 1000, 100ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().response.status, 408);
  EXPECT_EQ(state->in_flight.load(), 0u);
}

TEST_F(RouterTest, BodiesHeldAtOnceStayWithinTheMemoryBudget) {
  // The budget here is 1000 bytes.
  auto first_request = proxy::Request::from_parts("POST", "/v1/chat/completions", {{"Content-Length", "600"}},
                                                  std::string(600, 'a'));
  auto first = read(first_request, 10'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(state->body_budget->used(), 600u);

  auto second_request = proxy::Request::from_parts("POST", "/v1/chat/completions",
                                                   {{"Content-Length", "600"}}, std::string(600, 'b'));
  auto second = read(second_request, 10'000);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().response.status, 413);

  // An undeclared length is counted as it grows.
  auto chunked_request =
      proxy::Request::from_parts("POST", "/v1/chat/completions", {}, std::string(500, 'c'));
  EXPECT_FALSE(read(chunked_request, 10'000));

  first->reset();  // the first upload is done with
  EXPECT_EQ(state->body_budget->used(), 0u);
  auto third_request = proxy::Request::from_parts("POST", "/v1/chat/completions", {{"Content-Length", "600"}},
                                                  std::string(600, 'd'));
  EXPECT_TRUE(read(third_request, 10'000));
}

}  // namespace
