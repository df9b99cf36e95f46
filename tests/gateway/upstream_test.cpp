#include "gateway/upstream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "fixtures/gateway_services/service_standin.hpp"
#include "fixtures/net/test_ca.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lyceo_gateway::proxy;
using gateway_services::Reply;
using gateway_services::ServiceStandIn;
using runtime::Task;

net::Headers headers(std::initializer_list<net::Headers::Field> fields) {
  return net::Headers(fields);
}

// --- Header rules ---------------------------------------------------------------------------------

TEST(AnthropicHeaders, VersionTable) {
  struct Case {
    net::Headers h;
    VersionHeader out;
  } cases[] = {
      {headers({}), VersionHeader::absent},
      {headers({{"anthropic-version", "2023-06-01"}}), VersionHeader::forward},
      {headers({{"Anthropic-Version", "2023-06-01"}}), VersionHeader::forward},
      {headers({{"anthropic-version", "2023-06-01"}, {"anthropic-version", "2023-06-01"}}),
       VersionHeader::reject},
      {headers({{"anthropic-version", "2023-06-02"}}), VersionHeader::reject},
      {headers({{"anthropic-version", "2023-06-01 "}}), VersionHeader::reject},
      {headers({{"anthropic-version", ""}}), VersionHeader::reject},
  };
  for (const auto& c : cases)
    EXPECT_EQ(anthropic_version_header(c.h), c.out);
}

