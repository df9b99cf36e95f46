#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include "fixtures/net/test_ca.hpp"
#include "framework/backend.hpp"
#include "framework/driver_client.hpp"
#include "plugins_net/websocket.hpp"
#include "support/app_rig.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Answer = std::pair<bool, json::value>;

// A loopback WebSocket server (plain, or TLS with the given identity): echoes every message with
// its kind, answers "close-me" by closing with 1001 "bye", and records the handshake headers it saw.
class EchoServer {
 public:
  explicit EchoServer(std::optional<net::TlsIdentity> tls = std::nullopt)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->certificate_chain_pem));
      tls_->use_private_key(asio::buffer(tls->private_key_pem), asio::ssl::context::pem);
    }
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket s(io_);
        beast::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_)
          return;
        std::lock_guard lock(m_);
        sessions_.emplace_back([this, s = std::move(s)]() mutable {
          if (!tls_) {
            bws::stream<tcp::socket> ws(std::move(s));
            serve(ws);
            return;
          }
          bws::stream<asio::ssl::stream<tcp::socket>> ws(std::move(s), *tls_);
          beast::error_code ec;
          ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
          if (!ec)
            serve(ws);
        });
      }
    });
  }
  ~EchoServer() {
    stopping_ = true;
    beast::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    std::lock_guard lock(m_);
    for (auto& t : sessions_)
      t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string header(const std::string& name) {
    std::lock_guard lock(m_);
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }

 private:
  template <class WS>
  void serve(WS& ws) {
    beast::error_code ec;
    beast::http::request<beast::http::string_body> req;
    beast::flat_buffer buf;
    beast::http::read(ws.next_layer(), buf, req, ec);
    if (ec)
      return;
    {
      std::lock_guard lock(m_);
      for (const auto& f : req)
        headers_[std::string(f.name_string())] = std::string(f.value());
    }
    ws.accept(req, ec);
    while (!ec) {
      beast::flat_buffer msg;
      ws.read(msg, ec);
      if (ec)
        break;
      auto text = beast::buffers_to_string(msg.data());
      if (ws.got_text() && text == "close-me") {
        ws.close(bws::close_reason(bws::close_code::going_away, "bye"), ec);
        // Drain until the client's close answer arrives.
        beast::flat_buffer rest;
        ws.read(rest, ec);
        break;
      }
      ws.text(ws.got_text());
      ws.write(asio::buffer(text), ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::thread> sessions_;
  std::map<std::string, std::string> headers_;
};

// A backend that keeps the channel messages the pages would receive.
class RecordingBackend : public framework::Backend {
 public:
  void channel_message(std::string_view, std::uint64_t channel, const framework::Json& message) override {
    std::lock_guard lock(m_);
    messages_.push_back({channel, message});
  }
  // A message handed over as written text, kept as that text as well.
  void channel_json(std::string_view webview, std::uint64_t channel, const std::string& message) override {
    {
      std::lock_guard lock(m_);
      texts_.push_back({channel, message});
    }
    framework::Backend::channel_json(webview, channel, message);
  }
  // The texts of the messages on `channel` that came as written text (what a page reads byte for
  // byte); a message handed over as a value is written by the backend's writer, keys sorted.
  std::vector<std::string> texts(std::uint64_t channel) {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& [c, t] : texts_)
      if (c == channel)
        out.push_back(t);
    return out;
  }
  std::vector<json::value> on(std::uint64_t channel) {
    std::lock_guard lock(m_);
    std::vector<json::value> out;
    for (const auto& [c, m] : messages_)
      if (c == channel)
        out.push_back(m);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::uint64_t, json::value>> messages_;
  std::vector<std::pair<std::uint64_t, std::string>> texts_;
};

struct WsApp {
  fwtest::TempDir home;
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::optional<testrig::App> run;
  explicit WsApp(std::string ca_pem = "") {
    plugins_net::websocket::Options o;
    o.ca_pem = std::move(ca_pem);
    framework::Context ctx;
    ctx.identifier = "test.app";
    run.emplace(testrig::Options{.env_mode = testrig::Env::exact,
                                 .env = {{"HOME", home.path.string()}},
                                 .plugins = {std::make_shared<plugins_net::websocket::Plugin>(o)},
                                 .backend = backend,
                                 .context = std::move(ctx),
                                 .run_loop = true});
    EXPECT_TRUE(run->handle.create_window("main", framework::WebviewUrl::app("/")));
  }
  Answer call(std::string cmd, json::value args) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    run->handle.invoke(
        framework::InvokeMessage{std::move(cmd), std::move(args), "main", "main", "http://app.localhost/"},
        framework::InvokeResolver([p](bool ok, framework::Json v) {
          p->set_value({ok, std::move(v)});
        }));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return {false, "timeout"};
    return f.get();
  }
};

TEST(WebSocket, ExchangesMessagesInOrderAndReportsTheClose) {
  EchoServer server;
  WsApp app;
  auto url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/socket?x=1";
  auto id = app.call("plugin:websocket|connect",
                     {{"url", url},
                      {"onMessage", {{"__channel", 5}}},
                      {"config", {{"headers", json::array{json::array{"X-Token", "t1"}}}}}});
  ASSERT_TRUE(id.first) << json::serialize(id.second);
  EXPECT_EQ(server.header("X-Token"), "t1");

  auto send = [&](json::value message) {
    return app.call("plugin:websocket|send", {{"id", id.second}, {"message", message}});
  };
  EXPECT_EQ(send({{"type", "Text"}, {"data", "hello"}}), Answer(true, nullptr));
  EXPECT_EQ(send({{"type", "Binary"}, {"data", json::array{0, 1, 255}}}), Answer(true, nullptr));
  EXPECT_EQ(send({{"type", "Text"}, {"data", "close-me"}}), Answer(true, nullptr));

  ASSERT_TRUE(fwtest::eventually([&] { return app.backend->on(5).size() == 3; }));
  auto got = app.backend->on(5);
  EXPECT_EQ(got[0], (json::value{{"type", "Text"}, {"data", "hello"}}));
  EXPECT_EQ(got[1], (json::value{{"type", "Binary"}, {"base64", "AAH/"}}));
  EXPECT_EQ(got[2], (json::value{{"type", "Close"}, {"data", {{"code", 1001}, {"reason", "bye"}}}}));
  // The page reads each message's members in the order the message gives them.
  EXPECT_EQ(
      app.backend->texts(5),
      (std::vector<std::string>{R"({"type":"Text","data":"hello"})", R"({"type":"Binary","base64":"AAH/"})",
                                R"({"type":"Close","data":{"code":1001,"reason":"bye"}})"}));

  ASSERT_TRUE(fwtest::eventually([&] { return !send({{"type", "Text"}, {"data", "late"}}).first; }));
  EXPECT_EQ(send({{"type", "Text"}, {"data", "late"}}),
            Answer(false, json::value("connection " + json::serialize(id.second) + " not found")));
}

// A large binary message reaches the page as one base64 text, not as a JSON number per byte.
TEST(WebSocket, BinaryMessagesReachThePageAsBase64) {
  EchoServer server;
  WsApp app;
  auto url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto id = app.call("plugin:websocket|connect", {{"url", url}, {"onMessage", {{"__channel", 4}}}});
  ASSERT_TRUE(id.first) << json::serialize(id.second);
  json::array out;
  std::vector<std::uint8_t> sent;
  for (int i = 0; i < 256 * 1024; ++i) {
    sent.push_back(static_cast<std::uint8_t>((i * 7) & 0xff));
    out.emplace_back(sent.back());
  }
  EXPECT_EQ(app.call("plugin:websocket|send",
                     {{"id", id.second}, {"message", {{"type", "Binary"}, {"data", out}}}}),
            Answer(true, nullptr));
  ASSERT_TRUE(fwtest::eventually([&] { return app.backend->on(4).size() == 1; }));
  const auto got = app.backend->on(4)[0].as_object();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("type"), "Binary");
  ASSERT_TRUE(got.at("base64").is_string());
  EXPECT_EQ(got.at("base64").as_string().size(), (sent.size() + 2) / 3 * 4);
  auto decoded = framework::driver_bytes_from_text(got.at("base64").as_string());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, sent);
}

