#include "plugins_net/websocket.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/result.hpp"
#include "net/cloexec_socket.hpp"
#include "net/url.hpp"
#include "plugins_net/message_text.hpp"
#include "runtime/sync.hpp"

namespace plugins_net::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

json::array bytes_json(std::string_view bytes) {
  json::array a;
  a.reserve(bytes.size());
  for (unsigned char c : bytes)
    a.emplace_back(static_cast<std::uint64_t>(c));
  return a;
}

std::optional<std::string> bytes_of(const json::value* v) {
  if (!v || v->is_null())
    return std::string();
  if (v->is_string())
    return std::string(v->as_string());
  if (!v->is_array())
    return std::nullopt;
  std::string out;
  for (const auto& b : v->as_array()) {
    if (!b.is_int64() && !b.is_uint64())
      return std::nullopt;
    auto n = b.is_int64() ? b.as_int64() : static_cast<std::int64_t>(b.as_uint64());
    if (n < 0 || n > 255)
      return std::nullopt;
    out.push_back(static_cast<char>(n));
  }
  return out;
}

// One outgoing message as the page described it.
struct Outgoing {
  enum class Kind { text, binary, ping, pong, close } kind = Kind::text;
  std::string data;
  std::uint16_t code = 1000;
};

std::expected<Outgoing, std::string> outgoing_of(const json::value* v) {
  constexpr std::string_view bad = "invalid args `message` for command `send`: expected {type, data}";
  const auto* o = v ? v->if_object() : nullptr;
  const auto* type = o ? o->if_contains("type") : nullptr;
  if (!type || !type->is_string())
    return base::fail(bad);
  Outgoing out;
  std::string_view t = type->as_string();
  const auto* data = o->if_contains("data");
  if (t == "Text") {
    if (!data || !data->is_string())
      return base::fail(bad);
    out.data = std::string(data->as_string());
    return out;
  }
  if (t == "Binary" || t == "Ping" || t == "Pong") {
    auto b = bytes_of(data);
    if (!b)
      return base::fail(bad);
    out.kind =
        t == "Binary" ? Outgoing::Kind::binary : (t == "Ping" ? Outgoing::Kind::ping : Outgoing::Kind::pong);
    out.data = std::move(*b);
    return out;
  }
  if (t == "Close") {
    out.kind = Outgoing::Kind::close;
    if (data && data->is_object()) {
      const auto& d = data->as_object();
      if (const auto* c = d.if_contains("code"); c && (c->is_int64() || c->is_uint64()))
        out.code = static_cast<std::uint16_t>(c->to_number<std::uint64_t>());
      if (const auto* r = d.if_contains("reason"); r && r->is_string())
        out.data = std::string(r->as_string());
    }
    return out;
  }
  return base::fail(bad);
}

// A connection, whichever transport it runs over. All its operations run on its strand.
struct Connection {
  virtual ~Connection() = default;
  virtual runtime::Task<beast::error_code> write(Outgoing message) = 0;
  virtual void shut() = 0;
  asio::any_io_executor strand;
  runtime::AsyncMutex writing;  // one write at a time; a read may run beside it
};

template <class Stream>
struct ConnectionOver : Connection {
  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
  bws::stream<Stream> ws;

  template <class... Args>
  explicit ConnectionOver(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> ctx, Args&&... args)
      : tls(std::move(ctx)), ws(std::forward<Args>(args)...) {
    strand = std::move(ex);
  }

