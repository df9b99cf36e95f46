#include "net/http_client.hpp"
#include "net/own_connections.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures/net/scripted_server.hpp"
#include "fixtures/net/test_ca.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Task;
using test_net::Reply;
using test_net::ScriptedServer;

template <class T>
T run(runtime::Runtime& rt, Task<T> task) {
  auto r = runtime::block_on(rt, std::move(task));
  if (!r)
    throw std::runtime_error("task failed: " + r.error().message);
  return std::move(*r);
}

// Result of one exchange, body read whole.
struct Got {
  std::expected<net::Response, net::Error> response;
  std::optional<std::expected<std::string, net::Error>> body;
};

Task<Got> fetch(net::Client client, net::Request req, std::size_t limit = 1 << 26) {
  auto r = co_await client.send(std::move(req));
  Got g{std::move(r), std::nullopt};
  if (g.response) {
    auto body = co_await g.response->read_all(limit);
    g.body = std::move(body);
  }
  co_return g;
}

// Every case runs twice: through curl, and over the client's own connections (which must behave the
// same wherever they apply).
bool g_own_connections = false;

net::Client client(net::ClientOptions o = {}) {
  if (o.proxy.mode == net::ProxyMode::environment)
    o.proxy = net::ProxySetting::none();
  return (g_own_connections ? net::build_with_own_connections(std::move(o))
                            : net::Client::build(std::move(o)))
      .value();
}

std::string transport_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "OwnConnections" : "Curl";
}

std::vector<std::string> header_names(const net::Headers& h) {
  std::vector<std::string> out;
  for (const auto& [n, v] : h)
    out.push_back(n);
  return out;
}

class HttpClient : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { g_own_connections = GetParam(); }
  void TearDown() override { g_own_connections = false; }
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
  ScriptedServer server;
};
INSTANTIATE_TEST_SUITE_P(Transports, HttpClient, ::testing::Bool(), transport_name);

