#include "gateway/proxy_server.hpp"

#include <atomic>
#include <utility>

#include "gateway/upstream.hpp"
#include "logging/logging.hpp"
#include "net/server.hpp"

namespace lyceo_gateway::proxy {

void stop_running(RunningProxy& running) {
  running.server.stop_accepting();
  running.key_task.abort();
}

std::string upstream_text(std::optional<std::uint16_t> upstream) {
  return upstream ? "Some(" + std::to_string(*upstream) + ")" : std::string("None");
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// A request body read from the connection, piece by piece.
class ExchangeSource final : public BodySource {
 public:
  explicit ExchangeSource(net::Exchange& exchange) : exchange_(exchange) {}

  runtime::Task<std::expected<std::optional<std::string>, BodyReadError>> next(
      base::SteadyTime deadline) override {
    using R = std::expected<std::optional<std::string>, BodyReadError>;
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) {
      exchange_.close_after();
      co_return R(std::unexpect, BodyReadError::timeout);
    }
    // Rounded up, so that a deadline a fraction of a millisecond away is still waited for.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    auto piece = co_await exchange_.read_body_chunk(wait);
    if (piece)
      co_return R(std::move(*piece));
    switch (piece.error()) {
      case net::BodyError::too_large:
        co_return R(std::unexpect, BodyReadError::too_large);
      case net::BodyError::timeout:
        co_return R(std::unexpect, BodyReadError::timeout);
      case net::BodyError::io:
        break;
    }
    co_return R(std::unexpect, BodyReadError::io);
  }

  void end_connection() override { exchange_.close_after(); }

 private:
  net::Exchange& exchange_;
};

// A piece of a reply stream, its end (nullopt), or its failure.
using StreamPiece = std::expected<std::optional<std::string>, std::string>;

// The bytes of a piece taken from a stream; null when none was taken, or it was the end or a failure.
const std::string* bytes_of(const std::optional<StreamPiece>& taken) {
  if (!taken || !taken->has_value() || !taken->value())
    return nullptr;
  return &*taken->value();
}

// Writes the outcome's reply. A stream goes out with chunked framing, each piece as it comes; a
// failed stream is left without its final chunk and the connection closes, so the client sees the cut.
// While the gateway's next piece (or its end) is already at hand, what is written waits for it, so a
// short reply leaves in one write.
runtime::Task<void> write_response(net::Exchange& exchange, Response& response) {
  if (auto* whole = std::get_if<std::string>(&response.body)) {
    co_await exchange.respond(response.status, response.headers, *whole);
    co_return;
  }
  auto& stream = std::get<std::unique_ptr<BodyStream>>(response.body);
  auto* relayed = dynamic_cast<GatewayStream*>(stream.get());
  auto more_at_hand = [&] { return relayed && relayed->ready(); };
  if (!co_await exchange.start_stream(response.status, response.headers, !more_at_hand()))
    co_return;
  if (!stream) {
    co_await exchange.finish_stream();
    co_return;
  }
  for (;;) {
    // A piece (or the end) already at hand is taken, and held for the next write, without a
    // coroutine step: a short reply then costs one of each, whatever its pieces.
    std::optional<StreamPiece> at_hand;
    if (relayed)
      at_hand = relayed->try_next();
    const std::string* bytes = bytes_of(at_hand);
    const bool successor_at_hand = bytes && more_at_hand();
    if (successor_at_hand && exchange.hold_chunk(*bytes))
      continue;
    StreamPiece piece;
    if (at_hand)
      piece = std::move(*at_hand);
    else
      piece = co_await stream->next();
    if (!piece) {
      exchange.close_after();
      co_return;
    }
    if (!*piece) {
      co_await exchange.finish_stream();
      co_return;
    }
    if (!co_await exchange.write_chunk(**piece, !more_at_hand()))
      co_return;
  }
}

// The record a connection's requests use; set once, right after the listener is bound, and never
// changed again. Published through an atomic flag rather than read under a lock: every request of
// both loops reads it, and a lock they share costs them more than the rest of the look-up.
struct StateSlot {
  std::shared_ptr<ProxyState> state;  // written once, before `ready` is set
  std::atomic<bool> ready{false};
  void set(std::shared_ptr<ProxyState> s) {
    state = std::move(s);
    ready.store(true, std::memory_order_release);
  }
  std::shared_ptr<ProxyState> get() const {
    if (!ready.load(std::memory_order_acquire))
      return nullptr;
    return state;
  }
};

runtime::Task<void> dispatch_request(std::shared_ptr<StateSlot> slot, net::Exchange& exchange) {
  auto state = slot->get();
  if (!state)
    co_return;  // not started yet: the server answers 500
  const net::RequestHead& head = exchange.head();
  Request request;
  request.method = head.method;
  request.target = head.target;
  if (head.chunked || head.content_length.value_or(0) > 0)
    request.body = std::make_unique<ExchangeSource>(exchange);
  request.headers = exchange.take_headers();
  request.raw_head = exchange.take_raw_head();
  RouteOutcome outcome = co_await serve_request(std::move(state), std::move(request));
  if (outcome.close_connection)
    exchange.close_after();  // the reply says so ("connection: close"), and the place is free after it
  co_await write_response(exchange, outcome.response);
}

}  // namespace

