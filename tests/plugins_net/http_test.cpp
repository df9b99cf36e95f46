#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "config/url_scopes.hpp"
#include "fixtures/net/scripted_server.hpp"
#include "fixtures/net/test_ca.hpp"
#include "plugins_net/http.hpp"
#include "support/app_rig.hpp"

namespace {

namespace json = boost::json;
using Answer = std::pair<bool, json::value>;

Answer call(const framework::AppHandle& app, std::string cmd, json::value args = json::object()) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  app.invoke(
      framework::InvokeMessage{std::move(cmd), std::move(args), "main", "main", "http://app.localhost/"},
      framework::InvokeResolver([p](bool ok, framework::Json v) {
        p->set_value({ok, std::move(v)});
      }));
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return {false, "timeout"};
  return f.get();
}

// The application's own fetch list, so the tests exercise the scope pages really get.
plugins_net::http::ScopeCheck app_fetch_scope() {
  auto scope = config::UrlScope::compile(config::ScopeKind::fetch, config::fetch_list({"lyceo.test"}), {});
  EXPECT_TRUE(scope) << (scope ? "" : scope.error());
  return [scope = std::make_shared<config::UrlScope>(std::move(*scope))](
             const framework::Invoke&, std::string_view url) -> std::expected<void, std::string> {
    if (scope->allows(url))
      return {};
    return std::unexpected(config::fetch_refusal(url));
  };
}

struct FetchApp {
  test_net::ScriptedServer server;   // 127.0.0.1, in scope
  test_net::ScriptedServer outside;  // reached as outside.test, out of scope
  fwtest::TempDir home;
  std::optional<testrig::App> run;
  std::shared_ptr<plugins_net::http::Plugin> plugin;

  explicit FetchApp(std::function<void(plugins_net::http::Options&)> adjust = {}) {
    plugins_net::http::Options o;
    o.scope_check = app_fetch_scope();
    o.client.proxy = net::ProxySetting::none();
    o.client.resolve = {test_net::resolve_to_loopback("outside.test", outside.port()),
                        test_net::resolve_to_loopback("localhost", server.port())};
    if (adjust)
      adjust(o);
    framework::Context ctx;
    ctx.identifier = "test.app";
    plugin = std::make_shared<plugins_net::http::Plugin>(o);
    run.emplace(testrig::Options{.env_mode = testrig::Env::exact,
                                 .env = {{"HOME", home.path.string()}},
                                 .plugins = {plugin},
                                 .context = std::move(ctx),
                                 .run_loop = true});
  }
  const framework::AppHandle& h() { return run->handle; }

  Answer fetch(json::object config) {
    return call(h(), "plugin:http|fetch", {{"clientConfig", std::move(config)}});
  }
  // fetch + fetch_send.
  Answer send(json::object config) {
    auto rid = fetch(std::move(config));
    if (!rid.first)
      return rid;
    return call(h(), "plugin:http|fetch_send", {{"rid", rid.second}});
  }
  std::string read_body(const json::value& rid) {
    std::string out;
    for (int i = 0; i < 10000; ++i) {
      auto r = call(h(), "plugin:http|fetch_read_body", {{"rid", rid}});
      EXPECT_TRUE(r.first) << json::serialize(r.second);
      if (!r.first)
        break;
      auto& o = r.second.as_object();
      if (o.at("done").as_bool())
        break;
      for (const auto& b : o.at("data").as_array())
        out.push_back(static_cast<char>(b.to_number<int>()));
    }
    return out;
  }
};

TEST(HttpFetch, SendsExactlyTheRequestAndStreamsTheReply) {
  FetchApp app;
  test_net::Reply reply;
  reply.status = 201;
  reply.headers.add("X-Reply", "yes");
  reply.chunks = {"first ", "second ", std::string(100 * 1024, 'z')};
  app.server.on("/api/things", reply);

  auto sent = app.send(
      {{"method", "POST"},
       {"url", app.server.url("/api/things?q=1")},
       {"headers", json::array{json::array{"X-Custom", "a b"}, json::array{"Content-Type", "text/x"}}},
       {"data", json::array{104, 105, 0, 255}}});
  ASSERT_TRUE(sent.first) << json::serialize(sent.second);
  auto& o = sent.second.as_object();
  EXPECT_EQ(o.at("status"), 201);
  EXPECT_EQ(o.at("statusText"), "Created");
  EXPECT_EQ(o.at("url"), json::value(app.server.url("/api/things?q=1")));
  bool has_reply_header = false;
  for (const auto& h : o.at("headers").as_array())
    if (h.as_array()[0] == "X-Reply" || h.as_array()[0] == "x-reply")
      has_reply_header = h.as_array()[1] == "yes";
  EXPECT_TRUE(has_reply_header) << json::serialize(o.at("headers"));

  EXPECT_EQ(app.read_body(o.at("rid")), "first second " + std::string(100 * 1024, 'z'));
  EXPECT_EQ(
      call(app.h(), "plugin:http|fetch_read_body", {{"rid", o.at("rid")}}),
      Answer(false, json::value(fmt::format("resource id {} is invalid", o.at("rid").to_number<int>()))))
      << "a finished body releases its resource";

  auto reqs = app.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/things?q=1");
  EXPECT_EQ(reqs[0].body, std::string("hi\0\xff", 4));
  EXPECT_EQ(reqs[0].headers.get("X-Custom"), "a b");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "text/x");
  EXPECT_FALSE(reqs[0].headers.contains("Accept")) << "no headers the page did not ask for";
}

