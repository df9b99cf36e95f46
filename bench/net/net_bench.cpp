// Loopback request rate and latency of our client + server next to a plain Beast client and
// server in the same run, and streamed throughput in MB/s.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "net/http_client.hpp"
#include "net/server.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kBatch = 200;
const std::string kBody(1024, 'r');

// Our server on its own io_context thread.
struct OurServer {
  asio::io_context io;
  net::Server server;
  std::thread thread;
  explicit OurServer(std::size_t stream_bytes = 0) {
    server =
        net::Server::start(io.get_executor(), {}, [stream_bytes](net::Exchange& ex) -> runtime::Task<void> {
          if (ex.head().target == "/stream") {
            std::string chunk(64 * 1024, 's');
            net::Headers h;
            h.add("Content-Type", "application/octet-stream");
            co_await ex.start_stream(200, h);
            for (std::size_t sent = 0; sent < stream_bytes; sent += chunk.size())
              if (!co_await ex.write_chunk(chunk))
                co_return;
            co_await ex.finish_stream();
            co_return;
          }
          net::Headers h;
          h.add("Content-Type", "application/json");
          co_await ex.respond(200, h, kBody);
        }).value();
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~OurServer() {
    server.stop();
    io.stop();
    thread.join();
  }
};

// A plain Beast server for comparison: read a request, write the same 1 KiB reply, keep alive.
struct BeastServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  static asio::awaitable<void> session(tcp::socket sock) {
    beast::tcp_stream s(std::move(sock));
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = kBody;
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
      if (wec)
        co_return;
    }
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      sock.set_option(tcp::no_delay(true));
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }
  BeastServer() {
    asio::co_spawn(io, accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~BeastServer() {
    io.stop();
    thread.join();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

runtime::Runtime& rt() {
  static runtime::Runtime r{runtime::Options{.workers = 1, .blocking_threads = 1}};
  return r;
}

runtime::Task<int> our_batch(net::Client client, std::string url) {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    net::Request req{.url = url, .headers = {{"Accept", "application/json"}}};
    auto r = co_await client.send(std::move(req));
    if (!r)
      continue;
    auto body = co_await r->read_all(1 << 20);
    if (body && body->size() == kBody.size())
      ++ok;
  }
  co_return ok;
}

void BM_OurClient_OurServer(benchmark::State& state) {
  OurServer server;
  auto client = net::Client::build({.proxy = net::ProxySetting::none()}).value();
  std::string url = "http://127.0.0.1:" + std::to_string(server.server.port()) + "/models";
  for (auto _ : state) {
    auto ok = runtime::block_on(rt(), our_batch(client, url));
    if (!ok || *ok != kBatch)
      state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// A synchronous Beast client on one kept-alive connection.
void beast_batch(uint16_t port, benchmark::State& state) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.socket().set_option(tcp::no_delay(true));
  beast::flat_buffer buf;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      http::request<http::empty_body> req{http::verb::get, "/models", 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::accept, "application/json");
      http::write(s, req);
      http::response<http::string_body> res;
      http::read(s, buf, res);
      if (res.body().size() != kBody.size())
        state.SkipWithError("bad reply");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BeastClient_BeastServer(benchmark::State& state) {
  BeastServer server;
  beast_batch(server.port(), state);
}

void BM_BeastClient_OurServer(benchmark::State& state) {
  OurServer server;
  beast_batch(server.server.port(), state);
}

void BM_OurClient_BeastServer(benchmark::State& state) {
  BeastServer server;
  auto client = net::Client::build({.proxy = net::ProxySetting::none()}).value();
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/models";
  for (auto _ : state) {
    auto ok = runtime::block_on(rt(), our_batch(client, url));
    if (!ok || *ok != kBatch)
      state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

runtime::Task<std::size_t> stream_all(net::Client client, std::string url) {
  net::Request req{.url = url};
  auto r = co_await client.send(std::move(req));
  std::size_t total = 0;
  if (!r)
    co_return 0;
  for (;;) {
    auto c = co_await r->next_chunk();
    if (!c || !*c)
      break;
    total += (*c)->size();
  }
  co_return total;
}

void BM_StreamedThroughput(benchmark::State& state) {
  const std::size_t bytes = 64u << 20;
  OurServer server(bytes);
  auto client = net::Client::build({.proxy = net::ProxySetting::none()}).value();
  std::string url = "http://127.0.0.1:" + std::to_string(server.server.port()) + "/stream";
  for (auto _ : state) {
    auto got = runtime::block_on(rt(), stream_all(client, url));
    if (!got || *got < bytes)
      state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_BeastClient_BeastServer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BeastClient_OurServer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OurClient_BeastServer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OurClient_OurServer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamedThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