TEST(AnthropicHeaders, BetaTable) {
  const std::string fine = "fine-grained-tool-streaming-2025-05-14";
  const std::string effort = "effort-2025-11-24";
  struct Case {
    net::Headers h;
    std::optional<std::string> out;
  } cases[] = {
      {headers({}), std::nullopt},
      {headers({{"anthropic-beta", fine + "," + effort}}), fine + "," + effort},
      {headers({{"anthropic-beta", " " + effort + " ,\t" + fine}}), effort + "," + fine},
      {headers({{"anthropic-beta", "EFFORT-2025-11-24"}}), effort},
      {headers({{"anthropic-beta", "context-1m-2025-08-07,other"}}), std::nullopt},
      {headers({{"anthropic-beta", fine}, {"anthropic-beta", effort}}), fine + "," + effort},
      {headers({{"anthropic-beta", effort + ",Effort-2025-11-24"}, {"anthropic-beta", effort}}), effort},
      // A value with a byte outside visible ASCII counts as empty; the other header still counts.
      {headers({{"anthropic-beta", fine + ",\x01"}, {"anthropic-beta", effort}}), effort},
      {headers({{"anthropic-beta", ",,"}}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(anthropic_beta_header(c.h), c.out);
}

TEST(ReplyHeaders, OnlyTheThreePassedNamesInOrder) {
  auto out = filter_reply_headers(headers({{"Content-Type", "application/json"},
                                           {"Set-Cookie", "a=b"},
                                           {"Cache-Control", "no-cache"},
                                           {"X-Request-Id", "r1"},
                                           {"content-length", "12"},
                                           {"transfer-encoding", "chunked"},
                                           {"x-vendor-trace", "v"},
                                           {"x-request-id", "r2"},
                                           {"Retry-After", "7"}}));
  std::vector<net::Headers::Field> want = {{"content-type", "application/json"},
                                           {"x-request-id", "r1"},
                                           {"x-request-id", "r2"},
                                           {"retry-after", "7"}};
  EXPECT_EQ(out.fields(), want);
  EXPECT_TRUE(filter_reply_headers(headers({{"set-cookie", "x"}})).empty());
}

TEST(ReplyHeaders, EventStreamTable) {
  struct Case {
    net::Headers h;
    bool sse;
  } cases[] = {
      {headers({{"content-type", "text/event-stream"}}), true},
      {headers({{"content-type", "Text/Event-Stream; charset=utf-8"}}), true},
      {headers({{"content-type", "  text/event-stream"}}), true},
      {headers({{"content-type", "application/json"}, {"content-type", "text/event-stream"}}), false},
      {headers({{"content-type", "text/event-stream\x01"}}), false},
      {headers({{"content-type", "text/event"}}), false},
      {headers({}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_event_stream(c.h), c.sse);
}

TEST(ReplyHeaders, BearerRefusesControlBytes) {
  EXPECT_EQ(bearer_value("k-1")->expose(), "Bearer k-1");
  EXPECT_EQ(bearer_value("a\tb")->expose(), "Bearer a\tb");
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string(1, '\0'), std::string("\x7f"),
                          std::string("\x1f")})
    EXPECT_FALSE(bearer_value(bad));
}

TEST(ReplyHeaders, BudgetRefusalTable) {
  struct Case {
    std::string body;
    bool budget;
  } cases[] = {
      {R"({"error":{"type":"budget_exceeded","message":"m"}})", true},
      {R"({"type":"error","error":{"type":"budget_exceeded"}})", true},
      {R"({"error":{"type":"rate_limit_error"}})", false},
      {R"({"error":{"type":1}})", false},
      {R"({"type":"budget_exceeded"})", false},
      {R"({"error":"budget_exceeded"})", false},
      {"budget_exceeded", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_budget_refusal(c.body), c.budget) << c.body;
}

// --- Exchanges with the model gateway stand-in --------------------------------------------------

template <class T>
T run(runtime::Runtime& rt, Task<T> task) {
  auto r = runtime::block_on(rt, std::move(task));
  if (!r)
    throw std::runtime_error("task failed: " + r.error().message);
  return std::move(*r);
}

// The whole body of a reply: its text, or its stream read to the end (a failure text appended after
// " | ").
Task<std::string> drain(Response& r) {
  if (!r.is_stream())
    co_return std::string(r.text());
  auto& stream = *std::get<1>(r.body);
  std::string out;
  while (true) {
    auto piece = co_await stream.next();
    if (!piece)
      co_return out + " | " + piece.error();
    if (!*piece)
      co_return out;
    out += **piece;
  }
}

class Upstream : public ::testing::Test {
 protected:
  Upstream()
      : gateway({.host = "gateway.test", .tls = ca.issue({"gateway.test"})}),
        client(net::Client::build({.proxy = net::ProxySetting::none(),
                                   .ca_pem = ca.certificate_pem(),
                                   .resolve = {gateway.resolve_entry()}})
                   .value()) {}

  UpstreamSettings settings(std::chrono::milliseconds timeout = 5s) {
    origin = gateway.origin();
    return UpstreamSettings{&client, origin, "agent/1", timeout};
  }

  UpstreamRequest messages(std::string body = R"({"model":"m"})") {
    UpstreamRequest r;
    r.body = std::make_shared<const std::string>(std::move(body));
    r.path = "/v1/messages";
    r.method = "POST";
    r.content_type = "application/json";
    return r;
  }

  // Sends, maps and drains one exchange.
  struct Mapped {
    int status = 0;
    net::Headers headers;
    std::string body;
    bool streamed = false;
  };
  Mapped exchange(const UpstreamRequest& req, std::chrono::milliseconds timeout = 5s) {
    auto s = settings(timeout);
    auto task = [&]() -> Task<Mapped> {
      auto sent = co_await send_upstream(s, req, key);
      if (!sent)
        co_return Mapped{0, {}, "no reply"};
      auto mapping = map_upstream_reply(s, "/v1/messages", std::move(*sent));
      Response r = co_await std::move(mapping);
      Mapped m{r.status, r.headers, {}, r.is_stream()};
      m.body = co_await drain(r);
      co_return m;
    };
    return run(rt, task());
  }

  runtime::Runtime rt;
  test_net::TestCa ca;
  ServiceStandIn gateway;
  net::Client client;
  std::string origin;
  base::Secret key{"k-1"};
};

TEST_F(Upstream, SendsTheKeyAndOnlyTheKeptHeadersInOrder) {
  gateway.on("/v1/", Reply{.body = "{}"});
  auto req = messages();
  req.accept = "text/event-stream";
  req.traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  req.anthropic_version = "2023-06-01";
  req.anthropic_beta = "effort-2025-11-24";
  EXPECT_EQ(exchange(req).status, 200);

  UpstreamRequest models;
  models.path = "/v1/models";
  models.method = "GET";
  models.body = std::make_shared<const std::string>("ignored");
  EXPECT_EQ(exchange(models).status, 200);

  auto got = gateway.received();
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> names;
  for (const auto& [n, v] : got[0].headers)
    if (!base::ascii_iequals(n, "host") && !base::ascii_iequals(n, "content-length"))
      names.push_back(base::ascii_lower(n));
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "user-agent", "content-type", "accept",
                                             "traceparent", "anthropic-version", "anthropic-beta"}));
  EXPECT_EQ(got[0].headers.get("authorization"), "Bearer k-1");
  EXPECT_EQ(got[0].headers.get("user-agent"), "agent/1");
  EXPECT_EQ(got[0].body, R"({"model":"m"})");
  EXPECT_EQ(got[0].target, "/v1/messages");

  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].target, "/v1/models");
  EXPECT_TRUE(got[1].body.empty());
  EXPECT_FALSE(got[1].headers.contains("anthropic-version"));
  EXPECT_FALSE(got[1].headers.contains("content-type"));
}