TEST(HttpFetch, UrlsOutsideTheScopeAreRefusedBeforeAnyRequest) {
  FetchApp app;
  auto port = std::to_string(app.server.port());
  for (std::string url : std::vector<std::string>{
           "https://127.0.0.1:" + port + "/", "http://[::1]:" + port + "/",
           "http://outside.test:" + std::to_string(app.outside.port()) + "/", "http://lyceo.test/api/me",
           "https://lyceo.test/api/update/check", "https://lyceo.test/api/me/more", "file:///etc/passwd"}) {
    EXPECT_EQ(app.fetch({{"url", url}}),
              Answer(false, json::value("url not allowed on the configured scope: " + url)));
  }
  EXPECT_EQ(app.server.request_count() + app.outside.request_count(), 0u);
  // Admitted: any port and path of the loopback names over http.
  EXPECT_TRUE(app.fetch({{"url", "http://localhost:1/anything"}}).first);
  EXPECT_TRUE(app.fetch({{"url", "https://lyceo.test/api/me?x=1#f"}}).first);
  EXPECT_EQ(app.fetch({{"method", "GET"}}).first, false);
  EXPECT_EQ(
      app.fetch({{"url", app.server.url("/")}, {"method", "GET / HTTP/1.1\r\nX-Injected: 1\r\n"}}),
      Answer(false,
             json::value("invalid args `clientConfig.method` for command `fetch`: not a valid HTTP method")));
}

TEST(HttpFetch, EveryRedirectHopIsHeldToTheScope) {
  FetchApp app;
  std::string secret = "http://outside.test:" + std::to_string(app.outside.port()) + "/secret";
  test_net::Reply out;
  out.status = 302;
  out.headers.add("Location", secret);
  app.server.on("/out", out);
  test_net::Reply twice;  // an in-scope hop first, then one out of it
  twice.status = 307;
  twice.headers.add("Location", "http://localhost:" + std::to_string(app.server.port()) + "/out");
  app.server.on("/twice", twice);
  test_net::Reply in;
  in.status = 301;
  in.headers.add("Location", "http://localhost:" + std::to_string(app.server.port()) + "/final");
  app.server.on("/in", in);
  test_net::Reply final_reply;
  final_reply.body = "arrived";
  app.server.on("/final", final_reply);
  test_net::Reply leaked;
  leaked.body = "secret";
  app.outside.on("/secret", leaked);

  for (std::string path : {"/out", "/twice"}) {
    EXPECT_EQ(app.send({{"url", app.server.url(path)}}),
              Answer(false, json::value("url not allowed on the configured scope: " + secret)))
        << path;
  }
  EXPECT_EQ(app.outside.request_count(), 0u) << "the refused hop is never requested";

  auto followed = app.send({{"url", app.server.url("/in")}});
  ASSERT_TRUE(followed.first) << json::serialize(followed.second);
  EXPECT_EQ(followed.second.as_object().at("status"), 200);
  EXPECT_EQ(followed.second.as_object().at("url"),
            json::value("http://localhost:" + std::to_string(app.server.port()) + "/final"));
  EXPECT_EQ(app.read_body(followed.second.as_object().at("rid")), "arrived");

  // With redirects off, the redirect itself is the answer.
  auto unfollowed = app.send({{"url", app.server.url("/out")}, {"maxRedirections", 0}});
  ASSERT_TRUE(unfollowed.first);
  EXPECT_EQ(unfollowed.second.as_object().at("status"), 302);
}

TEST(HttpFetch, CancellingAbortsTheTransfer) {
  FetchApp app;
  test_net::Reply stall;
  stall.stall = true;
  app.server.on("/stall", stall);
  test_net::Reply endless;
  endless.endless = true;
  endless.stream_chunk = std::string(16 * 1024, 'e');
  app.server.on("/endless", endless);

  auto rid = app.fetch({{"url", app.server.url("/stall")}});
  ASSERT_TRUE(rid.first);
  auto pending = std::async(std::launch::async, [&] {
    return call(app.h(), "plugin:http|fetch_send", {{"rid", rid.second}});
  });
  ASSERT_TRUE(fwtest::eventually([&] { return app.server.request_count() == 1; }));
  EXPECT_EQ(call(app.h(), "plugin:http|fetch_cancel", {{"rid", rid.second}}), Answer(true, nullptr));
  EXPECT_EQ(pending.get(), Answer(false, json::value("the request was cancelled")));
  EXPECT_TRUE(fwtest::eventually([&] { return app.server.abandoned() == 1; })) << "the connection was closed";

  auto sent = app.send({{"url", app.server.url("/endless")}});
  ASSERT_TRUE(sent.first);
  auto body = sent.second.as_object().at("rid");
  auto first = call(app.h(), "plugin:http|fetch_read_body", {{"rid", body}});
  ASSERT_TRUE(first.first);
  EXPECT_FALSE(first.second.as_object().at("done").as_bool());
  EXPECT_EQ(call(app.h(), "plugin:http|fetch_cancel_body", {{"rid", body}}), Answer(true, nullptr));
  EXPECT_TRUE(fwtest::eventually([&] { return app.server.active_connections() == 0; }));
  EXPECT_EQ(call(app.h(), "plugin:http|fetch_cancel_body", {{"rid", body}}).first, false);
}

