// The proxy's server side over real sockets: the connection limit, the head time-out, heads that never
// reach the router, credentials and Host compared with the bytes sent, connections kept only for
// requests with the local credential, the pre-check before any body byte, passed headers without
// control bytes, streamed replies cut visibly, the request log, and the handle's release.
//
// Route handlers are not part of these tests: a small stand-in handler behind the real admission
// checks the local credential, pre-checks the declared length, reads the body and answers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/net/raw_client.hpp"
#include "fixtures/net/scripted_server.hpp"
#include "gateway/proxy_server.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace proxy = lyceo_gateway::proxy;
using namespace std::chrono_literals;
using test_net::RawClient;

// A reply that sends two pieces and then fails.
class CutStream final : public proxy::BodyStream {
 public:
  runtime::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (sent_ < 2)
      co_return std::optional<std::string>(sent_++ == 0 ? "one" : "two");
    co_return std::unexpected(std::string("the gateway went quiet"));
  }
  int sent_ = 0;
};

// A reply streamed in two pieces that then ends.
class TwoPieces final : public proxy::BodyStream {
 public:
  runtime::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (sent_ < 2)
      co_return std::optional<std::string>(sent_++ == 0 ? "one" : "two");
    co_return std::optional<std::string>();
  }
  int sent_ = 0;
};

// A long reply: `left` pieces of 64 KiB, more than the sockets between the proxy and its client hold.
class ManyPieces final : public proxy::BodyStream {
 public:
  explicit ManyPieces(int pieces) : left_(pieces) {}
  runtime::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (left_-- > 0)
      co_return std::optional<std::string>(std::string(64 * 1024, 'x'));
    co_return std::optional<std::string>();
  }
  int left_;
};

// Requests whose body the stand-in route is reading (their connections are busy, not waiting for a head).
std::atomic<int> bodies_being_read{0};

runtime::Task<proxy::RouteOutcome> stand_in_route(std::shared_ptr<proxy::ProxyState> st, proxy::Route row,
                                                  proxy::Request request) {
  if (!proxy::check_local_credential(*st, request))
    co_return proxy::error_reply(row.label, proxy::errors::kLocalAuth);
  if (auto refused = proxy::check_declared_length(request, row.body_limit, row.label))
    co_return std::move(*refused);
  ++bodies_being_read;
  auto body = co_await proxy::read_body(*st, request, row);
  --bodies_being_read;
  if (!body)
    co_return std::move(body.error());
  proxy::RouteOutcome out;
  out.route = row.label;
  out.upstream = 201;
  out.attempts = 1;
  // A streamed reply of the status the test asks for, as the upstream exchange relays one.
  if (auto pieces = proxy::header_value(request.headers, "x-stand-in-pieces"))
    out.response = proxy::reply_from_parts(200, net::Headers{{"Content-Type", "text/plain"}},
                                           std::make_unique<ManyPieces>(std::stoi(std::string(*pieces))));
  else if (auto status = proxy::header_value(request.headers, "x-stand-in-status"))
    out.response = proxy::reply_from_parts(static_cast<std::uint16_t>(std::stoi(std::string(*status))),
                                           net::Headers{{"Content-Type", "application/json"}},
                                           std::make_unique<TwoPieces>());
  else if (row.id == proxy::RouteId::chat)
    out.response = proxy::reply_from_parts(200, net::Headers{{"Content-Type", "text/event-stream"}},
                                           std::make_unique<CutStream>());
  else
    out.response = proxy::reply_from_parts(200, net::Headers{{"Content-Type", "text/plain"}},
                                           "got " + std::to_string((*body)->size()));
  // A request id as the gateway's reply carries one, passed on to the local service: "r", the byte
  // of the code asked for, "1" (the request itself may not carry control bytes).
  if (auto byte = proxy::header_value(request.headers, "x-stand-in-request-id-byte"))
    out.response.headers.add("x-request-id",
                             "r" + std::string(1, static_cast<char>(std::stoi(std::string(*byte)))) + "1");
  co_return out;
}

// The TCP sockets on 127.0.0.1:`port` that are open (a listener or a connection that has not closed;
// one in TIME_WAIT has).
int open_sockets_of(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  int n = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state != "06")
      ++n;
  }
  return n;
}

