// The upstream of the proxy benchmark: a model gateway stand-in over HTTPS that answers as fast as it
// can, so that what a proxy in front of it adds stands out. A development tool, run by bench/proxy/run.
//
//   proxy_bench_backend CERT_PEM KEY_PEM [PORT]
//
// prints "port N" once listening. Replies, chosen by the request:
//   GET  /v1/models                      a small JSON document
//   POST /v1/messages, /v1/chat/completions with a JSON body holding
//        "bench":"small" (or nothing)    a small JSON reply
//        "bench":"sse"                   1,000 server-sent events, 200 µs apart, each carrying the
//                                        monotonic time (ns) at which it was written
//        "bench":"bulk"                  256 MiB of JSON-safe bytes in 64 KiB chunks, as fast as taken
//   any other body is read whole (uploads) and answered with the small reply.

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "net/server.hpp"
#include "runtime/runtime.hpp"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long long monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

constexpr std::string_view kModels =
    R"({"object":"list","data":[{"id":"bench/model-a","object":"model","owned_by":"bench"},)"
    R"({"id":"bench/model-b","object":"model","owned_by":"bench"}]})";
constexpr std::string_view kSmall =
    R"({"id":"msg_bench","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],)"
    R"("model":"bench/model-a","stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})";

runtime::Task<void> handle(net::Exchange& ex) {
  const auto& head = ex.head();
  net::Headers json;
  json.add("content-type", "application/json");
  if (head.method == "GET") {
    co_await ex.respond(200, json, kModels);
    co_return;
  }
  auto body = co_await ex.read_body(1ull << 30, std::chrono::minutes(5));
  if (!body) {
    co_await ex.respond(400, json, R"({"error":"body"})");
    co_return;
  }
  if (body->find(R"("bench":"sse")") != std::string::npos) {
    net::Headers sse;
    sse.add("content-type", "text/event-stream");
    sse.add("cache-control", "no-cache");
    if (!co_await ex.start_stream(200, sse))
      co_return;
    for (int i = 0; i < 1000; ++i) {
      const std::string event =
          "data: {\"i\":" + std::to_string(i) + ",\"t\":" + std::to_string(monotonic_ns()) + "}\n\n";
      if (!co_await ex.write_chunk(event))
        co_return;
      co_await runtime::sleep(std::chrono::microseconds(200));
    }
    co_await ex.finish_stream();
    co_return;
  }
  if (body->find(R"("bench":"bulk")") != std::string::npos) {
    const std::string chunk(64 * 1024, 'x');
    if (!co_await ex.start_stream(200, json))
      co_return;
    for (int i = 0; i < 4096; ++i)
      if (!co_await ex.write_chunk(chunk))
        co_return;
    co_await ex.finish_stream();
    co_return;
  }
  co_await ex.respond(200, json, kSmall);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CERT_PEM KEY_PEM [PORT]\n", argv[0]);
    return 2;
  }
  runtime::Runtime rt(runtime::Options{.workers = 2, .blocking_threads = 1});
  net::ServerOptions options;
  options.port = argc > 3 ? static_cast<uint16_t>(std::stoi(argv[3])) : 0;
  options.max_connections = 1024;
  options.write_timeout = std::chrono::minutes(10);
  options.tls = net::TlsIdentity{slurp(argv[1]), slurp(argv[2])};
  auto server = net::Server::start(rt.executor(), options, handle);
  if (!server) {
    std::fprintf(stderr, "backend: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("port %u\n", server->port());
  std::fflush(stdout);
  // Runs until killed.
  for (;;)
    ::pause();
}