TEST_F(Upstream, KeyWithAControlByteSendsNothing) {
  gateway.on("/v1/", Reply{.body = "{}"});
  key = base::Secret(std::string("k\n1"));
  EXPECT_EQ(exchange(messages()).body, "no reply");
  EXPECT_EQ(gateway.received_count(), 0u);
}

TEST_F(Upstream, NoReplyHeadWithinTheTimeoutIsNoReply) {
  gateway.on("/v1/", Reply{.never_answer = true});
  EXPECT_EQ(exchange(messages(), 200ms).body, "no reply");
  for (int i = 0; i < 200 && gateway.abandoned() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gateway.abandoned(), 1u);  // the transfer was aborted, not left running
}

TEST_F(Upstream, EventsAreRelayedOneByOneAsTheyArrive) {
  gateway.on("/v1/", Reply{.content_type = "text/event-stream; charset=utf-8",
                           .chunks = gateway_services::sse_events({"one", "two", "three"}),
                           .gated = true});
  auto s = settings();
  auto req = messages();
  auto task = [&]() -> Task<std::vector<std::pair<std::string, std::size_t>>> {
    auto sent = co_await send_upstream(s, req, key);
    std::vector<std::pair<std::string, std::size_t>> seen;
    if (!sent)
      co_return seen;
    auto mapping = map_upstream_reply(s, "/v1/messages", std::move(*sent));
    Response r = co_await std::move(mapping);
    auto& stream = *std::get<1>(r.body);
    while (true) {
      auto piece = co_await stream.next();
      if (!piece || !*piece)
        break;
      // What the stand-in had sent when this piece was in hand; then let the next one go.
      seen.emplace_back(**piece, gateway.chunks_sent());
      gateway.release_chunks();
    }
    co_return seen;
  };
  auto seen = run(rt, task());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::size_t>{"data: one\n\n", 1}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::size_t>{"data: two\n\n", 2}));
  EXPECT_EQ(seen[2], (std::pair<std::string, std::size_t>{"data: three\n\n", 3}));
}

// The most a loopback connection can hold unread: the kernel's largest receive and send buffers
// (receive buffers grow with the transfer, up to the first), and room for the client's own.
std::size_t most_in_flight() {
  auto largest = [](const char* file) -> std::size_t {
    std::ifstream in(file);
    std::size_t least = 0, initial = 0, most = 0;
    in >> least >> initial >> most;
    return in ? most : 0;
  };
  return largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem") + (4u << 20);
}

TEST_F(Upstream, SlowLocalServiceHoldsTheGatewayBack) {
  // Twice what the sockets between the two can hold, so a gateway that reads on while the local
  // service does not is told apart from one the full buffers hold back, whatever the machine's
  // buffer sizes.
  const std::size_t in_flight = std::max<std::size_t>(most_in_flight(), 8u << 20);
  const std::size_t kChunks = 2 * in_flight / (64 * 1024);
  gateway.on("/v1/", Reply{.content_type = "text/event-stream",
                           .chunks = std::vector<std::string>(kChunks, std::string(64 * 1024, 'e'))});
  auto s = settings();
  auto req = messages();
  auto task = [&]() -> Task<std::pair<std::size_t, std::size_t>> {
    auto sent = co_await send_upstream(s, req, key);
    if (!sent)
      co_return std::pair<std::size_t, std::size_t>{0, 0};
    auto mapping = map_upstream_reply(s, "/v1/messages", std::move(*sent));
    Response r = co_await std::move(mapping);
    auto& stream = *std::get<1>(r.body);
    auto first = co_await stream.next();
    (void)first;
    // The local service stops reading for a while.
    co_await runtime::sleep(400ms);
    const std::size_t during = gateway.chunks_sent();
    co_await runtime::sleep(300ms);
    const std::size_t later = gateway.chunks_sent();
    // Reading on resumes the transfer; every byte still arrives.
    std::size_t pieces_bytes = first && *first ? (*first)->size() : 0;
    while (true) {
      auto piece = co_await stream.next();
      if (!piece || !*piece)
        break;
      pieces_bytes += (*piece)->size();
    }
    EXPECT_EQ(pieces_bytes, kChunks * 64 * 1024);
    co_return std::pair{during, later};
  };
  auto [during, later] = run(rt, task());
  // Only socket buffers and the client's small buffer lie between the two: the gateway is paused.
  EXPECT_LE(during * 64 * 1024, in_flight);
  EXPECT_EQ(during, later);
}

