// The client's own connections against upstreams that misbehave on purpose, over raw sockets: bytes
// nobody asked for on a kept connection, a close-delimited body cut without TLS's close_notify, a
// body's last records arriving with the end of the stream, and a connect deadline that expires in the
// same turn of the event loop as the connect it bounds.

#include "net/own_connections.hpp"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/net/scripted_server.hpp"
#include "fixtures/net/test_ca.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using runtime::Task;

// One exchange with its body read whole.
struct Got {
  std::expected<net::Response, net::Error> response;
  std::optional<std::expected<std::string, net::Error>> body;
};

Task<Got> fetch(net::Client client, net::Request req) {
  auto r = co_await client.send(std::move(req));
  Got g{std::move(r), std::nullopt};
  if (g.response)
    g.body = co_await g.response->read_all(1 << 20);
  co_return g;
}

std::string reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// An upstream driven step by step from the test: it accepts, reads heads and writes exactly what the
// test says, on plain TCP or TLS, so that it can do what no well-behaved server does. Its TLS runs
// over memory buffers: what it writes leaves when the test says, so records written apart can reach
// the client in one flight.
class RawUpstream {
 public:
  explicit RawUpstream(const net::TlsIdentity* identity)
      : tls_(identity != nullptr),
        ctx_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (identity) {
      ctx_.use_certificate_chain(asio::buffer(identity->certificate_chain_pem));
      ctx_.use_private_key(asio::buffer(identity->private_key_pem), asio::ssl::context::pem);
    }
  }
  unsigned port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connections() const { return sides_.size(); }

  // Takes the next connection (and its TLS handshake) within `wait`; false when none came.
  bool accept(std::chrono::milliseconds wait = 5000ms) {
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1)
      return false;
    auto side = std::make_unique<Side>(io_);
    boost::system::error_code ec;
    acceptor_.accept(side->s, ec);
    if (ec || (tls_ && !side->handshake(ctx_)))
      return false;
    sides_.push_back(std::move(side));
    return true;
  }
  std::string read_head(std::size_t i) {
    Side& side = *sides_.at(i);
    std::size_t end;
    while ((end = side.in.find("\r\n\r\n")) == std::string::npos)
      if (!side.read_more())
        return {};
    std::string head = side.in.substr(0, end + 4);
    side.in.erase(0, end + 4);
    return head;
  }
  // Writes `bytes` (over TLS, as one record) and sends it at once.
  void write(std::size_t i, std::string_view bytes) {
    write_held(i, bytes);
    ASSERT_TRUE(sides_.at(i)->send_held());
  }
  // Over TLS: makes the record but holds it, to leave with the next write or the close.
  void write_held(std::size_t i, std::string_view bytes) {
    Side& side = *sides_.at(i);
    if (!tls_) {
      side.held += bytes;
      return;
    }
    ASSERT_EQ(SSL_write(side.ssl, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    side.take_output();
  }
  // Waits until the client's end has acknowledged every byte written: they are in its socket then.
  void wait_delivered(std::size_t i) {
    const int fd = sides_.at(i)->s.native_handle();
    const auto until = std::chrono::steady_clock::now() + 5000ms;
    int unacknowledged = 1;
    while (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(unacknowledged, 0);
  }
  // Ends the connection: over TLS with or without a close_notify first. What was held leaves with
  // the close_notify, in one send, and the end of the stream follows it.
  void close(std::size_t i, bool close_notify) {
    Side& side = *sides_.at(i);
    if (tls_ && close_notify) {
      SSL_shutdown(side.ssl);  // the close_notify; the client's is not waited for
      side.take_output();
    }
    EXPECT_TRUE(side.send_held());
    boost::system::error_code ec;
    side.s.shutdown(tcp::socket::shutdown_both, ec);
    side.s.close(ec);
  }
  // Whether the client closed connection `i` without sending a byte more, within `wait`.
  bool closed_without_a_byte(std::size_t i, std::chrono::milliseconds wait = 5000ms) {
    const int fd = sides_.at(i)->s.native_handle();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1)
      return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  struct Side {
    explicit Side(asio::io_context& io) : s(io) {}
    ~Side() {
      if (ssl)
        SSL_free(ssl);  // and its buffers
    }
    tcp::socket s;
    SSL* ssl = nullptr;
    BIO* from_client = nullptr;  // bytes received, for the TLS layer to read
    BIO* to_client = nullptr;    // what the TLS layer wrote, not yet taken
    std::string in;              // plain bytes read
    std::string held;            // bytes to send

    bool handshake(asio::ssl::context& ctx) {
      ssl = SSL_new(ctx.native_handle());
      from_client = BIO_new(BIO_s_mem());
      to_client = BIO_new(BIO_s_mem());
      SSL_set_bio(ssl, from_client, to_client);
      SSL_set_accept_state(ssl);
      for (;;) {
        const int r = SSL_do_handshake(ssl);
        take_output();
        if (!send_held())
          return false;
        if (r == 1)
          return true;
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !receive())
          return false;
      }
    }
    void take_output() {
      char buf[16 * 1024];
      int n;
      while ((n = BIO_read(to_client, buf, sizeof buf)) > 0)
        held.append(buf, static_cast<std::size_t>(n));
    }
    bool send_held() {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(held), ec);  // one send of the whole buffer on loopback
      held.clear();
      return !ec;
    }
    // Some bytes from the socket, within five seconds; false at its end.
    bool receive() {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1)
        return false;
      char buf[16 * 1024];
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0)
        return false;
      if (!ssl) {
        in.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      BIO_write(from_client, buf, static_cast<int>(n));
      return true;
    }
    bool read_more() {
      if (!ssl)
        return receive();
      for (;;) {
        char buf[16 * 1024];
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          in.append(buf, static_cast<std::size_t>(n));
          return true;
        }
        take_output();
        if (!send_held() || SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !receive())
          return false;
      }
    }
  };
  bool tls_;
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<Side>> sides_;
};