  runtime::Task<beast::error_code> write(Outgoing m) override {
    auto guard = co_await writing.lock();
    beast::error_code ec;
    switch (m.kind) {
      case Outgoing::Kind::text:
      case Outgoing::Kind::binary: {
        ws.text(m.kind == Outgoing::Kind::text);
        auto [e, n] = co_await ws.async_write(asio::buffer(m.data), nothrow);
        ec = e;
        break;
      }
      case Outgoing::Kind::ping: {
        bws::ping_data p(m.data.substr(0, bws::ping_data::static_capacity));
        auto [e] = co_await ws.async_ping(p, nothrow);
        ec = e;
        break;
      }
      case Outgoing::Kind::pong: {
        bws::ping_data p(m.data.substr(0, bws::ping_data::static_capacity));
        auto [e] = co_await ws.async_pong(p, nothrow);
        ec = e;
        break;
      }
      case Outgoing::Kind::close: {
        bws::close_reason reason;
        reason.code = m.code;
        reason.reason = m.data.substr(0, 123);  // what fits in a close frame
        auto [e] = co_await ws.async_close(reason, nothrow);
        ec = e;
        break;
      }
    }
    co_return ec;
  }
  void shut() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

using Plain = ConnectionOver<beast::tcp_stream>;
using Secure = ConnectionOver<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

struct Plugin::State {
  std::mutex m;  // guards the table; never held across I/O
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
};

namespace {

// What a connection needs of the options (not the runtime: a task holding the last reference would
// shut the runtime down from one of its own threads).
struct Limits {
  std::chrono::milliseconds connect_timeout;
  std::size_t max_message_bytes;
};

struct Target {
  bool secure = false;
  std::string host, port, host_header, path;
};

std::expected<Target, std::string> target_of(std::string_view url) {
  auto u = net::Url::parse(url);
  if (!u || (u->scheme() != "ws" && u->scheme() != "wss"))
    return std::unexpected(fmt::format("invalid WebSocket URL: {}", url));
  Target t;
  t.secure = u->scheme() == "wss";
  t.host = u->host_unbracketed();
  auto port = u->port();
  t.port = std::to_string(port ? *port : (t.secure ? 443 : 80));
  t.host_header = port ? fmt::format("{}:{}", u->host(), *port) : u->host();
  t.path = u->path_and_query();
  if (t.path.empty())
    t.path = "/";
  return t;
}

template <class Conn>
runtime::Task<void> read_loop(std::shared_ptr<Plugin::State> st, std::shared_ptr<Conn> conn, std::uint64_t id,
                              framework::Channel channel) {
  // Control frames are reported like messages.
  conn->ws.control_callback([channel](bws::frame_type kind, beast::string_view payload) {
    if (kind == bws::frame_type::ping || kind == bws::frame_type::pong)
      channel.send_json(plugins_net::message_text(
          json::object{{"type", kind == bws::frame_type::ping ? "Ping" : "Pong"},
                       {"data", bytes_json(std::string_view(payload.data(), payload.size()))}}));
  });
  beast::flat_buffer buffer;
  while (true) {
    auto [ec, n] = co_await conn->ws.async_read(buffer, nothrow);
    if (ec) {
      json::value data = nullptr;
      if (ec == bws::error::closed) {
        const auto& r = conn->ws.reason();
        data = json::object{{"code", r.code}, {"reason", std::string(r.reason.data(), r.reason.size())}};
      }
      channel.send_json(
          plugins_net::message_text(json::object{{"type", "Close"}, {"data", std::move(data)}}));
      break;
    }
    if (conn->ws.got_text()) {
      auto bytes = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      channel.send_json(
          plugins_net::message_text(json::object{{"type", "Text"}, {"data", std::move(bytes)}}));
    } else {
      // A binary message reaches the page as base64 text under "base64": as an array of numbers each
      // byte became a JSON value of its own, and a 64 MiB message took gigabytes on its way.
      const auto data = buffer.data();
      std::string message = R"({"type":"Binary","base64":")";
      message += base::base64_encode(std::string_view(static_cast<const char*>(data.data()), data.size()));
      message += "\"}";
      buffer.consume(buffer.size());
      channel.send_json(std::move(message));
    }
  }
  std::lock_guard lock(st->m);
  st->connections.erase(id);
}

template <class Conn>
runtime::Task<void> open(std::shared_ptr<Plugin::State> st, std::shared_ptr<Conn> conn, Target target,
                         std::vector<std::pair<std::string, std::string>> headers, Limits options,
                         framework::Channel channel, framework::InvokeResolver resolver) {
  auto fail = [&](std::string_view step, const beast::error_code& ec) {
    resolver.reject(fmt::format("WebSocket connection failed: {}: {}", step, ec.message()));
  };
  tcp::resolver dns(conn->strand);
  auto [rec, results] = co_await dns.async_resolve(target.host, target.port, nothrow);
  if (rec) {
    fail("resolve", rec);
    co_return;
  }
  auto& lowest = beast::get_lowest_layer(conn->ws);
  lowest.expires_after(options.connect_timeout);
  // Each address in turn, on a socket made close-on-exec (a range connect would make its own).
  beast::error_code cec = asio::error::host_not_found;
  for (const auto& entry : results) {
    lowest.socket().close(cec);
    cec = net::detail::open_cloexec(lowest.socket(), entry.endpoint().protocol());
    if (cec)
      continue;
    std::tie(cec) = co_await lowest.async_connect(entry.endpoint(), nothrow);
    if (!cec || cec == beast::error::timeout)
      break;
  }
  if (cec) {
    fail("connect", cec);
    co_return;
  }
  if constexpr (std::is_same_v<Conn, Secure>) {
    auto& tls = conn->ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
      resolver.reject(std::string("WebSocket connection failed: tls: the server name could not be set"));
      co_return;
    }
    tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, nothrow);
    if (hec) {
      fail("tls", hec);
      co_return;
    }
  }
  lowest.expires_never();
  conn->ws.set_option(bws::stream_base::timeout::suggested(beast::role_type::client));
  conn->ws.read_message_max(options.max_message_bytes);
  conn->ws.set_option(bws::stream_base::decorator([headers](bws::request_type& req) {
    for (const auto& [name, value] : headers)
      req.set(name, value);
  }));
  auto [wec] = co_await conn->ws.async_handshake(target.host_header, target.path, nothrow);
  if (wec) {
    fail("handshake", wec);
    co_return;
  }
  std::uint64_t id;
  {
    std::lock_guard lock(st->m);
    id = st->next_id++;
    st->connections[id] = conn;
  }
  resolver.resolve(id);
  co_await read_loop<Conn>(st, conn, id, channel);
}