TEST_F(Upstream, WatchdogCutsASilentStreamAndSparesABusyOne) {
  // Gaps well below the idle duration never trip it, however long the stream lasts.
  gateway.on("/v1/messages", Reply{.content_type = "text/event-stream",
                                   .chunks = gateway_services::sse_events({"a", "b", "c", "d", "e"}),
                                   .gap = 60ms});
  auto busy = exchange(messages(), 250ms);
  EXPECT_EQ(busy.body, "data: a\n\ndata: b\n\ndata: c\n\ndata: d\n\ndata: e\n\n");

  gateway.on("/v1/messages", Reply{.content_type = "text/event-stream",
                                   .chunks = gateway_services::sse_events({"a", "b"}),
                                   .stall_after = 1});
  auto quiet = exchange(messages(), 250ms);
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.body, "data: a\n\n | the gateway went quiet");

  gateway.on("/v1/messages", Reply{.content_type = "text/event-stream",
                                   .chunks = gateway_services::sse_events({"a", "b"}),
                                   .abort_after = 1});
  EXPECT_EQ(exchange(messages(), 2s).body, "data: a\n\n | the gateway stream failed");
}

TEST_F(Upstream, RateLimitAndBudgetMapping) {
  const std::string budget = R"({"error":{"type":"budget_exceeded"}})";
  auto padded = [](std::size_t size) {
    const std::string head = R"({"error":{"type":"budget_exceeded"},"p":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const std::string at_limit = padded(65'536);
  const std::string over_limit = padded(65'537);
  ASSERT_EQ(at_limit.size(), 65'536u);
  ASSERT_EQ(over_limit.size(), 65'537u);
  ASSERT_TRUE(is_budget_refusal(at_limit));
  ASSERT_TRUE(is_budget_refusal(over_limit));

  struct Case {
    Reply reply;
    int status;
    bool streamed;
  } cases[] = {
      {Reply{.status = 429, .body = budget}, 402, false},
      {Reply{.status = 429, .body = R"({"error":{"type":"rate_limit_error"}})"}, 429, false},
      {Reply{.status = 429, .body = R"({"message":"slow down"})"}, 429, false},
      {Reply{.status = 429, .content_type = "text/plain", .body = "slow down"}, 429, false},
      {Reply{.status = 429, .body = at_limit}, 402, false},
      {Reply{.status = 429, .body = over_limit}, 429, true},
      {Reply{.status = 429, .content_type = "Text/Event-Stream; charset=utf-8", .body = budget}, 429, true},
      {Reply{.status = 429, .chunks = {budget.substr(0, 10), budget.substr(10)}, .gap = 20ms}, 402, false},
      {Reply{.status = 402, .body = budget}, 402, true},
      {Reply{.status = 500, .body = budget}, 500, true},
  };
  for (auto& c : cases) {
    const std::string want = c.reply.chunks.empty() ? c.reply.body : budget;
    gateway.on("/v1/", c.reply);
    auto got = exchange(messages());
    EXPECT_EQ(got.status, c.status) << want.substr(0, 60);
    EXPECT_EQ(got.streamed, c.streamed) << want.substr(0, 60);
    EXPECT_EQ(got.body, want);
  }
}

TEST_F(Upstream, StalledRateLimitBodyIsUnreachable) {
  gateway.on("/v1/", Reply{.status = 429, .chunks = {"{\"error\":", "{}}"}, .stall_after = 1});
  auto got = exchange(messages(), 200ms);
  EXPECT_EQ(got.status, 502);
  EXPECT_NE(got.body.find("lyceo_upstream_unreachable"), std::string::npos);
}

TEST_F(Upstream, UnauthorizedBecomesTheProxysOwnReply) {
  gateway.on("/v1/", Reply{.status = 401,
                           .headers = {{"x-request-id", "r"}, {"set-cookie", "s"}},
                           .body = R"({"secret":"detail"})"});
  auto got = exchange(messages());
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(
      got.body,
      R"({"error":{"message":"The model gateway did not accept this request.","type":"lyceo_gateway_unauthorized"},"type":"error"})");
  EXPECT_FALSE(got.headers.contains("x-request-id"));
}

TEST_F(Upstream, PassedHeadersReachTheLocalService) {
  gateway.on("/v1/", Reply{.headers = {{"x-request-id", "r1"},
                                       {"set-cookie", "s"},
                                       {"cache-control", "private"},
                                       {"retry-after", "3"},
                                       {"x-vendor", "v"}},
                           .body = "{}"});
  auto got = exchange(messages());
  std::vector<net::Headers::Field> want = {
      {"content-type", "application/json"}, {"x-request-id", "r1"}, {"retry-after", "3"}};
  EXPECT_EQ(got.headers.fields(), want);
}

}  // namespace