class OwnConnections : public ::testing::Test {
 protected:
  net::Client client(bool tls, unsigned port) {
    net::ClientOptions o{.proxy = net::ProxySetting::none()};
    if (tls) {
      o.ca_pem = ca.certificate_pem();
      o.resolve = {test_net::resolve_to_loopback("gateway.test", port)};
    }
    return net::build_with_own_connections(std::move(o)).value();
  }
  static std::string url(bool tls, unsigned port, std::string_view path) {
    return (tls ? "https://gateway.test:" : "http://127.0.0.1:") + std::to_string(port) + std::string(path);
  }
  // The exchange runs on the runtime while the test thread plays the upstream.
  std::future<Got> start(const net::Client& c, std::string u) {
    return std::async(std::launch::async, [this, c, u] {
      auto r = runtime::block_on(rt, fetch(c, {.url = u}));
      if (!r)
        throw std::runtime_error(r.error().message);
      return std::move(*r);
    });
  }

  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
  test_net::TestCa ca;
  const net::TlsIdentity identity = ca.issue({"gateway.test"});
};

// What a lying upstream sends on a kept connection while the client has it idle: a reply nobody
// asked for (the connection left open), or a 408 and a close. Either would have been taken for the
// next request's reply, and every later reply on that connection would have been one behind.
struct IdleBytes {
  const char* name;
  bool tls;
  std::string bytes;
  bool then_close;
};