TEST(HttpFetch, TheReplyHeadHasADeadlineAndTheBodyStreamsOn) {
  // A port that accepts and never answers must not hold the page's call for ever; a reply that has
  // begun streams past that limit (the local service's event streams are long-lived).
  FetchApp app([](plugins_net::http::Options& o) { o.head_timeout = std::chrono::milliseconds(300); });
  test_net::Reply stall;
  stall.stall = true;
  app.server.on("/stall", stall);
  test_net::Reply stream;
  stream.chunks = {"a", "b", "c", "d", "e"};
  stream.chunk_interval = std::chrono::milliseconds(150);
  app.server.on("/stream", stream);

  auto r = app.send({{"url", app.server.url("/stall")}});
  ASSERT_FALSE(r.first);
  EXPECT_NE(std::string(r.second.as_string()).find(net::kMsgTimedOut), std::string::npos)
      << json::serialize(r.second);

  auto head = app.send({{"url", app.server.url("/stream")}});
  ASSERT_TRUE(head.first) << json::serialize(head.second);
  std::string got;
  for (int i = 0; i < 20; ++i) {
    auto body = call(app.h(), "plugin:http|fetch_read_body", {{"rid", head.second.as_object().at("rid")}});
    ASSERT_TRUE(body.first) << json::serialize(body.second);
    for (const auto& b : body.second.as_object().at("data").as_array())
      got.push_back(static_cast<char>(b.to_number<int>()));
    if (body.second.as_object().at("done").as_bool())
      break;
  }
  EXPECT_EQ(got, "abcde");
}

TEST(HttpFetch, ARequestNeverSentLeavesTheTable) {
  constexpr auto kLifetime = std::chrono::milliseconds(200);
  auto time = std::make_shared<runtime::VirtualTime>();
  FetchApp app([&](plugins_net::http::Options& o) {
    o.unsent_lifetime = kLifetime;
    o.time = time;
  });
  test_net::Reply ok;
  ok.body = "ok";
  app.server.on("/", ok);
  auto abandoned = app.fetch({{"url", app.server.url("/")}});
  auto prompt = app.fetch({{"url", app.server.url("/")}});
  ASSERT_TRUE(abandoned.first && prompt.first);
  auto sent = call(app.h(), "plugin:http|fetch_send", {{"rid", prompt.second}});
  ASSERT_TRUE(sent.first) << json::serialize(sent.second);
  EXPECT_EQ(app.plugin->unsent_requests(), 1u);
  // The abandoned request's lifetime runs out; it is forgotten.
  ASSERT_TRUE(time->wait_for_pending(kLifetime));
  time->advance(kLifetime);
  ASSERT_TRUE(fwtest::eventually([&] { return app.plugin->unsent_requests() == 0; }));
  auto id = abandoned.second.to_number<int>();
  EXPECT_EQ(call(app.h(), "plugin:http|fetch_send", {{"rid", id}}),
            Answer(false, json::value(fmt::format("resource id {} is invalid", id))));
  EXPECT_EQ(call(app.h(), "plugin:http|fetch_cancel", {{"rid", id}}),
            Answer(false, json::value(fmt::format("resource id {} is invalid", id))));
  // A request sent in time is not touched by the expiry: its reply is still there to read.
  EXPECT_EQ(app.read_body(sent.second.as_object().at("rid")), "ok");
  EXPECT_EQ(app.server.request_count(), 1u);
}

TEST(HttpFetch, TransportFailuresAreTheCallsError) {
  FetchApp app;
  // Nothing listens on port 1 of the loopback address.
  auto r = app.send({{"url", "http://127.0.0.1:1/"}});
  ASSERT_FALSE(r.first);
  EXPECT_NE(std::string(r.second.as_string()).find("Connection refused"), std::string::npos)
      << json::serialize(r.second);
  EXPECT_EQ(call(app.h(), "plugin:http|fetch_send", {{"rid", 4242}}),
            Answer(false, json::value("resource id 4242 is invalid")));
  EXPECT_EQ(call(app.h(), "plugin:http|fetch_send", json::object{}).first, false);
}

}  // namespace