// Clients without the local credential, on a thread of their own until destroyed: each pipelines
// requests far ahead (the server always has the next one at hand), reads every reply and sends
// another for each, and connects again at once when its connection ends.
class CredentiallessCrowd {
 public:
  CredentiallessCrowd(std::uint16_t port, std::string request, int clients)
      : port_(port), request_(std::move(request)), clients_(static_cast<std::size_t>(clients)) {
    thread_ = std::thread([this] { run(); });
  }
  ~CredentiallessCrowd() {
    stop_ = true;
    thread_.join();
    for (auto& c : clients_)
      if (c.fd >= 0)
        ::close(c.fd);
  }
  // The replies read so far, and the connections made.
  long replies() const { return replies_.load(); }
  long connections() const { return connections_.load(); }

 private:
  struct Client {
    int fd = -1;
    bool connecting = false;
    std::string tail;  // the end of what was read, where a status line may begin
  };
  void connect(Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const int r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    c.connecting = r != 0 && errno == EINPROGRESS;
    if (r != 0 && !c.connecting)
      drop(c);
    else if (!c.connecting)
      started(c);
  }
  void started(Client& c) {
    ++connections_;
    c.connecting = false;
    c.tail.clear();
    send(c, 128);
  }
  void send(Client& c, int requests) {
    std::string out;
    for (int i = 0; i < requests; ++i)
      out += request_;
    (void)::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);  // a full buffer: the next reply sends more
  }
  void drop(Client& c) {
    ::close(c.fd);
    c.fd = -1;
  }
  void run() {
    std::vector<pollfd> fds(clients_.size());
    char buf[64 * 1024];
    while (!stop_) {
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].fd < 0)
          connect(clients_[i]);
        fds[i] = {clients_[i].fd, static_cast<short>(clients_[i].connecting ? POLLOUT : POLLIN), 0};
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0)
        continue;
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if (c.fd < 0 || fds[i].revents == 0)
          continue;
        if (c.connecting) {
          int error = 0;
          socklen_t len = sizeof error;
          if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            drop(c);
          else
            started(c);
          continue;
        }
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          drop(c);
          continue;
        }
        std::string seen = c.tail + std::string(buf, static_cast<std::size_t>(n));
        int got = 0;
        for (std::size_t at = seen.find("HTTP/1.1 "); at != std::string::npos;
             at = seen.find("HTTP/1.1 ", at + 1))
          ++got;
        replies_ += got;
        c.tail = seen.substr(seen.size() >= 8 ? seen.size() - 8 : 0);
        if (got > 0)
          send(c, got);
      }
    }
  }

  std::uint16_t port_;
  std::string request_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<long> replies_{0}, connections_{0};
  std::thread thread_;
};

class ProxyServerTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds head_timeout = 300ms, std::size_t max_connections = 64,
             std::chrono::milliseconds stalled_write_eviction = 1s,
             std::chrono::milliseconds write_timeout = 30s) {
    proxy::ProxyConfig config;
    config.gateway_url = "https://gateway.test";
    config.head_timeout = head_timeout;
    config.max_connections = max_connections;
    config.stalled_write_eviction = stalled_write_eviction;
    config.write_timeout = write_timeout;
    config.route_override = stand_in_route;
    lyceo_gateway::DesktopCredential first;
    first.key = base::Secret("key");
    first.expires_at = std::chrono::system_clock::now() + 1h;
    first.session_expires_at = first.expires_at;
    auto started = proxy::start(rt, std::move(config), std::move(first));
    ASSERT_TRUE(started) << started.error();
    handle.emplace(std::move(*started));
    port = handle->port();
    host = "127.0.0.1:" + std::to_string(port);
    token = std::string(handle->local_token().expose());
  }
  std::string request(std::string_view method, std::string_view target, std::string extra = {}) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host +
           "\r\nx-api-key: " + token + "\r\n" + extra + "\r\n";
  }
  std::vector<logging::CapturedEvent> request_events() const {
    std::vector<logging::CapturedEvent> out;
    for (auto& e : capture.events())
      if (e.target == "lyceo_gateway::proxy" && e.message == "lyceo proxy request")
        out.push_back(e);
    return out;
  }

  logging::ScopedCapture capture;
  runtime::Runtime rt;
  std::optional<lyceo_gateway::GatewayHandle> handle;
  std::uint16_t port = 0;
  std::string host, token;
};

std::string field(const logging::CapturedEvent& e, std::string_view name) {
  for (const auto& [n, v] : e.fields)
    if (n == name)
      return v;
  return "<absent>";
}