TEST_P(HttpClient, SendsExactlyTheCallersHeaders) {
  server.on("/h", Reply{.status = 201, .headers = {{"X-Reply", "a"}, {"x-reply", "b"}}, .body = "ok"});
  net::Request get{.url = server.url("/h?q=1"),
                   .headers = {{"X-One", "1"}, {"User-Agent", "ua/1"}, {"X-Empty", ""}}};
  auto g = run(rt, fetch(client(), get));
  ASSERT_TRUE(g.response) << g.response.error().to_string();
  EXPECT_EQ(g.response->status(), 201);
  EXPECT_EQ(g.response->version(), "HTTP/1.1");
  EXPECT_EQ(g.response->headers().get_all("X-REPLY"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(*g.body, "ok");

  // A 2 MB POST without a type: no Expect: 100-continue, no form Content-Type, no Accept.
  auto big = std::make_shared<const std::string>(2 << 20, 'x');
  net::Request post{
      .method = "POST", .url = server.url("/h"), .headers = {{"Authorization", "Bearer t"}}, .body = big};
  auto p = run(rt, fetch(client(), post));
  ASSERT_TRUE(p.response);
  EXPECT_EQ(p.response->status(), 201) << p.response->status();
  ASSERT_TRUE(*p.body) << p.body->error().to_string();

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/h?q=1");
  EXPECT_EQ(header_names(reqs[0].headers),
            (std::vector<std::string>{"Host", "X-One", "User-Agent", "X-Empty"}));
  EXPECT_EQ(reqs[0].headers.get("X-Empty"), "");
  EXPECT_EQ(reqs[0].headers.get("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(header_names(reqs[1].headers),
            (std::vector<std::string>{"Host", "Authorization", "Content-Length"}));
  EXPECT_EQ(reqs[1].body.size(), 2u << 20);
}

// A body made while it is sent, piece by piece, failing at its end when told to.
class PiecesSource final : public net::RequestBodySource {
 public:
  explicit PiecesSource(std::vector<std::string> pieces, std::optional<std::string> failure = std::nullopt)
      : pieces_(std::move(pieces)), failure_(std::move(failure)) {}
  Task<std::expected<std::optional<std::string>, std::string>> next() override {
    using R = std::expected<std::optional<std::string>, std::string>;
    if (at_ < pieces_.size())
      co_return R(pieces_[at_++]);
    if (failure_)
      co_return R(std::unexpect, *failure_);
    co_return R(std::nullopt);
  }

 private:
  std::vector<std::string> pieces_;
  std::optional<std::string> failure_;
  std::size_t at_ = 0;
};

TEST_P(HttpClient, StreamedBodiesArriveWholeWithTheirFraming) {
  server.on("/up", Reply{.body = "ok"});
  std::vector<std::string> pieces;
  std::string whole;
  for (int i = 0; i < 40; ++i) {
    pieces.push_back(std::string(10'000 + i, static_cast<char>('a' + i % 26)));
    whole += pieces.back();
  }
  pieces.insert(pieces.begin() + 3, std::string());  // an empty piece is no end
  struct Case {
    std::optional<uint64_t> length;
    const char* framing_header;
  } cases[] = {{whole.size(), "Content-Length"}, {std::nullopt, "Transfer-Encoding"}};
  for (const auto& c : cases) {
    net::Request post{.method = "POST",
                      .url = server.url("/up"),
                      .headers = {{"Content-Type", "application/octet-stream"}},
                      .body_source = std::make_shared<PiecesSource>(pieces),
                      .body_length = c.length};
    auto g = run(rt, fetch(client(), post));
    ASSERT_TRUE(g.response) << g.response.error().to_string();
    EXPECT_EQ(g.response->status(), 200);
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.get("Content-Length"), std::to_string(whole.size()));
  EXPECT_FALSE(reqs[0].headers.contains("Transfer-Encoding"));
  EXPECT_EQ(reqs[1].headers.get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(reqs[1].headers.contains("Content-Length"));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body.size(), whole.size());
    EXPECT_TRUE(r.body == whole);
  }
}

TEST_P(HttpClient, AStreamedBodyThatFailsOrMissesItsLengthFailsTheRequest) {
  server.on("/up", Reply{.body = "ok"});
  // The source's failure is the cause; the server never sees a whole request.
  net::Request failing{
      .method = "POST",
      .url = server.url("/up"),
      .body_source = std::make_shared<PiecesSource>(std::vector<std::string>{"abc"}, "the upload broke off"),
      .body_length = 10};
  auto f = run(rt, fetch(client(), failing));
  ASSERT_FALSE(f.response);
  EXPECT_EQ(f.response.error().kind(), net::ErrorKind::request);
  EXPECT_NE(f.response.error().to_string().find("the upload broke off"), std::string::npos)
      << f.response.error().to_string();
  // Fewer bytes than declared.
  net::Request short_body{.method = "POST",
                          .url = server.url("/up"),
                          .body_source = std::make_shared<PiecesSource>(std::vector<std::string>{"abc"}),
                          .body_length = 10};
  auto s = run(rt, fetch(client(), short_body));
  EXPECT_FALSE(s.response && s.response->status() == 200 && s.body && *s.body);
  for (const auto& r : server.requests())
    EXPECT_NE(r.body, "abc");
}

TEST_P(HttpClient, MethodsAndHeadRequests) {
  server.on("/m", Reply{.body = "body"});
  for (const char* m : {"PUT", "DELETE", "PATCH"}) {
    auto body = std::string(m) == "DELETE" ? nullptr : std::make_shared<const std::string>("{}");
    auto g = run(rt, fetch(client(), {.method = m,
                                      .url = server.url("/m"),
                                      .headers = {{"Content-Type", "application/json"}},
                                      .body = body}));
    ASSERT_TRUE(g.response) << m;
  }
  auto h = run(rt, fetch(client(), {.method = "HEAD", .url = server.url("/m")}));
  ASSERT_TRUE(h.response);
  EXPECT_EQ(*h.body, "");
  EXPECT_EQ(h.response->content_length(), 4u);
  // GET with an explicit zero length, as some upstreams require.
  auto z = run(rt, fetch(client(), {.url = server.url("/m"), .headers = {{"Content-Length", "0"}}}));
  ASSERT_TRUE(z.response);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[3].method, "HEAD");
  EXPECT_EQ(reqs[4].headers.get("Content-Length"), "0");
}

TEST_P(HttpClient, RefusedConnectionKeepsTheOsError) {
  uint16_t port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto g = run(rt, fetch(client(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/"}));
  ASSERT_FALSE(g.response);
  const auto& e = g.response.error();
  EXPECT_EQ(e.kind(), net::ErrorKind::connect);
  EXPECT_TRUE(e.is_connect());
  EXPECT_FALSE(e.is_timeout());
  EXPECT_FALSE(e.head_received());
  ASSERT_NE(e.io_cause(), nullptr);
  EXPECT_EQ(e.io_cause()->io_kind, net::IoKind::ConnectionRefused);
  EXPECT_EQ(e.io_cause()->os_code, ECONNREFUSED);
  EXPECT_EQ(e.causes().front().message, net::kMsgTcpConnect);
  EXPECT_EQ(e.innermost_text(), "Connection refused (os error 111)");
}

TEST_P(HttpClient, TimeOutsBeforeAndAfterTheHead) {
  server.on("/stall", Reply{.stall = true});
  server.on("/stall-body", Reply{.body = std::string(100, 'x'), .stall_after_head = true});
  auto c = client({.timeout = 300ms});
  auto before = run(rt, fetch(c, {.url = server.url("/stall")}));
  ASSERT_FALSE(before.response);
  EXPECT_TRUE(before.response.error().is_timeout());
  EXPECT_FALSE(before.response.error().head_received());
  EXPECT_EQ(before.response.error().innermost_text(), net::kMsgTimedOut);
  EXPECT_EQ(before.response.error().io_cause(), nullptr);

  auto after = run(rt, fetch(c, {.url = server.url("/stall-body")}));
  ASSERT_TRUE(after.response);
  ASSERT_FALSE(*after.body);
  EXPECT_TRUE(after.body->error().is_timeout());
  EXPECT_TRUE(after.body->error().head_received());
  EXPECT_EQ(after.body->error().innermost_text(), net::kMsgTimedOut);

  // The per-request time-out overrides the client's.
  auto quick = run(rt, fetch(client(), {.url = server.url("/stall"), .timeout = 100ms}));
  ASSERT_FALSE(quick.response);
  EXPECT_TRUE(quick.response.error().is_timeout());
}

TEST_P(HttpClient, BrokenRepliesNameTheirCause) {
  server.on("/short", Reply{.body = std::string(1000, 'x'), .truncate_body_at = 10});
  server.on("/nothing", Reply{.close_without_reply = true});
  server.on("/cut", Reply{.chunks = {"a", "b"}, .cut_stream = true});
  auto s = run(rt, fetch(client(), {.url = server.url("/short")}));
  ASSERT_TRUE(s.response);
  ASSERT_FALSE(*s.body);
  EXPECT_EQ(s.body->error().kind(), net::ErrorKind::body);
  EXPECT_TRUE(s.body->error().head_received());
  EXPECT_EQ(s.body->error().innermost_text(), net::kMsgShortBody);

  auto n = run(rt, fetch(client(), {.url = server.url("/nothing")}));
  ASSERT_FALSE(n.response);
  EXPECT_FALSE(n.response.error().head_received());
  EXPECT_EQ(n.response.error().innermost_text(), net::kMsgClosedEarly);

  auto c = run(rt, fetch(client(), {.url = server.url("/cut")}));
  ASSERT_TRUE(c.response);
  ASSERT_FALSE(*c.body);
  EXPECT_TRUE(c.body->error().head_received());
  EXPECT_EQ(c.body->error().innermost_text(), net::kMsgClosedEarly);
}

TEST_P(HttpClient, BodyLimits) {
  server.on("/declared", Reply{.body = std::string(4097, 'x')});
  server.on("/exact", Reply{.body = std::string(4096, 'x')});
  server.on("/chunked", Reply{.chunks = {std::string(3000, 'a'), std::string(1097, 'b')}});
  auto d = run(rt, fetch(client(), {.url = server.url("/declared")}, 4096));
  ASSERT_FALSE(*d.body);
  EXPECT_EQ(d.body->error().kind(), net::ErrorKind::too_large);
  auto e = run(rt, fetch(client(), {.url = server.url("/exact")}, 4096));
  ASSERT_TRUE(*e.body);
  EXPECT_EQ((*e.body)->size(), 4096u);
  auto c = run(rt, fetch(client(), {.url = server.url("/chunked")}, 4096));
  ASSERT_FALSE(*c.body);
  EXPECT_EQ(c.body->error().kind(), net::ErrorKind::too_large);
}

TEST_P(HttpClient, StreamsPiecesAsTheyArrive) {
  server.on("/sse", Reply{.headers = {{"Content-Type", "text/event-stream"}},
                          .chunks = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"},
                          .chunk_interval = 150ms});
  auto task = [&]() -> Task<std::vector<std::pair<std::string, std::size_t>>> {
    auto c = client();
    net::Request req{.url = server.url("/sse")};
    auto r = co_await c.send(std::move(req));
    std::vector<std::pair<std::string, std::size_t>> seen;  // piece, server's count when it arrived
    if (!r)
      co_return seen;
    for (;;) {
      auto c = co_await r->next_chunk();
      if (!c || !*c)
        break;
      seen.emplace_back(**c, server.streamed_bytes());
    }
    co_return seen;
  };
  auto seen = run(rt, task());
  std::string all;
  for (const auto& [piece, count] : seen)
    all += piece;
  EXPECT_EQ(all, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  // The later two may come as one piece: a reader held up past the interval finds both in hand.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "data: 1\n\n");
  // The first event was in hand before the server had written the others.
  EXPECT_LT(seen[0].second, 27u);
}

TEST_P(HttpClient, SlowReaderHoldsTheSenderBack) {
  server.on("/endless", Reply{.endless = true, .stream_chunk = std::string(64 * 1024, 'z')});
  auto task = [&]() -> Task<std::pair<std::size_t, std::size_t>> {
    auto c = client({.stream_buffer = 128 * 1024});
    net::Request req{.url = server.url("/endless")};
    auto r = co_await c.send(std::move(req));
    if (!r)
      co_return std::pair<std::size_t, std::size_t>{0, 0};
    auto first = co_await r->next_chunk();
    (void)first;
    co_await runtime::sleep(600ms);
    std::size_t during = server.streamed_bytes();
    co_await runtime::sleep(300ms);
    std::size_t later = server.streamed_bytes();
    // Reading resumes the transfer.
    for (int i = 0; i < 200; ++i)
      co_await r->next_chunk();
    co_return std::pair{during, later};
  };
  auto [during, later] = run(rt, task());
  // Only socket buffers and the client's bounded buffer sit between the two: the server is stuck.
  EXPECT_LT(during, 40u << 20);
  EXPECT_EQ(during, later);
  // Dropping the response closed the connection.
  (void)test_net::eventually([&] { return server.active_connections() == 0; });
  EXPECT_EQ(server.active_connections(), 0u);
}

TEST_P(HttpClient, CancellationAbortsTheTransfer) {
  server.on("/stall", Reply{.stall = true});
  auto c = client();
  auto r = run(rt, runtime::timeout(150ms, c.send({.url = server.url("/stall")})));
  EXPECT_FALSE(r.has_value());
  // The server sees its client go away: the transfer was aborted, not merely forgotten.
  (void)test_net::eventually([&] { return server.abandoned() >= 1; });
  EXPECT_EQ(server.abandoned(), 1u);

  // The same for a reply whose body is being read when the reader is cancelled.
  server.on("/slow-body", Reply{.body = std::string(10, 'x'), .stall_after_head = true});
  auto read = [&]() -> Task<bool> {
    net::Request req{.url = server.url("/slow-body")};
    auto resp = co_await c.send(std::move(req));
    if (!resp)
      co_return false;
    auto body = co_await runtime::timeout(100ms, resp->read_all(100));
    co_return !body.has_value();
  };
  EXPECT_TRUE(run(rt, read()));
  (void)test_net::eventually([&] { return server.abandoned() >= 2; });
  EXPECT_EQ(server.abandoned(), 2u);
}

// A burst of requests leaves its connections open for the next burst, however few of its transfers
// were still running as it ended (each new connection would cost the next burst a TLS handshake).
TEST_P(HttpClient, ConnectionsOfABurstServeTheNext) {
  std::mutex m;
  std::set<std::string> peers;
  server.on("/peer", [&](net::Exchange& ex) -> Task<void> {
    {
      std::lock_guard lock(m);
      peers.insert(ex.head().peer);
    }
    co_await runtime::sleep(30ms);  // the requests of a burst overlap
    const net::Headers none;
    co_await ex.respond(200, none, "ok");
  });
  constexpr int kBurst = 12;
  auto c = client();
  auto burst = [&]() -> Task<int> {
    std::vector<runtime::JoinHandle<Got>> running;
    for (int i = 0; i < kBurst; ++i) {
      net::Request req{.url = server.url("/peer")};
      running.push_back(runtime::spawn(rt, fetch(c, std::move(req))));
    }
    int ok = 0;
    for (auto& h : running) {
      auto g = co_await h.join();
      if (g && g->response && g->response->status() == 200)
        ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(run(rt, burst()), kBurst);
  EXPECT_EQ(run(rt, burst()), kBurst);
  std::lock_guard lock(m);
  EXPECT_EQ(peers.size(), static_cast<std::size_t>(kBurst));
}

// A client may outlive the runtime its requests ran on (an application's facility keeps one while
// its own runtime stops first): the event loop and the kept connection it had there go with the
// runtime, and the client's own end later touches nothing of it. The address sanitizer run catches
// the fault this guards against.
TEST_P(HttpClient, AClientThatOutlivesItsRuntimeEndsCleanlyAndWorksOnTheNext) {
  server.on("/", Reply{.body = "ok"});
  std::optional<net::Client> c(client());
  {
    runtime::Runtime first{runtime::Options{.workers = 1, .blocking_threads = 1}};
    auto g = run(first, fetch(*c, net::Request{.url = server.url("/")}));
    ASSERT_TRUE(g.response);
    EXPECT_EQ(g.body->value(), "ok");
  }
  // The same client on another runtime starts afresh there.
  auto g = run(rt, fetch(*c, net::Request{.url = server.url("/")}));
  ASSERT_TRUE(g.response) << g.response.error().to_string();
  EXPECT_EQ(g.body->value(), "ok");
  c.reset();
}

// A kept connection the server closed while it waited idle is replaced without the caller seeing it:
// the request (a POST with its body here) arrives once, on a fresh connection. A reply that asks for
// the connection to close is not followed by a request on it.
TEST_P(HttpClient, KeptConnectionsTheServerEndedAreReplaced) {
  ScriptedServer quick{ScriptedServer::Options{.server = {.idle_timeout = 100ms}}};
  std::mutex m;
  std::vector<std::string> peers;
  auto record_peer = [&](net::Exchange& ex, net::Headers headers) -> Task<void> {
    {
      std::lock_guard lock(m);
      peers.push_back(ex.head().peer);
    }
    auto body = co_await ex.read_body(1 << 20);
    std::string echo;
    if (body)
      echo = std::move(*body);
    co_await ex.respond(200, headers, echo);
  };
  quick.on("/keep", [&](net::Exchange& ex) { return record_peer(ex, {}); });
  quick.on("/close", [&](net::Exchange& ex) { return record_peer(ex, {{"Connection", "close"}}); });
  auto c = client();
  auto post = [&](std::string path, std::string body) {
    return run(rt, fetch(c, {.method = "POST",
                             .url = quick.url(path),
                             .body = std::make_shared<const std::string>(std::move(body))}));
  };
  auto first = post("/keep", "one");
  ASSERT_TRUE(first.response) << first.response.error().to_string();
  std::this_thread::sleep_for(400ms);  // the server's idle limit ends the kept connection
  auto second = post("/keep", "two");
  ASSERT_TRUE(second.response) << second.response.error().to_string();
  EXPECT_EQ(*second.body, "two");
  auto closing = post("/close", "three");
  auto after = post("/keep", "four");
  ASSERT_TRUE(after.response) << after.response.error().to_string();
  EXPECT_EQ(*after.body, "four");

  auto seen = quick.requests();
  ASSERT_EQ(seen.size(), 4u);  // none sent twice
  std::lock_guard lock(m);
  ASSERT_EQ(peers.size(), 4u);
  EXPECT_NE(peers[1], peers[0]);
  EXPECT_EQ(peers[2], peers[1]);
  EXPECT_NE(peers[3], peers[2]);
}

// The client's own deadlines: on the head (the transfer is aborted) and on one body piece (the
// transfer goes on and a later read still gets what comes).
TEST_P(HttpClient, DeadlinesOnTheHeadAndOnEachPiece) {
  server.on("/stall", Reply{.stall = true});
  server.on("/later", Reply{.chunks = {"a", "b"}, .chunk_interval = 400ms});
  server.on("/small", Reply{.body = "tiny"});
  auto c = client();
  auto head = [&]() -> Task<bool> {
    net::Request req{.url = server.url("/stall")};
    auto r = co_await c.send_until(std::move(req), std::chrono::steady_clock::now() + 100ms);
    co_return !r.has_value();
  };
  EXPECT_TRUE(run(rt, head()));
  (void)test_net::eventually([&] { return server.abandoned() >= 1; });
  EXPECT_EQ(server.abandoned(), 1u);

  struct Seen {
    bool first_ok = false, expired = false, ready_while_waiting = true;
    std::string later;
    bool ended = false;
  };
  auto pieces = [&]() -> Task<Seen> {
    Seen seen;
    net::Request req{.url = server.url("/later")};
    auto r = co_await c.send_until(std::move(req), std::chrono::steady_clock::now() + 10s);
    if (!r || !*r)
      co_return seen;
    net::Response& resp = **r;
    auto first = co_await resp.next_chunk();
    seen.first_ok = first && *first && **first == "a";
    seen.ready_while_waiting = resp.ready();
    // A deadline already passed, with nothing at hand: none, at once.
    auto none = co_await resp.next_chunk_until(std::chrono::steady_clock::now());
    seen.expired = !none.has_value();
    auto later = co_await resp.next_chunk_until(std::chrono::steady_clock::now() + 10s);
    if (later && *later && **later)
      seen.later = ***later;
    auto end = co_await resp.next_chunk();
    seen.ended = end && !*end && resp.ready();
    co_return seen;
  };
  auto seen = run(rt, pieces());
  EXPECT_TRUE(seen.first_ok);
  EXPECT_FALSE(seen.ready_while_waiting);
  EXPECT_TRUE(seen.expired);
  EXPECT_EQ(seen.later, "b");
  EXPECT_TRUE(seen.ended);

  // A head that arrives in time is an ordinary response.
  auto small = [&]() -> Task<std::string> {
    net::Request req{.url = server.url("/small")};
    auto r = co_await c.send_until(std::move(req), std::chrono::steady_clock::now() + 10s);
    if (!r || !*r)
      co_return std::string("no reply");
    auto body = co_await (*r)->read_all(100);
    co_return body ? *body : std::string("no body");
  };
  EXPECT_EQ(run(rt, small()), "tiny");
}

TEST_P(HttpClient, RedirectsOnlyWhenAskedAndEachHopIsVetted) {
  server.on("/from", Reply{.status = 302, .headers = {{"Location", "/to"}}});
  server.on("/to", Reply{.body = "landed"});
  server.on("/away", Reply{.status = 307, .headers = {{"Location", "http://elsewhere.test/x"}}});
  server.on("/loop", Reply{.status = 302, .headers = {{"Location", "/loop"}}});

  auto plain = run(rt, fetch(client(), {.url = server.url("/from")}));
  ASSERT_TRUE(plain.response);
  EXPECT_EQ(plain.response->status(), 302);
  EXPECT_EQ(plain.response->headers().get("Location"), "/to");

  net::ClientOptions follow{.max_redirects = 5};
  follow.redirect_check = [](const net::Url& next) -> std::optional<std::string> {
    if (next.host() != "127.0.0.1")
      return "url not allowed on the configured scope: " + next.href();
    return std::nullopt;
  };
  auto f = run(rt, fetch(client(follow), {.method = "POST",
                                          .url = server.url("/from"),
                                          .headers = {{"Content-Type", "text/plain"}},
                                          .body = std::make_shared<const std::string>("b")}));
  ASSERT_TRUE(f.response);
  EXPECT_EQ(f.response->status(), 200);
  EXPECT_EQ(*f.body, "landed");
  EXPECT_EQ(f.response->url(), server.url("/to"));
  EXPECT_EQ(server.requests().back().method, "GET");  // 302 after POST continues as GET

  auto away = run(rt, fetch(client(follow), {.url = server.url("/away")}));
  ASSERT_FALSE(away.response);
  EXPECT_EQ(away.response.error().kind(), net::ErrorKind::redirect);
  EXPECT_EQ(away.response.error().message(),
            "url not allowed on the configured scope: http://elsewhere.test/x");

  auto loop = run(rt, fetch(client(follow), {.url = server.url("/loop")}));
  ASSERT_FALSE(loop.response);
  EXPECT_EQ(loop.response.error().message(), "too many redirects");
}

TEST_P(HttpClient, CrossOriginRedirectsCarryOnlySafeHeaders) {
  ScriptedServer other;  // another port: another origin
  other.on("/land", Reply{.body = "landed"});
  server.on("/cross", Reply{.status = 307, .headers = {{"Location", other.url("/land")}}});
  server.on("/same", Reply{.status = 307, .headers = {{"Location", "/here"}}});
  server.on("/here", Reply{.body = "here"});
  const net::Headers safe = {{"Accept", "text/plain"},
                             {"Accept-Language", "de"},
                             {"User-Agent", "ua/1"},
                             {"Content-Type", "text/plain"}};
  // Credentials under any name: the client cannot know every service's own.
  const std::vector<std::string> secret = {"Authorization", "Cookie",  "Proxy-Authorization", "X-Api-Key",
                                           "X-Auth-Token",  "Api-Key", "Private-Token"};
  net::Headers all = safe;
  for (const auto& name : secret)
    all.add(name, "s3cret");
  net::ClientOptions follow{.max_redirects = 5};
  for (std::string path : {"/cross", "/same"}) {
    net::Request post{.method = "POST",
                      .url = server.url(path),
                      .headers = all,
                      .body = std::make_shared<const std::string>("b")};
    auto g = run(rt, fetch(client(follow), std::move(post)));
    ASSERT_TRUE(g.response) << path << ": " << g.response.error().to_string();
    EXPECT_EQ(g.response->status(), 200) << path;
  }
  ASSERT_EQ(other.request_count(), 1u);
  auto landed = other.requests()[0];
  EXPECT_EQ(landed.body, "b") << "a 307 resends the body";
  for (const auto& [name, value] : safe)
    EXPECT_EQ(landed.headers.get(name), value) << name;
  for (const auto& name : secret)
    EXPECT_FALSE(landed.headers.contains(name)) << name << " crossed to another origin";
  auto here = server.requests().back();
  EXPECT_EQ(here.target, "/here");
  for (const auto& name : secret)
    EXPECT_EQ(here.headers.get(name), "s3cret") << name << " is kept within its origin";
}

TEST_P(HttpClient, TheTotalTimeOutCoversEveryRedirectHop) {
  // Each hop alone is well inside the time-out; all three together are not.
  server.on("/hop1", Reply{.status = 302, .headers = {{"Location", "/hop2"}}, .head_delay = 300ms});
  server.on("/hop2", Reply{.status = 302, .headers = {{"Location", "/hop3"}}, .head_delay = 300ms});
  server.on("/hop3", Reply{.body = "end", .head_delay = 300ms});
  auto from_client =
      run(rt, fetch(client({.timeout = 700ms, .max_redirects = 5}), {.url = server.url("/hop1")}));
  ASSERT_FALSE(from_client.response);
  EXPECT_TRUE(from_client.response.error().is_timeout()) << from_client.response.error().to_string();
  auto from_request =
      run(rt, fetch(client({.max_redirects = 5}), {.url = server.url("/hop1"), .timeout = 700ms}));
  ASSERT_FALSE(from_request.response);
  EXPECT_TRUE(from_request.response.error().is_timeout()) << from_request.response.error().to_string();
  // With room for all three, the chain completes.
  auto whole = run(rt, fetch(client({.timeout = 5000ms, .max_redirects = 5}), {.url = server.url("/hop1")}));
  ASSERT_TRUE(whole.response) << whole.response.error().to_string();
  EXPECT_EQ(*whole.body, "end");
}

TEST_P(HttpClient, Http2PriorKnowledgeIsRefusedByTheHttp11Server) {
  server.on("/", Reply{.body = "x"});
  auto g =
      run(rt, fetch(client({.version = net::HttpVersion::http2_prior_knowledge}), {.url = server.url("/")}));
  EXPECT_FALSE(g.response.has_value());
  EXPECT_EQ(server.request_count(), 0u);
}

class HttpClientTls : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { g_own_connections = GetParam(); }
  void TearDown() override { g_own_connections = false; }
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
  test_net::TestCa ca;
  ScriptedServer server{
      ScriptedServer::Options{.server = {.tls = ca.issue({"account.test"})}, .host = "account.test"}};
  net::ClientOptions options() {
    return {.proxy = net::ProxySetting::none(),
            .ca_pem = ca.certificate_pem(),
            .resolve = {test_net::resolve_to_loopback("account.test", server.port())}};
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, HttpClientTls, ::testing::Bool(), transport_name);

TEST_P(HttpClientTls, TrustsOnlyTheConfiguredCa) {
  server.on("/api", Reply{.body = "secure"});
  auto ok = run(rt, fetch(client(options()), {.url = server.url("/api")}));
  ASSERT_TRUE(ok.response) << ok.response.error().to_string();
  EXPECT_EQ(*ok.body, "secure");

  test_net::TestCa other;
  auto wrong_opts = options();
  wrong_opts.ca_pem = other.certificate_pem();
  auto wrong = run(rt, fetch(client(wrong_opts), {.url = server.url("/api")}));
  ASSERT_FALSE(wrong.response);
  EXPECT_TRUE(wrong.response.error().is_connect());

  auto system_opts = options();
  system_opts.ca_pem.clear();
  auto system = run(rt, fetch(client(system_opts), {.url = server.url("/api")}));
  EXPECT_FALSE(system.response.has_value());

  // A CA file works the same as the PEM text.
  auto dir = std::filesystem::temp_directory_path() / ("net-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file_opts = options();
  file_opts.ca_pem.clear();
  file_opts.ca_file = ca.write_ca_file(dir);
  auto f = run(rt, fetch(client(file_opts), {.url = server.url("/api")}));
  EXPECT_TRUE(f.response.has_value());

  // An extra CA is trusted beside the system's store; the system's store alone still refuses.
  auto extra_opts = options();
  extra_opts.ca_pem.clear();
  extra_opts.extra_ca_file = ca.write_ca_file(dir);
  auto extra = run(rt, fetch(client(extra_opts), {.url = server.url("/api")}));
  ASSERT_TRUE(extra.response) << extra.response.error().to_string();
  EXPECT_EQ(*extra.body, "secure");
  auto other_dir = dir / "other";
  std::filesystem::create_directories(other_dir);
  extra_opts.extra_ca_file = other.write_ca_file(other_dir);
  auto refused = run(rt, fetch(client(extra_opts), {.url = server.url("/api")}));
  ASSERT_FALSE(refused.response);
  EXPECT_TRUE(refused.response.error().is_connect());
  std::filesystem::remove_all(dir);

  EXPECT_FALSE(net::Client::build({.ca_file = "/nonexistent/ca.pem"}).has_value());
}

TEST_P(HttpClientTls, NameOverridesBelongToTheirClient) {
  server.on("/api", Reply{.body = "x"});
  auto with = client(options());
  auto ok = run(rt, fetch(with, {.url = server.url("/api")}));
  ASSERT_TRUE(ok.response);
  auto without_opts = options();
  without_opts.resolve.clear();
  without_opts.connect_timeout = 2000ms;
  auto bad = run(rt, fetch(client(without_opts), {.url = server.url("/api")}));
  ASSERT_FALSE(bad.response);  // account.test does not resolve for a client without the override
  EXPECT_TRUE(bad.response.error().is_connect());
}

// A kept TLS connection the server has closed is written to by the next request: the first record
// draws a reset, and the write of the next one fails. That failure is an error the client handles
// (it sends the request again on a fresh connection), never a SIGPIPE that ends the process.
TEST_P(HttpClientTls, AKeptConnectionClosedByTheServerIsSentAgainWithoutASignal) {
  namespace asio = boost::asio;
  const net::TlsIdentity id = ca.issue({"account.test"});
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned port = acceptor.local_endpoint().port();
  const auto big = std::make_shared<const std::string>(48 * 1024, 'x');  // three TLS records
  std::atomic<bool> closed{false};
  std::thread server_thread([&] {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(id.certificate_chain_pem));
    tls.use_private_key(asio::buffer(id.private_key_pem), asio::ssl::context::pem);
    for (int n = 0; n < 2; ++n) {
      asio::ssl::stream<asio::ip::tcp::socket> s(io, tls);
      boost::system::error_code ec;
      acceptor.accept(s.next_layer(), ec);
      s.handshake(asio::ssl::stream_base::server, ec);
      std::string in;
      const std::size_t head = asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
      if (n == 1 && in.size() < head + big->size())
        asio::read(s, asio::dynamic_buffer(in), asio::transfer_exactly(head + big->size() - in.size()), ec);
      const std::string body = n == 0 ? "first" : "second";
      asio::write(s,
                  asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body),
                  ec);
      if (n == 0) {
        s.next_layer().close(ec);  // a plain close, while the client keeps the connection
        closed = true;
      }
    }
  });
  auto o = options();
  o.resolve = {test_net::resolve_to_loopback("account.test", port)};
  auto c = client(o);
  const std::string url = "https://account.test:" + std::to_string(port) + "/r";
  auto first = run(rt, fetch(c, {.url = url}));
  ASSERT_TRUE(first.response) << first.response.error().to_string();
  EXPECT_EQ(*first.body, "first");
  while (!closed)
    std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // for the close to reach the client's socket
  auto second = run(rt, fetch(c, {.method = "POST", .url = url, .body = big}));
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // ends a wait for a connection that never came
  server_thread.join();
  ASSERT_TRUE(second.response) << second.response.error().to_string();
  EXPECT_EQ(*second.body, "second");
}

TEST(HttpClientProxy, ExplicitEnvironmentAndNone) {
  runtime::Runtime rt{runtime::Options{.workers = 1, .blocking_threads = 1}};
  ScriptedServer origin;
  ScriptedServer proxy;
  origin.on("/x", Reply{.body = "direct"});
  // A plain-http proxy gets the absolute-form target.
  proxy.on("http://origin.test:" + std::to_string(origin.port()) + "/x", Reply{.body = "via proxy"});
  std::string target = "http://origin.test:" + std::to_string(origin.port()) + "/x";
  std::vector<std::string> resolve{test_net::resolve_to_loopback("origin.test", origin.port())};

  auto via = run(
      rt,
      fetch(net::Client::build({.proxy = net::ProxySetting::to(proxy.url("/")), .resolve = resolve}).value(),
            {.url = target}));
  ASSERT_TRUE(via.response) << via.response.error().to_string();
  EXPECT_EQ(*via.body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, target);

  ::setenv("http_proxy", proxy.url("/").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto env = run(rt, fetch(net::Client::build({.resolve = resolve}).value(), {.url = target}));
  auto none =
      run(rt, fetch(net::Client::build({.proxy = net::ProxySetting::none(), .resolve = resolve}).value(),
                    {.url = target}));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(env.response);
  EXPECT_EQ(*env.body, "via proxy");
  ASSERT_TRUE(none.response);
  EXPECT_EQ(*none.body, "direct");

  EXPECT_FALSE(net::Client::build({.proxy = net::ProxySetting::to("not a url")}).has_value());

  // The client's own connections stand aside wherever a proxy is in use, and only there.
  auto own = [&](net::ClientOptions o) {
    o.resolve = resolve;
    return run(rt, fetch(net::build_with_own_connections(std::move(o)).value(), {.url = target}));
  };
  ::setenv("http_proxy", proxy.url("/").c_str(), 1);
  auto own_env = own({});
  ::unsetenv("http_proxy");
  auto own_explicit = own({.proxy = net::ProxySetting::to(proxy.url("/"))});
  auto own_none = own({.proxy = net::ProxySetting::none()});
  auto own_clean_env = own({});
  for (auto* g : {&own_env, &own_explicit, &own_none, &own_clean_env})
    ASSERT_TRUE(g->response) << g->response.error().to_string();
  EXPECT_EQ(*own_env.body, "via proxy");
  EXPECT_EQ(*own_explicit.body, "via proxy");
  EXPECT_EQ(*own_none.body, "direct");
  EXPECT_EQ(*own_clean_env.body, "direct");
}

}  // namespace
