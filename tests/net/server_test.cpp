#include "net/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "fixtures/net/raw_client.hpp"
#include "fixtures/net/scripted_server.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using test_net::Reply;
using test_net::ScriptedServer;

using Raw = test_net::RawClient;

// How long a client waits for a reply or a close it expects: generous, for a busy machine (a wait
// ends as soon as what it waits for is in).
constexpr auto kReplyWait = 20'000ms;

// Releases a held loop once: when called, or at the end of the test whatever it asserted, so no
// loop stays held past its test.
struct LetGo {
  std::promise<void>& p;
  bool done = false;
  void operator()() {
    if (!std::exchange(done, true))
      p.set_value();
  }
  ~LetGo() { (*this)(); }
};

ScriptedServer::Options with(net::ServerOptions o) {
  return ScriptedServer::Options{.server = std::move(o)};
}

using test_net::eventually;

TEST(Server, HeadTimeOutClosesWithoutAReply) {
  ScriptedServer s(with({.head_timeout = 200ms}));
  s.on("/", Reply{.body = "x"});
  {
    Raw partial(s.port());
    partial.send("GET / HTTP/1.1\r\nHost: a\r\n");  // never finished
    bool closed = false;
    auto got = partial.read(kReplyWait, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
  }
  {
    // An idle keep-alive connection counts against the same time-out.
    Raw idle(s.port());
    idle.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    auto first = idle.read_until("\r\n\r\nx", kReplyWait);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    bool closed = false;
    auto rest = idle.read(kReplyWait, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(rest, "");
  }
  EXPECT_EQ(s.request_count(), 1u);
}

TEST(Server, MalformedHeadsAreRefusedBeforeTheHandler) {
  ScriptedServer s(with({.max_request_line = 100, .max_head_bytes = 1000}));
  s.on("/", Reply{.body = "x"});
  struct {
    std::string bytes;
    std::string status_line;  // empty: closed without reply
  } cases[] = {
      {"GET /" + std::string(200, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"GET /" + std::string(200, 'a'), "HTTP/1.1 414 URI Too Long"},  // too long before its end arrives
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(2000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    Raw r(s.port());
    r.send(c.bytes);
    bool closed = false;
    auto got = r.read(kReplyWait, &closed);
    EXPECT_TRUE(closed) << c.bytes.substr(0, 40);
    if (c.status_line.empty()) {
      EXPECT_EQ(got, "") << c.bytes.substr(0, 40);
    } else {
      EXPECT_TRUE(got.starts_with(c.status_line + "\r\n")) << c.bytes.substr(0, 40) << " -> " << got;
      EXPECT_NE(got.find("connection: close\r\n"), std::string::npos);
    }
  }
  EXPECT_EQ(s.request_count(), 0u);
}

TEST(Server, RawHeadBytesAndParsedFields) {
  ScriptedServer s;
  s.on("/p", Reply{.status = 204});
  Raw r(s.port());
  std::string head =
      "GET /p?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x \r\nX-Dup: 1\r\nx-dup: 2\r\n\r\n";
  r.send(head);
  auto got = r.read_until("\r\n\r\n", kReplyWait);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 204 No Content\r\n")) << got;
  EXPECT_NE(got.find("\r\ndate: "), std::string::npos);
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].raw_head, head);  // the trailing space survives in the raw bytes
  EXPECT_EQ(reqs[0].headers.get("authorization"), "Bearer x");
  EXPECT_EQ(reqs[0].headers.count("X-DUP"), 2u);
  EXPECT_EQ(reqs[0].target, "/p?a=1");
}

TEST(Server, KeepAliveAndPipelining) {
  ScriptedServer s;
  s.on("/a", Reply{.body = "A"});
  s.on("/b", Reply{.body = "BB"});
  Raw r(s.port());
  r.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  auto got = r.read_until("\r\n\r\nBB", kReplyWait);
  EXPECT_NE(got.find("content-length: 1\r\n"), std::string::npos);
  EXPECT_NE(got.find("content-length: 2\r\n"), std::string::npos);
  EXPECT_EQ(s.request_count(), 2u);
  r.send("GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  bool closed = false;
  auto last = r.read(kReplyWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(last.find("connection: close\r\n"), std::string::npos);
}

TEST(Server, BodyLimitsAndChunkedBodies) {
  ScriptedServer s;
  std::atomic<int> outcome{-1};
  std::string seen;
  s.on("/limited", net::Handler([&](net::Exchange& ex) -> runtime::Task<void> {
         auto body = co_await ex.read_body(10, 1000ms);
         const net::Headers none;
         if (!body) {
           outcome = static_cast<int>(body.error());
           co_await ex.respond(body.error() == net::BodyError::too_large ? 413 : 408, none, "");
           co_return;
         }
         outcome = 100;
         seen = *body;
         co_await ex.respond(200, none, *body);
       }));
  {
    // Declared too large: refused before the body is read.
    Raw r(s.port());
    r.send("POST /limited HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n");
    auto got = r.read_until("\r\n\r\n", kReplyWait);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
    EXPECT_EQ(outcome, static_cast<int>(net::BodyError::too_large));
  }
  {
    Raw r(s.port());
    r.send(
        "POST /limited HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
        "chunked\r\n\r\n4;ext=1\r\nabcd\r\n6\r\nefghij\r\n0\r\nTrailer: x\r\n\r\n");
    auto got = r.read_until("abcdefghij", kReplyWait);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    EXPECT_EQ(seen, "abcdefghij");
  }
  {
    Raw r(s.port());
    r.send(
        "POST /limited HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
        "chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n");
    auto got = r.read_until("\r\n\r\n", kReplyWait);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  }
  {
    Raw r(s.port());
    r.send("POST /limited HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab");  // then silence
    auto got = r.read_until("\r\n\r\n", kReplyWait);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
    EXPECT_EQ(outcome, static_cast<int>(net::BodyError::timeout));
  }
}

TEST(Server, ConnectionLimitQueuesExtraClients) {
  ScriptedServer s(with({.max_connections = 2}));
  s.on("/", Reply{.body = "ok"});
  // Busy until the test lets them answer, however long the steps between take.
  std::atomic<bool> answer{false};
  s.on("/slow", net::Handler([&](net::Exchange& ex) -> runtime::Task<void> {
         boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
         while (!answer) {
           t.expires_after(2ms);
           co_await t.async_wait(boost::asio::use_awaitable);
         }
         const net::Headers none;
         co_await ex.respond(200, none, "slow");
       }));
  Raw a(s.port()), b(s.port());
  for (Raw* r : {&a, &b})
    r->send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Both busy with their requests before the third comes (else it may take the place of one whose
  // head has not been read yet).
  ASSERT_TRUE(eventually([&] { return s.active_connections() == 2 && s.request_count() == 2; }));
  Raw c(s.port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The third waits in the backlog while both connections are busy with a request...
  EXPECT_EQ(c.read(300ms), "");
  answer = true;
  EXPECT_NE(a.read_until("slow", kReplyWait).find("200 OK"), std::string::npos);
  EXPECT_NE(b.read_until("slow", kReplyWait).find("200 OK"), std::string::npos);
  // ...and takes the place of one that merely waits for its next request.
  EXPECT_NE(c.read_until("ok", kReplyWait).find("200 OK"), std::string::npos);
  EXPECT_EQ(s.request_count(), 3u);
}

TEST(Server, StreamsChunkedAndCutsAnUnfinishedStream) {
  ScriptedServer s;
  s.on("/s", Reply{.chunks = {"one", "two"}});
  s.on("/cut", Reply{.chunks = {"one"}, .cut_stream = true});
  Raw r(s.port());
  r.send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
  auto got = r.read_until("0\r\n\r\n", kReplyWait);
  EXPECT_NE(got.find("transfer-encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n")) << got;
  Raw cut(s.port());
  cut.send("GET /cut HTTP/1.1\r\nHost: h\r\n\r\n");
  bool closed = false;
  auto partial = cut.read(kReplyWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(partial.ends_with("3\r\none\r\n")) << partial;
}

// Held-back writes: a head and small pieces wait for the next write, the whole reply comes out in
// order and framed as usual, and what was held back still goes out when the handler stops early.
TEST(Server, HeldBackPiecesLeaveWithTheNextWrite) {
  ScriptedServer s;
  s.on("/joined", [](net::Exchange& ex) -> runtime::Task<void> {
    const net::Headers none;
    if (!co_await ex.start_stream(200, none, false))
      co_return;
    co_await ex.write_chunk("one", false);
    co_await ex.write_chunk("", false);  // an empty piece neither ends nor sends anything
    co_await ex.write_chunk("two", false);
    co_await ex.finish_stream();
  });
  s.on("/large", [](net::Exchange& ex) -> runtime::Task<void> {
    const net::Headers none;
    co_await ex.start_stream(200, none, false);
    // Too large to hold back: it goes out at once, behind the held head.
    const std::string big(100 * 1024, 'b');
    co_await ex.write_chunk(big, false);
    co_await ex.finish_stream();
  });
  s.on("/stopped", [](net::Exchange& ex) -> runtime::Task<void> {
    const net::Headers none;
    co_await ex.start_stream(200, none, false);
    co_await ex.write_chunk("one", false);
    ex.close_after();  // a stream that fails here: cut off after what was written
  });
  Raw r(s.port());
  r.send("GET /joined HTTP/1.1\r\nHost: h\r\n\r\n");
  auto got = r.read_until("0\r\n\r\n", kReplyWait);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("transfer-encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n")) << got;
  // The connection stays usable for the next request.
  r.send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
  auto large = r.read_until("\r\n0\r\n\r\n", kReplyWait);
  EXPECT_TRUE(large.starts_with("HTTP/1.1 200 OK\r\n")) << large.substr(0, 100);
  EXPECT_NE(large.find("\r\n\r\n19000\r\nbbbb"), std::string::npos);
  EXPECT_TRUE(large.ends_with(std::string(16, 'b') + "\r\n0\r\n\r\n"));

  Raw cut(s.port());
  cut.send("GET /stopped HTTP/1.1\r\nHost: h\r\n\r\n");
  bool closed = false;
  auto partial = cut.read(kReplyWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(partial.starts_with("HTTP/1.1 200 OK\r\n")) << partial;
  EXPECT_TRUE(partial.ends_with("3\r\none\r\n")) << partial;
}

// Replies that carry no body (1xx, 204, 304, any reply to HEAD) leave as a head alone, whether the
// handler answered whole or streamed and whatever body it wrote: the next reply on the connection
// follows the blank line at once. After an interim reply the connection closes.
TEST(Server, BodilessRepliesHaveNeitherBodyNorFraming) {
  ScriptedServer s;
  for (int status : {100, 101, 200, 204, 304}) {
    s.on("/whole/" + std::to_string(status), [status](net::Exchange& ex) -> runtime::Task<void> {
      const net::Headers headers{{"X-Kind", "whole"}};
      co_await ex.respond(status, headers, "body");
    });
    s.on("/stream/" + std::to_string(status), [status](net::Exchange& ex) -> runtime::Task<void> {
      const net::Headers headers{{"X-Kind", "stream"}};
      if (!co_await ex.start_stream(status, headers, false))
        co_return;
      co_await ex.write_chunk("one", false);
      co_await ex.write_chunk("two");
      co_await ex.finish_stream();
    });
  }
  s.on("/after", Reply{.body = "after"});
  const struct {
    std::string method, target;
    std::string_view status_line;
    std::string_view length;  // the content-length line the head carries, if any
  } cases[] = {
      {"GET", "/whole/204", "HTTP/1.1 204 No Content\r\n", ""},
      {"GET", "/stream/204", "HTTP/1.1 204 No Content\r\n", ""},
      {"GET", "/whole/304", "HTTP/1.1 304 Not Modified\r\n", ""},
      {"GET", "/stream/304", "HTTP/1.1 304 Not Modified\r\n", ""},
      {"HEAD", "/whole/200", "HTTP/1.1 200 OK\r\n", "content-length: 4\r\n"},
      {"HEAD", "/stream/200", "HTTP/1.1 200 OK\r\n", ""},
      {"HEAD", "/stream/204", "HTTP/1.1 204 No Content\r\n", ""},
      {"HEAD", "/whole/304", "HTTP/1.1 304 Not Modified\r\n", ""},
      {"GET", "/whole/100", "HTTP/1.1 100 Continue\r\n", ""},
      {"GET", "/stream/101", "HTTP/1.1 101 Switching Protocols\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const bool interim = c.target.ends_with("/101") || c.target.ends_with("/100");
    Raw r(s.port());
    r.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    bool closed = false;
    const std::string got = interim ? r.read(kReplyWait, &closed) : r.read_until("\r\n\r\nafter", kReplyWait);
    const std::size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    const std::string head = got.substr(0, end + 4);
    const std::string rest = got.substr(end + 4);
    EXPECT_TRUE(head.starts_with(c.status_line)) << head;
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    if (c.length.empty())
      EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    else
      EXPECT_NE(head.find(c.length), std::string::npos) << head;
    if (interim) {
      EXPECT_TRUE(closed);
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
      EXPECT_TRUE(rest.ends_with("\r\n\r\nafter")) << rest;
    }
  }
}

// A handler's header that holds a line break, NUL or another control byte never reaches the wire: the
// reply is a bodiless 500 that closes the connection, the handler is told its reply failed, and
// nothing it wrote after the bad byte (a header or a reply of its own) is read by the client. Tabs,
// spaces and bytes above ASCII are a field's own (see `HeaderTextWithTabsAndSpacesIsSentAsItIs`).
TEST(Server, HeaderTextWithControlBytesIsRefused) {
  ScriptedServer s;
  const struct {
    std::string name, value;
  } bad[] = {
      {"X-Note", "a\r\nX-Injected: yes"}, {"X-Note", "a\nX-Injected: yes"},
      {"X-Note", "a\rX-Injected: yes"},   {"X-Note", std::string("a\0X-Injected: yes", 17)},
      {"X-Injected: yes\r\nX-Note", "a"}, {std::string("X-Note\0X-Injected", 18), "a"},
      {"X-Note", "a\vX-Injected: yes"},   {"X-Note", "a\fX-Injected: yes"},
      {"X-Note", "a\x7FX-Injected: yes"}, {"X-Note", "a\x1B[2JX-Injected: yes"},
      {"X-Note", "a\x01X-Injected: yes"}, {"X-Note\x1BX-Injected", "a"},
  };
  std::atomic<int> refused{0};
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    const net::Headers headers{{"X-Fine", "fine"}, {bad[i].name, bad[i].value}};
    s.on("/whole/" + std::to_string(i), [headers, &refused](net::Exchange& ex) -> runtime::Task<void> {
      if (!co_await ex.respond(200, headers, "HTTP/1.1 200 OK\r\nX-Injected: yes\r\n\r\n"))
        ++refused;
    });
    s.on("/stream/" + std::to_string(i), [headers, &refused](net::Exchange& ex) -> runtime::Task<void> {
      if (!co_await ex.start_stream(200, headers, false))
        ++refused;
      if (!co_await ex.write_chunk("X-Injected: yes"))
        ++refused;
      co_await ex.finish_stream();
    });
  }
  int expected = 0;
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    for (std::string kind : {"whole", "stream"}) {
      SCOPED_TRACE(kind + " " + std::to_string(i));
      Raw r(s.port());
      r.send("GET /" + kind + "/" + std::to_string(i) +
             " HTTP/1.1\r\nHost: h\r\n\r\nGET /whole/0 HTTP/1.1\r\nHost: h\r\n\r\n");
      bool closed = false;
      const std::string got = r.read(kReplyWait, &closed);
      EXPECT_TRUE(closed);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << got;
      EXPECT_NE(got.find("content-length: 0\r\n"), std::string::npos) << got;
      EXPECT_NE(got.find("connection: close\r\n"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
      EXPECT_EQ(got.find("X-"), std::string::npos) << got;
      EXPECT_EQ(got.find('\0'), std::string::npos);
      expected += kind == "whole" ? 1 : 2;
      EXPECT_TRUE(eventually([&] { return refused == expected; }, kReplyWait));
    }
  }
}

// What a field may hold goes out as it is: visible characters, spaces and tabs inside a value, and
// bytes above ASCII.
TEST(Server, HeaderTextWithTabsAndSpacesIsSentAsItIs) {
  ScriptedServer s;
  const net::Headers headers{{"X-Note", "a\tb c"}, {"X-Name", "caf\xC3\xA9"}};
  s.on("/", [headers](net::Exchange& ex) -> runtime::Task<void> { co_await ex.respond(200, headers, "ok"); });
  Raw r(s.port());
  r.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string got = r.read_until("\r\n\r\nok", kReplyWait);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\nX-Note: a\tb c\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nX-Name: caf\xC3\xA9\r\n"), std::string::npos) << got;
}

// The head time-out is far longer than the wait, so only the missing keep-alive can close the
// connection in time (and a client the machine holds up between its connect and its request still
// gets its reply).
TEST(Server, OneRequestPerConnectionWithoutKeepAlive) {
  ScriptedServer s(with({.head_timeout = 300'000ms, .keep_alive = false}));
  s.on("/", Reply{.body = "x"});
  Raw r(s.port());
  r.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  bool closed = false;
  auto got = r.read(60'000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("connection: close\r\n"), std::string::npos);
  EXPECT_EQ(s.request_count(), 1u);
}

TEST(Server, StopEndsEveryConnection) {
  auto s = std::make_unique<ScriptedServer>();
  s->on("/stall", Reply{.stall = true});
  Raw r(s->port());
  r.send("GET /stall HTTP/1.1\r\nHost: h\r\n\r\n");
  // The request is in the handler, which never answers, when the server stops.
  ASSERT_TRUE(eventually([&] { return s->request_count() == 1; }));
  s->stop();
  bool closed = false;
  r.read(kReplyWait, &closed);
  EXPECT_TRUE(closed);
}

TEST(Server, IdleSocketsBeyondTheLimitDoNotStallAGoodClient) {
  // Three times as many silent sockets as the server takes: each used to hold its place for a whole
  // head time-out, batch after batch, while a real client waited behind them in the backlog.
  ScriptedServer s(with({.max_connections = 4, .head_timeout = 3000ms}));
  s.on("/", Reply{.body = "ok"});
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 12; ++i)
    idle.push_back(std::make_unique<Raw>(s.port()));
  std::this_thread::sleep_for(100ms);
  Raw good(s.port());
  good.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Well inside one head time-out (a stalled server answers only after three).
  auto got = good.read_until("\r\n\r\nok", kReplyWait);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
}

TEST(Server, AClientThatNeverReadsIsDroppedAtTheWriteDeadline) {
  // The head time-out is long, so only the write deadline can free the two places.
  ScriptedServer s(with({.max_connections = 2, .head_timeout = 20'000ms, .write_timeout = 300ms}));
  s.on("/big", Reply{.body = std::string(16u << 20, 'x')});
  s.on("/small", Reply{.body = "ok"});
  Raw a(s.port(), 16 * 1024), b(s.port(), 16 * 1024);
  for (Raw* r : {&a, &b})
    r->send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");  // and never read
  // Both places taken and both replies under way before the third client comes: otherwise it may be
  // accepted first, and a late one's reply read below before its deadline.
  ASSERT_TRUE(eventually([&] { return s.active_connections() == 2 && s.request_count() == 2; }));
  Raw c(s.port());
  c.send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  auto got = c.read_until("\r\n\r\nok", kReplyWait);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  // Neither is read before the server has dropped both: only the third's connection is left.
  EXPECT_TRUE(eventually([&] { return s.active_connections() == 1; }));
  for (Raw* r : {&a, &b}) {
    bool closed = false;
    auto partial = r->read(3000ms, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(partial.size(), 16u << 20);
  }
}

// Clients that send requests and never read take places only until their writes have stalled for
// the set time: then the longest stalled gives way to the next client, as a connection that waits
// for a head does, well before the write time-out. The places go round, so every client is taken in
// the end, and a real request behind them all is answered.
TEST(Server, ClientsThatNeverReadGiveWayOnceTheirWritesStall) {
  constexpr int kPlaces = 64, kAttackers = 256;
  ScriptedServer s(with({.max_connections = kPlaces,
                         .evict_stalled_writes = 100ms,
                         .head_timeout = 300'000ms,
                         .write_timeout = 300'000ms}));
  const auto big = std::make_shared<const std::string>(16u << 20, 'x');
  s.on("/big", net::Handler([big](net::Exchange& ex) -> runtime::Task<void> {
         const net::Headers none;
         co_await ex.respond(200, none, *big);
       }));
  s.on("/small", Reply{.body = "ok"});
  // Requests pipelined beyond what the server reads at once: one it closes then still holds unread
  // bytes of, so the client sees a reset without reading what it was sent.
  std::string pipelined;
  while (pipelined.size() < 64 * 1024)
    pipelined += "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.push_back(std::make_unique<Raw>(s.port(), 4096));
    attackers.back()->send(pipelined);  // and never read
  }
  Raw real(s.port());
  const auto sent = std::chrono::steady_clock::now();
  real.send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  // Each client's reply fills the sockets' buffers before it stalls, which takes a while on a busy
  // machine: the bound is generous, and still far below the write time-out (five minutes here) that
  // alone freed a place before.
  auto got = real.read_until("\r\n\r\nok", 60'000ms);
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_LT(waited, 60'000ms);
  // Every client gets a place in turn, and only the places' worth can still hold one: the others
  // were closed (reset, since the server had not read all they sent).
  auto reset = [&] {
    int n = 0;
    for (auto& a : attackers) {
      pollfd p{a->fd(), 0, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)))
        ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return reset() >= kAttackers + 1 - kPlaces; }, 60'000ms)) << reset();
  // The real client's connection is still served.
  real.send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(real.read_until("\r\n\r\nok", 60'000ms).find("200 OK"), std::string::npos);
}

// Without the setting, a write that takes nothing keeps its place until the write time-out (five
// minutes, far beyond every wait here, so only the client's going frees the place).
TEST(Server, WithoutStalledWriteEvictionANonReaderKeepsItsPlace) {
  ScriptedServer s(with({.max_connections = 1, .head_timeout = 300'000ms, .write_timeout = 300'000ms}));
  const auto big = std::make_shared<const std::string>(16u << 20, 'x');
  s.on("/big", net::Handler([big](net::Exchange& ex) -> runtime::Task<void> {
         const net::Headers none;
         co_await ex.respond(200, none, *big);
       }));
  s.on("/small", Reply{.body = "ok"});
  Raw a(s.port(), 4096);
  a.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return s.request_count() == 1; }));
  Raw c(s.port());
  c.send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  // Longer than a stalled write would be given with eviction on: still no place for the newcomer.
  EXPECT_EQ(c.read(1500ms), "");
  EXPECT_EQ(s.active_connections(), 1u);
  EXPECT_EQ(s.request_count(), 1u);
  a.close();  // its place is free once it goes
  EXPECT_NE(c.read_until("\r\n\r\nok", 60'000ms).find("200 OK"), std::string::npos);
}

TEST(Server, BodyReadsWithoutTheirOwnDeadlineEndAtTheBodyTimeOut) {
  ScriptedServer s(with({.body_timeout = 200ms}));
  std::atomic<int> outcome{-1};
  s.on("/whole", net::Handler([&](net::Exchange& ex) -> runtime::Task<void> {
         auto body = co_await ex.read_body(1000);
         outcome = body ? 100 : static_cast<int>(body.error());
         const net::Headers none;
         co_await ex.respond(body ? 200 : 408, none, "");
       }));
  s.on("/pieces", net::Handler([&](net::Exchange& ex) -> runtime::Task<void> {
         std::expected<std::optional<std::string>, net::BodyError> piece;
         do
           piece = co_await ex.read_body_chunk();
         while (piece && *piece);
         outcome = piece ? 100 : static_cast<int>(piece.error());
         const net::Headers none;
         co_await ex.respond(piece ? 200 : 408, none, "");
       }));
  for (std::string path : {"/whole", "/pieces"}) {
    outcome = -1;
    Raw r(s.port());
    r.send("POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab");  // then silence
    auto got = r.read_until("\r\n\r\n", kReplyWait);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << path << ": " << got;
    EXPECT_EQ(outcome, static_cast<int>(net::BodyError::timeout)) << path;
  }
}

TEST(Server, HeadsSplitAtEveryByteAreStillFound) {
  // The blank line is searched only in what is new (and the three bytes before it), so a head that
  // trickles in byte by byte must still end exactly at its blank line.
  ScriptedServer s;
  s.on("/a", Reply{.body = "A"});
  s.on("/b", Reply{.body = "BB"});
  Raw r(s.port());
  std::string bytes = "\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  for (char c : bytes) {
    r.send(std::string_view(&c, 1));
    std::this_thread::sleep_for(2ms);
  }
  auto got = r.read_until("\r\n\r\nBB", kReplyWait);
  EXPECT_NE(got.find("\r\n\r\nA"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nBB")) << got;
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].raw_head, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(reqs[1].raw_head, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST(Server, ListensOnLoopbackAddressesOnly) {
  boost::asio::io_context io;
  auto ok = [](net::Exchange&) -> runtime::Task<void> { co_return; };
  for (std::string address : {"0.0.0.0", "::", "192.0.2.1"}) {
    auto s = net::Server::start(io.get_executor(), net::ServerOptions{.address = address}, ok);
    ASSERT_FALSE(s) << address;
    EXPECT_EQ(s.error(), "refusing to listen on " + address + ": not a loopback address");
  }
  for (std::string address : {"127.0.0.1", "127.0.0.2"}) {
    auto s = net::Server::start(io.get_executor(), net::ServerOptions{.address = address}, ok);
    ASSERT_TRUE(s) << address << ": " << s.error();
    EXPECT_NE(s->port(), 0);
  }
}

// A server on its own runtime whose handler answers "ok" to every request.
struct OkServer {
  explicit OkServer(net::ServerOptions options) {
    auto ok = [](net::Exchange& ex) -> runtime::Task<void> {
      const net::Headers none;
      co_await ex.respond(200, none, "ok");
    };
    auto s = net::Server::start(rt.executor(), std::move(options), ok);
    if (!s)
      throw std::runtime_error(s.error());
    server = std::move(*s);
    port = server.port();
  }
  ~OkServer() { server.stop(); }
  runtime::Runtime rt;
  net::Server server;
  uint16_t port = 0;
};

TEST(Server, WithoutEvictionIdleConnectionsKeepTheirPlaces) {
  OkServer s({.max_connections = 2, .evict_waiting = false, .head_timeout = 5000ms});
  auto idle = std::make_unique<Raw>(s.port);
  Raw other_idle(s.port);
  ASSERT_TRUE(eventually([&] { return s.server.active_connections() == 2; }));  // both accepted
  Raw newcomer(s.port);
  newcomer.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(newcomer.read(300ms), "");  // waits in the backlog
  idle.reset();
  auto got = newcomer.read_until("\r\n\r\nok", kReplyWait);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
}

TEST(Server, StopAcceptingLeavesRunningConnectionsServing) {
  OkServer s({.head_timeout = 5000ms});
  Raw running(s.port);
  running.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_NE(running.read_until("\r\n\r\nok", kReplyWait).find("ok"), std::string::npos);
  s.server.stop_accepting();
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    try {
      Raw late(s.port);
      std::this_thread::sleep_for(10ms);
    } catch (const std::runtime_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  running.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(running.read_until("\r\n\r\nok", kReplyWait).find("ok"), std::string::npos);
}

// Each connection runs on the next of the given event loops in turn, all of its requests there, on a
// strand of the loop or (loops of one thread) on the loop itself.
// The server's sockets, the listening one and each it accepts, are close-on-exec: a program another
// thread starts keeps neither (the page engine starts its processes keeping every descriptor that is
// not), so none of them could take the server's connections.
TEST(Server, ItsListeningAndAcceptedSocketsAreCloseOnExec) {
  OkServer s({.head_timeout = 5000ms});
  Raw client(s.port);
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_NE(client.read_until("\r\n\r\nok", kReplyWait).find("ok"), std::string::npos);
  int servers = 0;
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.ss_family != AF_INET)
      continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != s.port)
      continue;  // the client's own end
    ++servers;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " of the server";
  }
  EXPECT_EQ(servers, 2);  // the listening socket and the accepted one
}

TEST(Server, ConnectionsAreSharedAmongTheGivenLoops) {
  for (bool one_thread : {false, true}) {
    SCOPED_TRACE(one_thread ? "one-thread executors" : "strands");
    // The listener's loop goes last: a connection that ends on its own loop hands its place back on
    // the listener's.
    runtime::Runtime listener{runtime::Options{.workers = 1, .blocking_threads = 1}};
    runtime::Runtime a{runtime::Options{.workers = 1, .blocking_threads = 1}};
    runtime::Runtime b{runtime::Options{.workers = 1, .blocking_threads = 1}};
    auto where = [&a, &b](net::Exchange& ex) -> runtime::Task<void> {
      const runtime::Runtime* on = runtime::Runtime::current();
      const std::string name = on == &a ? "[a]" : on == &b ? "[b]" : "[?]";
      const net::Headers none;
      co_await ex.respond(200, none, name);
    };
    net::ServerOptions options;
    options.connection_executors = {a.executor(), b.executor()};
    options.one_thread_executors = one_thread;
    auto server = net::Server::start(listener.executor(), std::move(options), where);
    ASSERT_TRUE(server) << server.error();
    std::string seen;
    for (int i = 0; i < 4; ++i) {
      Raw c(server->port());
      for (int j = 0; j < 2; ++j) {
        c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        auto got = c.read_until("]", kReplyWait);
        seen += got.substr(got.size() >= 2 ? got.size() - 2 : 0, 1);
      }
    }
    EXPECT_EQ(seen, "aabbaabb");
    // A stop from another thread still reaches connections that run on a loop without a strand.
    Raw idle(server->port());
    idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    idle.read_until("]", kReplyWait);
    server->stop();
    bool closed = false;
    idle.read(kReplyWait, &closed);
    EXPECT_TRUE(closed);
  }
}

// Among connections that wait for a head, the one accepted first gives way first, whatever the loop
// it runs on is doing: a loop held up must neither hide its connections from the search (one it has
// not begun yet) nor make them look younger than they are (one it began late), while a younger
// connection on the free loop is closed in their place.
TEST(Server, TheConnectionAcceptedFirstGivesWayFirstWhateverItsLoopIsDoing) {
  for (bool begun_late : {false, true}) {
    SCOPED_TRACE(begun_late ? "its loop began it late" : "its loop had not begun it");
    runtime::Runtime listener{runtime::Options{.workers = 1, .blocking_threads = 1}};
    runtime::Runtime a{runtime::Options{.workers = 1, .blocking_threads = 1}};
    runtime::Runtime b{runtime::Options{.workers = 1, .blocking_threads = 1}};
    // Loop a is held up until let go (at the latest when the test ends, before the loops go).
    std::promise<void> release;
    boost::asio::post(a.executor(), [held = release.get_future().share()] { held.wait(); });
    LetGo let_go{release};
    // Everything before it on that loop has run.
    auto settled = [](runtime::Runtime& loop) {
      std::promise<void> turn;
      boost::asio::post(loop.executor(), [&turn] { turn.set_value(); });
      turn.get_future().wait();
    };
    net::ServerOptions options;
    options.max_connections = 2;
    options.head_timeout = 60'000ms;  // only a newcomer closes anything here
    options.connection_executors = {a.executor(), b.executor()};
    options.one_thread_executors = true;
    auto answer = [](net::Exchange& ex) -> runtime::Task<void> {
      const net::Headers none;
      co_await ex.respond(200, none, "ok");
    };
    auto server = net::Server::start(listener.executor(), std::move(options), answer);
    ASSERT_TRUE(server) << server.error();
    // Connections go to the loops in turn: the first to a, the second to b, the newcomer to a. Each is
    // accepted before the next connects, so the order of accepts is the order here.
    Raw first(server->port());
    ASSERT_TRUE(eventually([&] { return server->active_connections() == 1; }));
    Raw second(server->port());
    ASSERT_TRUE(eventually([&] { return server->active_connections() == 2; }));
    if (begun_late) {
      settled(b);  // the second waits for its head
      let_go();
      settled(a);  // and only then the first
    }
    Raw newcomer(server->port());
    newcomer.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    if (!begun_late) {
      // The newcomer has its place while the first is still held up on its loop (or, wrongly, the
      // second was closed for it).
      auto second_closed = [&] {
        pollfd p{second.fd(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
      };
      EXPECT_TRUE(eventually([&] { return server->active_connections() == 3 || second_closed(); }));
      let_go();
    }
    const auto got = newcomer.read_until("\r\n\r\nok", kReplyWait);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    bool closed = false;
    EXPECT_EQ(first.read(kReplyWait, &closed), "");
    EXPECT_TRUE(closed);
    second.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    const auto kept = second.read_until("\r\n\r\nok", kReplyWait);
    EXPECT_TRUE(kept.starts_with("HTTP/1.1 200 OK\r\n")) << kept;
    server->stop();
  }
}

// A connection whose request has come but whose loop has not read it yet (the loop is held up here)
// is not waiting for anything: a newcomer takes the place of a silent one instead, and the request is
// answered once its loop goes on. It used to be the oldest "waiting" connection, closed unanswered.
TEST(Server, AConnectionWithItsRequestUnreadDoesNotGiveWay) {
  runtime::Runtime listener{runtime::Options{.workers = 1, .blocking_threads = 1}};
  runtime::Runtime a{runtime::Options{.workers = 1, .blocking_threads = 1}};
  runtime::Runtime b{runtime::Options{.workers = 1, .blocking_threads = 1}};
  std::promise<void> release;
  boost::asio::post(a.executor(), [held = release.get_future().share()] { held.wait(); });
  LetGo let_go{release};
  net::ServerOptions options;
  options.max_connections = 2;
  options.head_timeout = 60'000ms;  // only a newcomer closes anything here
  options.connection_executors = {a.executor(), b.executor()};
  options.one_thread_executors = true;
  auto answer = [](net::Exchange& ex) -> runtime::Task<void> {
    const net::Headers none;
    co_await ex.respond(200, none, "ok");
  };
  auto server = net::Server::start(listener.executor(), std::move(options), answer);
  ASSERT_TRUE(server) << server.error();
  // The first goes to the held loop a with its request, the second to loop b and stays silent, the
  // newcomer to a again.
  Raw first(server->port());
  first.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return server->active_connections() == 1; }));
  Raw second(server->port());
  ASSERT_TRUE(eventually([&] { return server->active_connections() == 2; }));
  Raw newcomer(server->port());
  newcomer.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The silent second gives way (its loop is free, so it closes at once).
  bool closed = false;
  EXPECT_EQ(second.read(kReplyWait, &closed), "");
  EXPECT_TRUE(closed);
  let_go();
  const auto got = first.read_until("\r\n\r\nok", kReplyWait);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  const auto later = newcomer.read_until("\r\n\r\nok", kReplyWait);
  EXPECT_TRUE(later.starts_with("HTTP/1.1 200 OK\r\n")) << later;
  server->stop();
}

// A request that has left its socket is in its connection's hands, even without any grace: here the
// connection runs on a strand of a two-thread pool, and the strand is held while the pool's other
// thread runs the event loop as the request comes. Read by the event loop and queued for the held
// strand, the bytes were in neither the socket nor the connection's hands, so the connection looked
// silent and was closed unanswered for a newcomer.
TEST(Server, ARequestTakenFromItsSocketButNotLookedAtDoesNotGiveWay) {
  runtime::Runtime listener{runtime::Options{.workers = 1, .blocking_threads = 1}};
  runtime::Runtime pool{runtime::Options{.workers = 2, .blocking_threads = 1}};
  runtime::Runtime b{runtime::Options{.workers = 1, .blocking_threads = 1}};
  auto strand = boost::asio::make_strand(pool.executor());
  std::promise<void> release, holding;
  LetGo let_go{release};
  // `ex` has taken `n` turns, one queued from the other: what was posted to it before, and what its
  // event loop found meanwhile (and queued from there on), has run.
  auto turned = [](auto ex, int n) {
    std::promise<void> done;
    std::function<void(int)> turn = [&](int left) {
      if (left == 0)
        done.set_value();
      else
        boost::asio::post(ex, [&turn, left] { turn(left - 1); });
    };
    turn(n);
    done.get_future().wait();
  };
  net::ServerOptions options;
  options.max_connections = 1;
  options.fresh_grace = 0ms;  // only the request in hand keeps the place
  options.head_timeout = 60'000ms;
  // Used as they are: the strand is the first connection's, loop b the newcomer's.
  options.connection_executors = {boost::asio::any_io_executor(strand), b.executor()};
  options.one_thread_executors = true;
  auto answer = [](net::Exchange& ex) -> runtime::Task<void> {
    const net::Headers none;
    co_await ex.respond(200, none, "ok");
  };
  auto server = net::Server::start(listener.executor(), std::move(options), answer);
  ASSERT_TRUE(server) << server.error();
  Raw first(server->port());
  ASSERT_TRUE(eventually([&] { return server->active_connections() == 1; }));
  turned(strand, 1);  // the connection waits for its head
  boost::asio::post(strand, [&holding, held = release.get_future().share()] {
    holding.set_value();
    held.wait();
  });
  holding.get_future().wait();
  first.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The pool's free thread has run its event loop since the request came.
  turned(pool.executor(), 3);
  Raw newcomer(server->port());
  newcomer.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The accept loop has taken the newcomer in and looked for a place for it (and, wrongly, closed the
  // first for it), all before the strand goes on.
  turned(listener.executor(), 5);
  let_go();
  const auto got = first.read_until("\r\n\r\nok", kReplyWait);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  const auto later = newcomer.read_until("\r\n\r\nok", kReplyWait);
  EXPECT_TRUE(later.starts_with("HTTP/1.1 200 OK\r\n")) << later;
  server->stop();
}

// A fresh connection's grace counts from its client's connect, so a silent one that has waited out its
// grace in the backlog gives way as soon as it is taken in: a queue of silent sockets delays a real
// request by one grace at most, not by one grace for every batch of places. Here one silent
// connection waits behind a busy one for longer than the grace; a real request comes behind it. Its
// grace counted from its accept, the real request waited a whole grace after the busy one ended.
TEST(Server, TimeInTheBacklogCountsTowardsAFreshConnectionsGrace) {
  // Long enough that an answer held for a whole grace cannot be mistaken for a slow machine's.
  constexpr auto kGrace = 3000ms;
  std::atomic<bool> busy{false};
  ScriptedServer s(with({.max_connections = 1, .fresh_grace = kGrace, .head_timeout = 60'000ms}));
  s.on("/busy", [&busy](net::Exchange& ex) -> runtime::Task<void> {
    busy = true;
    co_await ex.wait_peer_closed();
  });
  s.on("/", Reply{.body = "ok"});
  Raw keeper(s.port());
  keeper.send("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  Raw queued(s.port());
  const auto queued_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kGrace + 200ms);  // its grace runs out while it waits for a place
  Raw real(s.port());
  real.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_GT(std::chrono::steady_clock::now() - queued_at, kGrace);
  const auto freed = std::chrono::steady_clock::now();
  keeper.close();
  const auto got = real.read_until("\r\n\r\nok", kReplyWait);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  // Without waiting out a grace of the silent connection from the moment it was taken in.
  EXPECT_LT(answered - freed, kGrace);
  bool closed = false;
  EXPECT_EQ(queued.read(kReplyWait, &closed), "");
  EXPECT_TRUE(closed);
}

// A reply far larger than the socket takes at once: what the first attempt did not write follows
// through the event loop, every byte in order, whole and chunked.
TEST(Server, AReplyLargerThanTheSocketTakesArrivesIntact) {
  std::string body(8u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  ScriptedServer s;
  s.on("/whole", Reply{.body = body});
  s.on("/chunked", [&body](net::Exchange& ex) -> runtime::Task<void> {
    const net::Headers none;
    if (!co_await ex.start_stream(200, none, false))
      co_return;
    co_await ex.write_chunk(body);
    co_await ex.finish_stream();
  });
  for (std::string_view path : {"/whole", "/chunked"}) {
    SCOPED_TRACE(path);
    // A small receive buffer and a late first read: the server's first write stops part-way.
    Raw r(s.port(), 16 * 1024);
    r.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(50ms);
    bool closed = false;
    std::string got = r.read(kReplyWait, &closed);
    EXPECT_TRUE(closed);
    const std::size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string_view content = std::string_view(got).substr(head_end + 4);
    if (path == "/chunked") {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
      ASSERT_TRUE(content.starts_with(size_line));
      ASSERT_TRUE(content.ends_with("\r\n0\r\n\r\n"));
      const std::size_t lead = std::strlen(size_line);
      content = content.substr(lead, content.size() - lead - 7);
    }
    ASSERT_EQ(content.size(), body.size());
    EXPECT_TRUE(content == body);
  }
}

TEST(Server, HttpDateFormat) {
  EXPECT_EQ(net::http_date(std::chrono::system_clock::time_point(std::chrono::seconds(784111777))),
            "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