TEST_F(OwnConnections, BytesAKeptConnectionGotWhileIdleAreNobodysReply) {
  const std::vector<IdleBytes> cases = {
      {"an unasked reply", false, reply("unasked"), false},
      {"an unasked reply over TLS", true, reply("unasked"), false},
      {"a 408 and a close", false,
       "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"a 408 and a close over TLS", true,
       "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawUpstream up(k.tls ? &identity : nullptr);
    auto c = client(k.tls, up.port());
    const std::string models = url(k.tls, up.port(), "/v1/models");

    auto first = start(c, models);
    ASSERT_TRUE(up.accept());
    EXPECT_TRUE(up.read_head(0).starts_with("GET /v1/models HTTP/1.1\r\n"));
    up.write(0, reply("first"));
    Got g1 = first.get();
    ASSERT_TRUE(g1.response) << g1.response.error().to_string();
    EXPECT_EQ(g1.body->value(), "first");

    // The connection is kept, idle: the upstream speaks unasked, and the bytes reach the client.
    up.write(0, k.bytes);
    up.wait_delivered(0);
    if (k.then_close)
      up.close(0, false);

    auto second = start(c, models);
    const bool fresh = up.accept();
    if (fresh) {
      EXPECT_TRUE(up.read_head(1).starts_with("GET /v1/models HTTP/1.1\r\n"));
      up.write(1, reply("second"));
    }
    Got g2 = second.get();
    ASSERT_TRUE(fresh) << "the request went on the kept connection and got: "
                       << (g2.body && *g2.body ? **g2.body : std::string("(no body)"));
    ASSERT_TRUE(g2.response) << g2.response.error().to_string();
    EXPECT_EQ(g2.response->status(), 200);
    EXPECT_EQ(g2.body->value(), "second");
    if (!k.then_close) {
      EXPECT_TRUE(up.closed_without_a_byte(0));  // given up without a request written on it
    }

    // The fresh connection is kept in turn, and its replies are in step.
    auto third = start(c, models);
    EXPECT_TRUE(up.read_head(1).starts_with("GET /v1/models HTTP/1.1\r\n"));
    up.write(1, reply("third"));
    Got g3 = third.get();
    ASSERT_TRUE(g3.response) << g3.response.error().to_string();
    EXPECT_EQ(g3.body->value(), "third");
    EXPECT_EQ(up.connections(), 2u);
  }
}

// A body without a length ends where the server closes the connection. Over TLS that close is its
// close_notify: a stream cut without one may have lost the body's end, and is a failed body, as a cut
// body of a known length is.
struct CloseCase {
  const char* name;
  bool tls;
  bool close_notify;
  bool complete;
};

TEST_F(OwnConnections, ABodyWithoutALengthIsCompleteOnlyAtACleanClose) {
  const std::vector<CloseCase> cases = {
      {"plain TCP, closed", false, false, true},
      {"TLS, closed with close_notify", true, true, true},
      {"TLS, cut without close_notify", true, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawUpstream up(k.tls ? &identity : nullptr);
    auto c = client(k.tls, up.port());
    auto got = start(c, url(k.tls, up.port(), "/v1/messages"));
    ASSERT_TRUE(up.accept());
    EXPECT_FALSE(up.read_head(0).empty());
    up.write(0, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\nevent: one\n\nevent: tw");
    up.wait_delivered(0);
    up.close(0, k.close_notify);
    Got g = got.get();
    ASSERT_TRUE(g.response) << g.response.error().to_string();
    ASSERT_TRUE(g.body.has_value());
    if (k.complete) {
      ASSERT_TRUE(*g.body) << g.body->error().to_string();
      EXPECT_EQ(**g.body, "event: one\n\nevent: tw");
    } else {
      ASSERT_FALSE(*g.body) << "a cut body passed as complete: " << **g.body;
      EXPECT_EQ(g.body->error().kind(), net::ErrorKind::body) << g.body->error().to_string();
    }
  }
}

// The end of a reply and the end of the stream in one flight: the upstream's last records and its
// close_notify (or its last records and the end of the TCP stream, cut) reach the client together, so
// the read that gathers the records meets the end with bytes in hand. Every byte that came before a
// clean close is handed over, whatever the framing; a body without a length cut without close_notify,
// and a body short of its length, still fail.
struct FlightCase {
  const char* name;
  std::string head;               // the reply head, with its framing
  std::string first;              // sent with the head, in a flight of its own
  std::vector<std::string> rest;  // one record each, all in the last flight with the end
  bool close_notify;
  bool complete;
};

TEST_F(OwnConnections, TheLastRecordsAndTheEndOfTheStreamInOneFlightLoseNoByte) {
  std::string body;
  for (int i = 0; body.size() < 3024; ++i)
    body += "data: " + std::to_string(i) + "\n\n";
  body.resize(3024);
  const std::string first = body.substr(0, 13), second = body.substr(13, 1500), third = body.substr(1513);
  auto chunk = [](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  const std::string no_length = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: 3024\r\n\r\n";
  const std::string longer = "HTTP/1.1 200 OK\r\nContent-Length: 3025\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<FlightCase> cases = {
      {"no length, close_notify", no_length, first, {second, third}, true, true},
      {"no length, cut without close_notify", no_length, first, {second, third}, false, false},
      {"a length, close_notify", length, first, {second, third}, true, true},
      {"a length, cut after its last byte", length, first, {second, third}, false, true},
      {"a length one byte more, close_notify", longer, first, {second, third}, true, false},
      {"chunked, close_notify",
       chunked,
       chunk(first),
       {chunk(second), chunk(third) + "0\r\n\r\n"},
       true,
       true},
      {"chunked, cut after the last chunk",
       chunked,
       chunk(first),
       {chunk(second), chunk(third) + "0\r\n\r\n"},
       false,
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawUpstream up(&identity);
    auto c = client(true, up.port());
    auto got = start(c, url(true, up.port(), "/v1/messages"));
    ASSERT_TRUE(up.accept());
    EXPECT_FALSE(up.read_head(0).empty());
    up.write(0, k.head + k.first);
    up.wait_delivered(0);
    for (const auto& record : k.rest)
      up.write_held(0, record);
    up.close(0, k.close_notify);
    Got g = got.get();
    if (!g.response || !g.body) {
      ADD_FAILURE() << "no reply: " << (g.response ? "" : g.response.error().to_string());
      continue;
    }
    if (k.complete) {
      if (!*g.body) {
        ADD_FAILURE() << g.body->error().to_string();
        continue;
      }
      EXPECT_EQ(g.body->value().size(), body.size());
      EXPECT_TRUE(**g.body == body);
    } else if (*g.body) {
      ADD_FAILURE() << "a cut body passed as complete: " << g.body->value().size() << " bytes";
    } else {
      EXPECT_EQ(g.body->error().kind(), net::ErrorKind::body) << g.body->error().to_string();
    }
  }
}

// The connect deadline expires while the event loop is held up, so the connect's completion and the
// deadline's are taken in the same turn: the connect is seen first and the exchange goes on. The
// deadline's handler, run after that, must leave the connection alone (it used to close it, failing a
// request that had connected in time, through references into the coroutine's frame).
TEST_F(OwnConnections, AConnectDeadlineThatFiresAfterTheConnectLeavesTheConnectionAlone) {
  test_net::ScriptedServer server;
  server.on("/v1/models", test_net::Reply{.body = "models"});
  asio::io_context io;
  auto c = net::build_with_own_connections({.connect_timeout = 20ms, .proxy = net::ProxySetting::none()},
                                           {.one_thread_callers = true})
               .value();
  std::optional<Got> got;
  auto exchange = [&]() -> Task<void> {
    auto sending = fetch(c, {.url = server.url("/v1/models")});
    got = co_await std::move(sending);
  };
  asio::co_spawn(io, exchange, asio::detached);
  // Runs right after the exchange has started its connect: the loop stands still past the deadline.
  asio::post(io, [] { std::this_thread::sleep_for(200ms); });
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->response) << got->response.error().to_string();
  ASSERT_TRUE(*got->body) << got->body->error().to_string();
  EXPECT_EQ(**got->body, "models");
}

}  // namespace