TEST_F(ProxyServerTest, StartsOnLoopbackWithItsOwnToken) {
  start();
  EXPECT_NE(port, 0);
  EXPECT_EQ(handle->v1_url(), "http://127.0.0.1:" + std::to_string(port) + "/v1");
  EXPECT_EQ(handle->state()->host, host);
  EXPECT_EQ(handle->revision(), 0u);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(handle->system_proxy_url(), std::nullopt);
  EXPECT_THROW(RawClient other(port, 0, "127.0.0.2"), std::runtime_error);
}

TEST_F(ProxyServerTest, EachStartHasItsOwnPortAndTokenAndABadOriginStartsNothing) {
  start();
  proxy::ProxyConfig config;
  config.gateway_url = "https://gateway.test";
  auto second = proxy::start(rt, std::move(config), lyceo_gateway::DesktopCredential{});
  ASSERT_TRUE(second);
  EXPECT_NE(second->port(), port);
  EXPECT_NE(second->local_token(), handle->local_token());

  proxy::ProxyConfig bad;
  bad.gateway_url = "https://gateway.test";
  bad.image_url = "http://app.test";
  auto refused = proxy::start(rt, std::move(bad), lyceo_gateway::DesktopCredential{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the image service must be an https origin");
}

TEST_F(ProxyServerTest, ServesKeepAliveRequestsInOrderAndLogsEach) {
  start();
  RawClient c(port);
  c.send(request("GET", "/v1/models") + request("GET", "/nowhere?secret=1") +
         request("POST", "/v1/messages", "Content-Length: 2\r\n") + "{}");
  const std::string got = c.read_until("got 2");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\ndate: "), std::string::npos);
  EXPECT_NE(got.find("got 0"), std::string::npos);
  EXPECT_NE(got.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
  const auto events = request_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, logging::Level::info);
  EXPECT_EQ(field(events[0], "method"), "GET");
  EXPECT_EQ(field(events[0], "path"), "/v1/models");
  EXPECT_EQ(field(events[0], "status"), "200");
  EXPECT_EQ(field(events[0], "upstream"), "Some(201)");
  EXPECT_EQ(field(events[0], "attempts"), "1");
  EXPECT_NE(field(events[0], "elapsed_ms"), "<absent>");
  EXPECT_EQ(field(events[1], "path"), "-");  // never the raw path or its query
  EXPECT_EQ(field(events[1], "upstream"), "None");
  EXPECT_EQ(field(events[1], "attempts"), "0");
  EXPECT_EQ(field(events[2], "method"), "POST");
  EXPECT_EQ(field(events[2], "path"), "/v1/messages");
}

TEST_F(ProxyServerTest, CredentialsAndHostAreTheBytesSent) {
  start();
  const struct {
    std::string bytes;
    std::string_view status_line;
  } cases[] = {
      {request("GET", "/v1/models"), "HTTP/1.1 200 OK"},
      {"GET /v1/models HTTP/1.1\r\nHost: " + host + "\r\nx-api-key: " + token + " \r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"GET /v1/models HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token + " \r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"GET /v1/models HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token + "\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"GET /v1/models HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nx-api-key: " + token +
           "\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"GET /v1/models HTTP/1.1\r\nHost: " + host + " \r\nx-api-key: " + token + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"GET http://" + host + "/v1/models HTTP/1.1\r\nHost: " + host + "\r\nx-api-key: " + token + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    client.send(c.bytes);
    const std::string got = client.read_until("\r\n\r\n");
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.bytes << "\n--\n" << got;
  }
}

// A request without the local credential (none, a wrong one, or one refused before its route is
// looked at) is answered with "connection: close" and its connection ends: a request pipelined
// behind it is not answered. A request with the credential keeps its connection, refused or not.
TEST_F(ProxyServerTest, OnlyARequestWithTheLocalCredentialKeepsItsConnection) {
  start();
  const std::string without = "GET /v1/models HTTP/1.1\r\nHost: " + host + "\r\n";
  const struct {
    const char* name;
    std::string first;
    std::string_view status_line;
    bool kept;
  } cases[] = {
      {"no credential", without + "\r\n", "HTTP/1.1 401 Unauthorized\r\n", false},
      {"a wrong token", without + "x-api-key: " + std::string(43, 'x') + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n", false},
      {"a wrong bearer", without + "Authorization: Bearer " + std::string(43, 'x') + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n", false},
      {"no credential, no such route", "GET /nowhere HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n", false},
      {"no credential, another Host",
       "GET /v1/models HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n", false},
      {"the credential", request("GET", "/v1/models"), "HTTP/1.1 200 OK\r\n", true},
      {"the credential, no such route", request("GET", "/nowhere"), "HTTP/1.1 404 Not Found\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    client.send(c.first + request("POST", "/v1/messages", "Content-Length: 2\r\n") + "{}");
    bool closed = false;
    // Kept: the second reply comes. Not kept: the connection ends after the first (the bound is for a
    // failing run only; the idle cut of a kept connection is 300 ms here).
    const std::string got = c.kept ? client.read_until("got 2", 20'000ms) : client.read(20'000ms, &closed);
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    if (c.kept) {
      EXPECT_EQ(head.find("connection: close"), std::string::npos) << head;
      EXPECT_NE(got.find("got 2"), std::string::npos) << got;
    } else {
      EXPECT_TRUE(closed);
      EXPECT_NE(head.find("\r\nconnection: close\r\n"), std::string::npos) << head;
      EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << "the pipelined request was answered: " << got;
    }
  }
}

// Clients without the credential that pipeline requests and read their refusals are never idle and
// never stalled, so neither eviction rule picks them: only that their connections end after one
// refusal keeps places coming free. 128 of them, each connecting again as soon as its connection
// ends, and a real request is still answered, its connection not given up for one of theirs before
// its loop has read it. (Kept alive, they held the 64 places for most of a minute here, minutes or for
// good elsewhere; a real request is answered in well under a second. The bound tells the two apart
// with room for a loaded machine.)
TEST_F(ProxyServerTest, ClientsWithoutTheCredentialHoldNoPlaceFromARealRequest) {
  start(10s);
  {
    CredentiallessCrowd crowd(port, "GET /v1/models HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 128);
    // Every client at it: more refusals read than there are places, clients or connections so far.
    ASSERT_TRUE(
        test_net::eventually([&] { return crowd.replies() >= 512 && crowd.connections() >= 128; }, 60s))
        << crowd.replies() << " replies, " << crowd.connections() << " connections";
    // A sound proxy answers in a fraction of a second even on a busy machine; one whose places the
    // crowd holds took tens of seconds.
    RawClient real(port);
    real.send(request("GET", "/v1/models"));
    const std::string got = real.read_until("got 0", 5'000ms);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 200);
    EXPECT_EQ(got.find("connection: close"), std::string::npos) << got;
  }
  // The connections the crowd left behind answer what they had read, on the proxy's loops, which
  // outlive this test: they have all ended before the next test counts its requests.
  handle.reset();
  EXPECT_TRUE(test_net::eventually([&] { return open_sockets_of(port) == 0; }, 60s));
}

// A header the proxy passes on from the gateway's reply reaches the local service with visible
// characters, spaces and tabs only: one that holds another control byte (vertical tab, form feed, DEL,
// escape) makes the reply the server's bodiless 500, as a line break does, whole or streamed.
TEST_F(ProxyServerTest, APassedHeaderWithAControlByteNeverReachesTheLocalService) {
  start();
  for (std::string_view kind : {"whole", "stream"}) {
    const std::string streamed = kind == "stream" ? "x-stand-in-status: 200\r\n" : "";
    for (int fine : {'\t', ' ', '~'}) {
      RawClient c(port);
      c.send(request("GET", "/v1/models",
                     streamed + "x-stand-in-request-id-byte: " + std::to_string(fine) + "\r\n"));
      const std::string got = c.read_until("\r\n\r\n");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << kind << ": " << got;
      EXPECT_NE(got.find("\r\nx-request-id: r" + std::string(1, static_cast<char>(fine)) + "1\r\n"),
                std::string::npos)
          << kind << ": " << got;
    }
    for (int bad : {0x0B, 0x0C, 0x7F, 0x1B}) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(bad));
      RawClient c(port);
      c.send(request("GET", "/v1/models",
                     streamed + "x-stand-in-request-id-byte: " + std::to_string(bad) + "\r\n"));
      bool closed = false;
      const std::string got = c.read(5'000ms, &closed);
      EXPECT_TRUE(closed);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << got;
      EXPECT_EQ(got.find(static_cast<char>(bad)), std::string::npos) << got;
      EXPECT_EQ(got.find("x-request-id"), std::string::npos) << got;
    }
  }
}

TEST_F(ProxyServerTest, AnOversizedDeclaredBodyIsRefusedBeforeItIsSent) {
  start();
  RawClient c(port);
  c.send(request("POST", "/v1/messages", "Content-Type: application/json\r\nContent-Length: 67108865\r\n"));
  bool closed = false;
  const std::string got = c.read(2000ms, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << got;
  EXPECT_NE(got.find(R"("message":"The request is too large")"), std::string::npos);
  EXPECT_TRUE(closed);  // the unread body cannot be skipped
  EXPECT_EQ(handle->state()->in_flight.load(), 0u);
}

TEST_F(ProxyServerTest, MalformedHeadsAndTheHttp2PrefaceNeverReachTheRouter) {
  start();
  const struct {
    std::string bytes;
    std::string_view status_line;  // empty: closed without a reply
  } cases[] = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /v1/models HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"GET / HTTP/1.1\r\nHost: " + host + "\r\nX: " + std::string(70000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    client.send(c.bytes);
    bool closed = false;
    const std::string got = client.read(2000ms, &closed);
    EXPECT_TRUE(closed) << c.status_line;
    if (c.status_line.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_TRUE(got.starts_with(c.status_line)) << got.substr(0, 80);
  }
  EXPECT_TRUE(request_events().empty());
}

TEST_F(ProxyServerTest, ASlowHeadIsCutAtTheLimitWithoutAReply) {
  start(300ms);
  {
    RawClient partial(port);
    partial.send("GET /v1/models HTTP/1.1\r\nHost: " + host + "\r\n");  // never finished
    bool closed = false;
    EXPECT_EQ(partial.read(2000ms, &closed), "");
    EXPECT_TRUE(closed);
  }
  {
    // An idle keep-alive connection is cut the same way after its reply.
    RawClient idle(port);
    idle.send(request("GET", "/v1/models"));
    EXPECT_NE(idle.read_until("got 0").find("got 0"), std::string::npos);
    bool closed = false;
    EXPECT_EQ(idle.read(2000ms, &closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(request_events().size(), 1u);
}

TEST_F(ProxyServerTest, ACutSlowHeadGivesItsPlaceBack) {
  start(300ms, 1);
  RawClient slow(port);
  slow.send("GET /v1/models HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  RawClient next(port);
  next.send(request("GET", "/v1/models"));
  const std::string got = next.read_until("got 0", 3000ms);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
}

TEST_F(ProxyServerTest, The65thConnectionWaitsWhileAll64AreBusyWithRequests) {
  start(10s);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    // Busy: the head is in, the body is still being read.
    held.back()->send(request("POST", "/v1/messages", "Content-Length: 4\r\n") + "ab");
  }
  for (int i = 0; i < 1000 && bodies_being_read.load() < 64; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(bodies_being_read.load(), 64);
  RawClient waiting(port);  // the kernel completes the handshake; the proxy does not accept it
  waiting.send(request("GET", "/v1/models"));
  EXPECT_EQ(waiting.read(400ms), "");
  // No busy connection gave way to the newcomer: each still gets its reply.
  for (auto& c : held)
    c->send("cd");
  for (auto& c : held)
    EXPECT_NE(c->read_until("got 4").find("got 4"), std::string::npos);
  const std::string got = waiting.read_until("got 0", 3000ms);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
}

// Silent connections cannot keep a real request out: when all 64 places are taken, the connection
// that has waited longest for its head is closed for the newcomer. The head time-out is five minutes,
// far beyond every wait here, so only that can have made room; the waits are generous, for a busy
// machine (each ends as soon as what it waits for is in).
TEST_F(ProxyServerTest, SilentConnectionsGiveWayOldestFirstToARealRequest) {
  start(300s);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 256; ++i)
    silent.push_back(std::make_unique<RawClient>(port));
  RawClient real(port);
  real.send(request("GET", "/v1/models"));
  const std::string got = real.read_until("got 0", 60'000ms);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  // The oldest were closed without a reply; the newest are still open (63 places besides the real
  // request's; the order between connections accepted a moment apart is left some room).
  for (int i = 0; i < 128; ++i) {
    bool closed = false;
    EXPECT_EQ(silent[i]->read(20'000ms, &closed), "") << i;
    EXPECT_TRUE(closed) << i;
  }
  for (int i = 256 - 32; i < 256; ++i) {
    bool closed = true;
    EXPECT_EQ(silent[i]->read(1ms, &closed), "") << i;
    EXPECT_FALSE(closed) << i;
  }
  // The real client's connection stays usable, and so does a silent one that speaks at last.
  real.send(request("GET", "/v1/models"));
  EXPECT_NE(real.read_until("got 0", 20'000ms).find("got 0"), std::string::npos);
  silent.back()->send(request("GET", "/v1/models"));
  EXPECT_NE(silent.back()->read_until("got 0", 20'000ms).find("got 0"), std::string::npos);
}

// Clients that pipeline requests for long replies and never read them hold their places only until
// their writes have taken nothing for a while (a second in the product, a tenth here); then the longest
// stalled gives way, as a silent connection does, long before the write time-out (five minutes here)
// would free it. Each reply first fills the sockets' buffers, which takes a while on a busy machine:
// the bounds are generous.
TEST_F(ProxyServerTest, ClientsThatNeverReadGiveWayToARealRequest) {
  start(10s, 64, 100ms, 300s);
  std::string pipelined;
  while (pipelined.size() < 64 * 1024)
    pipelined += request("GET", "/v1/models", "x-stand-in-pieces: 256\r\n");
  std::vector<std::unique_ptr<RawClient>> attackers;
  for (int i = 0; i < 256; ++i) {
    attackers.push_back(std::make_unique<RawClient>(port, 4096));
    attackers.back()->send(pipelined);  // and never read
  }
  RawClient real(port);
  real.send(request("GET", "/v1/models"));
  const std::string got = real.read_until("got 0", 60'000ms);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 200);
  // Every client had a place in turn; all but a place's worth were closed (reset: the proxy had not
  // read all they sent).
  auto reset = [&] {
    int n = 0;
    for (auto& a : attackers) {
      pollfd p{a->fd(), 0, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)))
        ++n;
    }
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (reset() < 256 + 1 - 64 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(reset(), 256 + 1 - 64);
  real.send(request("GET", "/v1/models"));
  EXPECT_NE(real.read_until("got 0", 60'000ms).find("got 0"), std::string::npos);
}

TEST_F(ProxyServerTest, AStreamedReplyIsChunkedAndACutShows) {
  start();
  RawClient c(port);
  c.send(request("POST", "/v1/chat/completions", "Content-Length: 0\r\n"));
  bool closed = false;
  const std::string got = c.read(2000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("transfer-encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("3\r\none\r\n3\r\ntwo\r\n")) << got;  // no final chunk
  ASSERT_EQ(request_events().size(), 1u);
  EXPECT_EQ(field(request_events()[0], "path"), "/v1/chat/completions");
}

// A relayed reply that carries no body leaves as a head alone, its pieces dropped and no final chunk
// sent: the next reply on the connection follows the blank line at once. After an interim reply,
// which no final one can follow here, the connection closes.
TEST_F(ProxyServerTest, BodilessRelayedRepliesLeaveAsAHeadAlone) {
  start();
  const struct {
    std::string_view method, status, status_line;
  } cases[] = {
      {"GET", "204", "HTTP/1.1 204 No Content\r\n"}, {"GET", "304", "HTTP/1.1 304 Not Modified\r\n"},
      {"HEAD", "200", "HTTP/1.1 200 OK\r\n"},        {"HEAD", "204", "HTTP/1.1 204 No Content\r\n"},
      {"GET", "100", "HTTP/1.1 100 Continue\r\n"},   {"GET", "101", "HTTP/1.1 101 Switching Protocols\r\n"},
      {"GET", "102", "HTTP/1.1 102 Processing\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.status));
    const bool interim = c.status.starts_with('1');
    RawClient client(port);
    // The model routes take no HEAD; the archive's does.
    const std::string_view target = c.method == "HEAD" ? "/archive/blobs/x" : "/v1/models";
    client.send(request(c.method, target, "x-stand-in-status: " + std::string(c.status) + "\r\n") +
                request("GET", "/v1/models"));
    bool closed = false;
    const std::string got = interim ? client.read(2000ms, &closed) : client.read_until("got 0");
    const std::size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    const std::string head = got.substr(0, end + 4), rest = got.substr(end + 4);
    EXPECT_TRUE(head.starts_with(c.status_line)) << head;
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    if (interim) {
      EXPECT_TRUE(closed);
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
    }
  }
}

TEST_F(ProxyServerTest, ReleasingTheHandleClosesTheListenerButNotRunningConnections) {
  start(10s);
  RawClient open(port);
  open.send(request("GET", "/v1/models"));
  ASSERT_NE(open.read_until("got 0").find("got 0"), std::string::npos);
  handle.reset();
  // The listener closes with the accept loop, a moment after the release.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    try {
      RawClient late(port);
      std::this_thread::sleep_for(10ms);
    } catch (const std::runtime_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  open.send(request("GET", "/v1/models"));
  EXPECT_NE(open.read_until("got 0").find("got 0"), std::string::npos);
}

}  // namespace