TEST(WebSocket, SecureConnectionsTrustOnlyTheConfiguredAuthority) {
  test_net::TestCa ca, stranger;
  EchoServer server(ca.issue({"ws.test"}, {"127.0.0.1"}));
  auto url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";
  {
    WsApp app(ca.certificate_pem());
    auto id = app.call("plugin:websocket|connect", {{"url", url}, {"onMessage", {{"__channel", 2}}}});
    ASSERT_TRUE(id.first) << json::serialize(id.second);
    EXPECT_EQ(app.call("plugin:websocket|send",
                       {{"id", id.second}, {"message", {{"type", "Text"}, {"data", "tls"}}}}),
              Answer(true, nullptr));
    ASSERT_TRUE(fwtest::eventually([&] { return app.backend->on(2).size() == 1; }));
    EXPECT_EQ(app.backend->on(2)[0], (json::value{{"type", "Text"}, {"data", "tls"}}));
  }
  EchoServer other_name(ca.issue({"other.test"}, {}));
  auto other_url = "wss://127.0.0.1:" + std::to_string(other_name.port()) + "/";
  struct Case {
    const char* what;
    std::string ca, url;
  };
  for (const auto& c : {Case{"a certificate from another authority", stranger.certificate_pem(), url},
                        Case{"a certificate for another name", ca.certificate_pem(), other_url}}) {
    WsApp app(c.ca);
    auto refused = app.call("plugin:websocket|connect", {{"url", c.url}, {"onMessage", {{"__channel", 2}}}});
    ASSERT_FALSE(refused.first) << c.what;
    EXPECT_TRUE(std::string(refused.second.as_string()).starts_with("WebSocket connection failed: tls: "))
        << c.what << ": " << json::serialize(refused.second);
  }
}

TEST(WebSocket, BadCallsAndFailedConnectionsAreTheCallsError) {
  WsApp app;
  EXPECT_EQ(
      app.call("plugin:websocket|connect", {{"url", "http://127.0.0.1/"}, {"onMessage", {{"__channel", 1}}}}),
      Answer(false, json::value("invalid WebSocket URL: http://127.0.0.1/")));
  EXPECT_FALSE(app.call("plugin:websocket|connect", {{"url", "ws://127.0.0.1:1/"}}).first) << "no channel";
  auto refused =
      app.call("plugin:websocket|connect", {{"url", "ws://127.0.0.1:1/"}, {"onMessage", {{"__channel", 1}}}});
  ASSERT_FALSE(refused.first);
  EXPECT_TRUE(std::string(refused.second.as_string()).starts_with("WebSocket connection failed: connect: "))
      << json::serialize(refused.second);
  EXPECT_EQ(app.call("plugin:websocket|send", {{"id", 77}, {"message", {{"type", "Text"}, {"data", "x"}}}}),
            Answer(false, json::value("connection 77 not found")));
  EXPECT_EQ(app.call("plugin:websocket|send", {{"id", 77}, {"message", {{"type", "Nope"}}}}),
            Answer(false, json::value("invalid args `message` for command `send`: expected {type, data}")));
}

}  // namespace
