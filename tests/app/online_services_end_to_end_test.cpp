// A signed-in development run of the real program, with every online service it speaks to played by
// a stand-in on loopback: the account service, the model gateway and the edition's services (LaTeX,
// archive, image, updates) under the build's own host names, reached only through the development
// host mappings and trusted only through the extra CA. A guard preloaded into the program refuses and
// records every connection to an address that is not loopback and every host name it looks up, so a
// client that ignored the mappings (and would have sent a stand-in's keys to the production host)
// shows up by name.

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "fixtures/gateway_services/service_standin.hpp"
#include "fixtures/net/test_ca.hpp"
#include "net/development_hosts.hpp"
#include "net/http_client.hpp"
#include "program_rig.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace apptest;
using gateway_services::Reply;
using gateway_services::ServiceStandIn;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> targets_of(const ServiceStandIn& service) {
  std::vector<std::string> out;
  for (const auto& r : service.received())
    out.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

struct Answer {
  int status = 0;
  std::string body;
};

TEST(OnlineServicesEndToEnd, EveryClientOfAnOnlineServiceReachesOnlyItsLoopbackStandIn) {
  if (!net::development_hosts_enabled())
    GTEST_SKIP() << "this build ignores the development host mappings";
  SignInRig rig;
  const std::string web_host = host_of(lyceo::session::default_web_app_origin());
  const std::string gateway_host = host_of(lyceo::session::default_gateway_origin());

  test_net::TestCa ca;
  ServiceStandIn gateway({.host = gateway_host, .tls = ca.issue({gateway_host})});
  // The web application's host serves the account service as well: what the services' stand-in does
  // not answer itself goes on to the account stand-in.
  ServiceStandIn::Options web_options{.host = web_host, .tls = ca.issue({web_host})};
  web_options.forward_origin = "https://" + web_host;
  web_options.forward_client.proxy = net::ProxySetting::none();
  web_options.forward_client.ca_file = rig.account.ca_file().string();
  web_options.forward_client.connect_to = {"::127.0.0.1:" + std::to_string(rig.account.port())};
  ServiceStandIn web(std::move(web_options));
  gateway.on("/v1/models", Reply{.body = R"({"data":[{"id":"m1"}]})"});
  gateway.on("/v1/messages",
             Reply{.content_type = "text/event-stream", .chunks = gateway_services::sse_events({"1", "2"})});
  web.on("/api/lyceo/latex/compile", Reply{.body = R"({"success":true,"pdf":""})"});
  web.on("/v3/ai/image-model", Reply{.body = R"({"images":["aGk="]})"});
  web.on("/archive/", Reply{.echo = true});
  web.on("/api/update/check", Reply{.status = 204, .content_type = ""});

  const fs::path trusted = rig.dir.path / "stand-ins-ca.pem";
  std::ofstream(trusted) << slurp(rig.account.ca_file()) << ca.certificate_pem();
  const fs::path guard_record = rig.dir.path / "outside-connections.txt";
  rig.vars["LYCEO_DEV_HOSTS"] = web_host + "=127.0.0.1:" + std::to_string(web.port()) + "," + gateway_host +
                                "=127.0.0.1:" + std::to_string(gateway.port());
  rig.vars["LYCEO_DEV_EXTRA_CA"] = trusted.string();
  rig.vars["LD_PRELOAD"] = LYCEO_CONNECT_GUARD_PATH;
  rig.vars["LYCEO_CONNECT_GUARD_RECORD"] = guard_record.string();
  // A sanitized build's runtime would otherwise insist on coming first in the library list.
  rig.vars["ASAN_OPTIONS"] = "verify_asan_link_order=0";

  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.signed_in();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;

  // The local service is told where the proxy is and which token opens it.
  std::optional<json::object> start;
  for (int i = 0; i < 500 && !start; ++i) {
    std::this_thread::sleep_for(20ms);
    start = record_of_kind(rig.record, "start");
  }
  ASSERT_TRUE(start) << "the local service started\n" << rig.errors();
  const json::value config = json::parse(env_value(*start, "ZUDUVODAZAD_CONFIG_CONTENT"));
  const json::value& lyceo = config.at("provider").at("lyceo").at("options");
  const std::string v1(lyceo.at("baseURL").as_string());
  const std::string token(lyceo.at("apiKey").as_string());
  ASSERT_TRUE(v1.ends_with("/v1")) << v1;
  const std::string base = v1.substr(0, v1.size() - 3);

  // What the local service would send through the proxy: model requests and service requests.
  runtime::Runtime rt{runtime::Options{.workers = 1, .blocking_threads = 1}};
  auto local = net::Client::build({.timeout = 20s, .proxy = net::ProxySetting::none()}).value();
  auto call = [&](std::string method, std::string path, std::string body) {
    auto r = runtime::block_on(rt, [&]() -> runtime::Task<Answer> {
      net::Request req{.method = method, .url = base + path};
      req.headers.add("Authorization", "Bearer " + token);
      if (!body.empty()) {
        req.headers.add("Content-Type", "application/json");
        req.body = std::make_shared<const std::string>(body);
      }
      auto sent = co_await local.send(std::move(req));
      if (!sent)
        co_return Answer{0, sent.error().to_string()};
      auto text = co_await sent->read_all(1 << 20);
      co_return Answer{sent->status(), text.value_or("(unreadable)")};
    });
    return r ? *r : Answer{0, "the call did not finish"};
  };
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/v1/models", "", 200, R"({"data":[{"id":"m1"}]})"},
      {"POST", "/v1/messages", R"({"model":"m1","stream":true})", 200, "data: 1\n\ndata: 2\n\n"},
      {"POST", "/latex/compile", R"({"source":"x"})", 200, R"({"success":true,"pdf":""})"},
      {"POST", "/v3/ai/image-model", R"({"prompt":"x"})", 200, R"({"images":["aGk="]})"},
      {"PUT", "/archive/blobs/" + std::string(64, 'a'), R"({"blob":1})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Answer got = call(c.method, c.path, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(got.body, c.answer);
    }
  }

  // The page asks for updates: the endpoint's stand-in has none.
  const json::object checked = invoke(driver, "main", "plugin:updater|check");
  EXPECT_EQ(checked.if_contains("ok") ? checked.at("ok") : json::value("no answer"), json::value(nullptr))
      << json::serialize(checked);

  const auto to_gateway = targets_of(gateway);
  EXPECT_TRUE(contains(to_gateway, "GET /v1/models"));
  EXPECT_TRUE(contains(to_gateway, "POST /v1/messages"));
  const auto to_web = targets_of(web);
  EXPECT_TRUE(contains(to_web, "POST /api/lyceo/latex/compile"));
  EXPECT_TRUE(contains(to_web, "POST /v3/ai/image-model"));
  EXPECT_TRUE(contains(to_web, "PUT /archive/blobs/" + std::string(64, 'a')));
  EXPECT_TRUE(contains(to_web, "GET /api/update/check"));
  EXPECT_TRUE(contains(to_web, "POST /api/auth/sign-in/username"));  // forwarded to the account stand-in

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
  // Nothing was looked up by name or reached beyond this machine.
  EXPECT_EQ(slurp(guard_record), "");
}

}  // namespace