runtime::Task<void> send_on(std::shared_ptr<Connection> conn, Outgoing message,
                            framework::InvokeResolver resolver) {
  auto ec = co_await conn->write(std::move(message));
  if (ec)
    resolver.reject(fmt::format("WebSocket send failed: {}", ec.message()));
  else
    resolver.resolve(nullptr);
}

}  // namespace

Plugin::Plugin(Options options) : state_(std::make_shared<State>()), options_(std::move(options)) {}

Plugin::~Plugin() {
  std::map<std::uint64_t, std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(state_->m);
    open.swap(state_->connections);
  }
  for (auto& [_, c] : open)
    asio::post(c->strand, [c] { c->shut(); });
}

std::expected<void, std::string> Plugin::initialize(framework::AppHandle&, const framework::Json&) {
  if (!options_.runtime)
    options_.runtime = std::make_shared<runtime::Runtime>(runtime::Options{1, 1});
  return {};
}

bool Plugin::on_invoke(framework::Invoke& invoke) {
  const std::string& cmd = invoke.command();
  auto resolver = invoke.resolver();
  const auto* args = invoke.args().if_object();
  if (cmd == "connect") {
    const auto* url = args ? args->if_contains("url") : nullptr;
    if (!url || !url->is_string()) {
      resolver.reject(std::string("invalid args `url` for command `connect`: expected a string"));
      return true;
    }
    auto target = target_of(url->as_string());
    if (!target) {
      resolver.reject(target.error());
      return true;
    }
    auto channel = invoke.channel("onMessage");
    if (!channel) {
      resolver.reject(channel.error());
      return true;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    const auto* config = args->if_contains("config");
    const auto* hs = config && config->is_object() ? config->as_object().if_contains("headers") : nullptr;
    if (hs && hs->is_array()) {
      for (const auto& h : hs->as_array()) {
        const auto* pair = h.if_array();
        if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) {
          resolver.reject(
              std::string("invalid args `config.headers` for command `connect`: expected a list of [name, "
                          "value] strings"));
          return true;
        }
        headers.emplace_back(std::string((*pair)[0].as_string()), std::string((*pair)[1].as_string()));
      }
    }
    auto strand = options_.runtime->new_strand();
    Limits limits{options_.connect_timeout, options_.max_message_bytes};
    if (target->secure) {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      ctx->set_verify_mode(asio::ssl::verify_peer);
      beast::error_code ec;
      if (!options_.ca_pem.empty())
        ctx->add_certificate_authority(asio::buffer(options_.ca_pem), ec);
      else
        ctx->set_default_verify_paths(ec);
      if (ec) {
        resolver.reject(fmt::format("WebSocket connection failed: trust store: {}", ec.message()));
        return true;
      }
      auto conn = std::make_shared<Secure>(strand, ctx, strand, *ctx);
      runtime::spawn_on<void>(strand, open<Secure>(state_, std::move(conn), std::move(*target),
                                                   std::move(headers), limits, *channel, resolver));
    } else {
      auto conn = std::make_shared<Plain>(strand, nullptr, strand);
      runtime::spawn_on<void>(strand, open<Plain>(state_, std::move(conn), std::move(*target),
                                                  std::move(headers), limits, *channel, resolver));
    }
    return true;
  }
  if (cmd == "send") {
    const auto* id = args ? args->if_contains("id") : nullptr;
    if (!id || !(id->is_uint64() || (id->is_int64() && id->as_int64() >= 0))) {
      resolver.reject(std::string("invalid args `id` for command `send`: expected a connection id"));
      return true;
    }
    auto n = id->to_number<std::uint64_t>();
    auto message = outgoing_of(args->if_contains("message"));
    if (!message) {
      resolver.reject(message.error());
      return true;
    }
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(state_->m);
      if (auto it = state_->connections.find(n); it != state_->connections.end())
        conn = it->second;
    }
    if (!conn) {
      resolver.reject(fmt::format("connection {} not found", n));
      return true;
    }
    auto strand = conn->strand;
    runtime::spawn_on<void>(strand, send_on(std::move(conn), std::move(*message), resolver));
    return true;
  }
  return false;
}

}  // namespace plugins_net::websocket
