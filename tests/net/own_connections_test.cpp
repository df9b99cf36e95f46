// The client's own connections against upstreams that misbehave on purpose, over raw sockets: bytes
// nobody asked for on a kept connection, a close-delimited body cut without TLS's close_notify, and a
// connect deadline that expires in the same turn of the event loop as the connect it bounds.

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
// test says, on plain TCP or TLS, so that it can do what no well-behaved server does.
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
    auto side = std::make_unique<Side>(io_, ctx_);
    boost::system::error_code ec;
    acceptor_.accept(side->s.next_layer(), ec);
    if (!ec && tls_)
      side->s.handshake(asio::ssl::stream_base::server, ec);
    if (ec)
      return false;
    sides_.push_back(std::move(side));
    return true;
  }
  std::string read_head(std::size_t i) {
    Side& side = *sides_.at(i);
    boost::system::error_code ec;
    const std::size_t n =
        tls_ ? asio::read_until(side.s, asio::dynamic_buffer(side.in), "\r\n\r\n", ec)
             : asio::read_until(side.s.next_layer(), asio::dynamic_buffer(side.in), "\r\n\r\n", ec);
    if (ec)
      return {};
    std::string head = side.in.substr(0, n);
    side.in.erase(0, n);
    return head;
  }
  void write(std::size_t i, std::string_view bytes) {
    Side& side = *sides_.at(i);
    boost::system::error_code ec;
    if (tls_)
      asio::write(side.s, asio::buffer(bytes), ec);
    else
      asio::write(side.s.next_layer(), asio::buffer(bytes), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // Waits until the client's end has acknowledged every byte written: they are in its socket then.
  void wait_delivered(std::size_t i) {
    const int fd = sides_.at(i)->s.next_layer().native_handle();
    const auto until = std::chrono::steady_clock::now() + 5000ms;
    int unacknowledged = 1;
    while (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(unacknowledged, 0);
  }
  // Ends the connection: over TLS with or without a close_notify first.
  void close(std::size_t i, bool close_notify) {
    Side& side = *sides_.at(i);
    boost::system::error_code ec;
    if (tls_ && close_notify)
      side.s.shutdown(ec);  // sends it, and waits until the client closes
    side.s.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    side.s.next_layer().close(ec);
  }
  // Whether the client closed connection `i` without sending a byte more, within `wait`.
  bool closed_without_a_byte(std::size_t i, std::chrono::milliseconds wait = 5000ms) {
    const int fd = sides_.at(i)->s.next_layer().native_handle();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1)
      return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  struct Side {
    Side(asio::io_context& io, asio::ssl::context& ctx) : s(io, ctx) {}
    asio::ssl::stream<tcp::socket> s;
    std::string in;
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