runtime::Task<RouteOutcome> serve_request(std::shared_ptr<ProxyState> state, Request request) {
  const auto start = SteadyClock::now();
  const std::string method = request.method;
  RouteOutcome outcome = co_await route_request(std::move(state), std::move(request));
  const auto elapsed = SteadyClock::now() - start;
  const auto elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  LOG_INFO_WITH("lyceo_gateway::proxy",
                logging::fields("method", method, "path", outcome.route, "status", outcome.response.status,
                                "upstream", upstream_text(outcome.upstream), "elapsed_ms", elapsed_ms,
                                "attempts", static_cast<unsigned>(outcome.attempts)),
                "lyceo proxy request");
  co_return outcome;
}

runtime::Runtime& proxy_runtime(std::size_t loop) {
  // Built on first use and kept until the process exits, so that connections still running when
  // their proxy's last handle goes finish on their own. A second thread for blocking work leaves
  // room for a system-proxy look-up beside another.
  struct Loops {
    runtime::Runtime each[kProxyLoops] = {
        runtime::Runtime(runtime::Options{.workers = 1, .blocking_threads = 2}),
        runtime::Runtime(runtime::Options{.workers = 1, .blocking_threads = 2})};
    // The listener's accept, pending on the first loop, holds a socket made for another loop: every loop
    // shuts down (the first one first) before any is destroyed, so none drops work that refers to a loop
    // already gone.
    ~Loops() {
      for (auto& rt : each)
        rt.shutdown();
    }
  };
  static Loops loops;
  return loops.each[loop % kProxyLoops];
}

std::expected<GatewayHandle, std::string> start(runtime::Runtime& rt, ProxyConfig config,
                                                DesktopCredential first) {
  // The origins and the token come first, the listener next, the upstream client last.
  if (auto error = origin_error(config))
    return std::unexpected(std::move(*error));
  base::Secret token = new_local_token();

  net::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.max_connections = config.max_connections;
  // Connections that have not sent a whole head give way to newcomers, oldest first, so silent
  // sockets cannot keep real requests waiting for the head time-out.
  options.evict_waiting = true;
  // So do connections whose client has taken nothing of a reply for a second (requests pipelined and
  // never read), rather than hold their places until the write time-out.
  options.evict_stalled_writes = config.stalled_write_eviction;
  options.write_timeout = config.write_timeout;
  options.head_timeout = config.head_timeout;
  options.keep_alive = true;
  auto slot = std::make_shared<StateSlot>();
  net::Handler handler = [slot](net::Exchange& exchange) { return dispatch_request(slot, exchange); };
  for (std::size_t i = 0; i < kProxyLoops; ++i)
    options.connection_executors.push_back(proxy_runtime(i).executor());
  options.one_thread_executors = true;
  auto server = net::Server::start(proxy_runtime(0).executor(), std::move(options), std::move(handler));
  if (!server)
    return std::unexpected(server.error());
  const std::uint16_t port = server->port();
  auto state = ProxyState::create(std::move(config), std::move(first), "127.0.0.1:" + std::to_string(port),
                                  std::move(token));
  if (!state) {
    server->stop();
    return std::unexpected(state.error());
  }
  slot->set(*state);
  auto running = std::make_unique<RunningProxy>();
  running->server = std::move(*server);
  running->key_task = runtime::spawn(rt, run(*state));
  return GatewayHandle(port, std::move(*state), std::move(running));
}

}  // namespace lyceo_gateway::proxy
