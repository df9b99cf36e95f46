// The session's small network duties: the engine reload against a loopback server standing for the
// local service, the sign-in provider list against the stand-in account service, and the
// system-proxy lookup of the loopback gateway.

#include "lyceo/session_engine.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account_service_process.hpp"
#include "base/base64.hpp"
#include "local_service/server_state.hpp"
#include "logging/logging.hpp"
#include "lyceo/session_start.hpp"
#include "scripted_server.hpp"
#include "session_rig.hpp"

namespace {

using namespace lyceotest;
using session::LyceoProvider;

constexpr std::string_view kReloadWarning = "Lyceo could not reload the engine after a provider change";

RigOptions short_waits() {
  RigOptions o;
  o.session.engine_connection_wait = 100ms;
  o.session.engine_reload_timeout = 2s;
  return o;
}

// The local service's connection as the start-up publishes it; the sender stays with the test.
struct Connection {
  runtime::SharedOneShotSender<server::ConnectionOutcome> sender;
};
Connection register_server(Rig& rig) {
  auto pair = runtime::shared_oneshot<server::ConnectionOutcome>();
  rig.handle.manage(server::ServerState(std::move(pair.receiver)));
  return Connection{std::move(pair.sender)};
}

// The errors of the reload warnings logged while `capture` lived.
std::vector<std::string> reload_warnings(const logging::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.level != logging::Level::warn || e.message != kReloadWarning)
      continue;
    EXPECT_EQ(e.target, session::log_target);
    std::string error;
    for (const auto& [name, value] : e.fields)
      if (name == "error")
        error = value;
    out.push_back(error);
  }
  return out;
}

void reload(Rig& rig) {
  ASSERT_TRUE(runtime::block_on(rig.rt, session::reload_engine(rig.handle)));
}

// One POST of "/global/dispose" on the service's base URL, with basic authentication only when both
// halves of it are known; an answer outside 2xx is one warning naming the status.
TEST(EngineReload, RequestAndAnswers) {
  struct Case {
    const char* name;
    std::string base_path;  // appended to the server's origin
    std::optional<std::string> username;
    std::optional<std::string> password;
    int status;
    std::optional<std::string> authorization;
    std::optional<std::string> warning;
  };
  const std::string basic = "Basic " + base::base64_encode("zuduvodazad:pw-1");
  const Case cases[] = {
      {"trailing slashes", "//", "zuduvodazad", "pw-1", 200, basic, std::nullopt},
      {"no path, 204", "", "zuduvodazad", "pw-1", 204, basic, std::nullopt},
      {"user name only", "/", "zuduvodazad", std::nullopt, 200, std::nullopt, std::nullopt},
      {"password only", "/", std::nullopt, "pw-1", 200, std::nullopt, std::nullopt},
      {"not found", "/", "zuduvodazad", "pw-1", 404, basic, "the engine answered 404 Not Found"},
      {"unavailable", "/", "zuduvodazad", "pw-1", 503, basic, "the engine answered 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_net::ScriptedServer service;
    service.on("/global/dispose", test_net::Reply{.status = c.status});
    Rig rig(short_waits());
    auto connection = register_server(rig);
    std::optional<base::Secret> password;
    if (c.password)
      password.emplace(*c.password);
    std::string base = service.url("");
    base += c.base_path;
    connection.sender.send(ServerReadyData{base, c.username, password, true});

    logging::ScopedCapture capture;
    reload(rig);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/global/dispose");
    EXPECT_TRUE(requests[0].body.empty());
    auto authorization = requests[0].headers.get("authorization");
    EXPECT_EQ(authorization ? std::optional<std::string>(*authorization) : std::nullopt, c.authorization);
    auto warnings = reload_warnings(capture);
    if (c.warning)
      EXPECT_EQ(warnings, std::vector<std::string>{*c.warning});
    else
      EXPECT_TRUE(warnings.empty());
  }
}

// Without a connected local service the reload is silent: no service state, a start-up that never
// settles within the wait, or one that failed.
TEST(EngineReload, WithoutALocalServiceNothingHappens) {
  for (int variant = 0; variant < 4; ++variant) {
    SCOPED_TRACE(variant);
    Rig rig(short_waits());
    std::optional<Connection> connection;
    if (variant > 0)
      connection = register_server(rig);
    if (variant == 2)
      connection->sender.send(std::unexpected(std::string("The Brevaro service could not start.")));
    if (variant == 3)
      connection.reset();  // the start-up went away without a connection
    logging::ScopedCapture capture;
    const auto began = std::chrono::steady_clock::now();
    reload(rig);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_TRUE(reload_warnings(capture).empty());
  }
}

// A service that cannot be reached is one warning with the network's own text.
TEST(EngineReload, UnreachableServiceIsOneWarning) {
  std::string base;
  {
    test_net::ScriptedServer gone;
    base = gone.url("/");
  }
  Rig rig(short_waits());
  auto connection = register_server(rig);
  connection.sender.send(ServerReadyData{base, std::nullopt, std::nullopt, true});
  logging::ScopedCapture capture;
  reload(rig);
  auto warnings = reload_warnings(capture);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(warnings[0].empty());
  EXPECT_FALSE(warnings[0].starts_with("the engine answered"));
}

TEST(EngineAuth, OnlyWithBothHalves) {
  const std::optional<base::Secret> password{base::Secret("pw-1")};
  auto both = session::with_engine_auth(net::Request{}, std::string("zuduvodazad"), password);
  EXPECT_EQ(both.headers.get("Authorization"), "Basic " + base::base64_encode("zuduvodazad:pw-1"));
  EXPECT_EQ(both.headers.size(), 1u);
  EXPECT_TRUE(
      session::with_engine_auth(net::Request{}, std::string("zuduvodazad"), std::nullopt).headers.empty());
  EXPECT_TRUE(session::with_engine_auth(net::Request{}, std::nullopt, password).headers.empty());
}

// --- The provider list ----------------------------------------------------------------------------

// The providers of the reply that the sign-in page knows, each once, in the reply's order; a reply
// that yields none, or that is not a good one, leaves the list as it was and announces nothing.
TEST(ProviderList, Replies) {
  test_account::AccountService service;
  struct Case {
    const char* name;
    std::string item;
    std::vector<LyceoProvider> providers;  // the record's list afterwards
    bool announced;
  };
  const std::vector<LyceoProvider> before{LyceoProvider::Github};
  const Case cases[] = {
      {"duplicates",
       R"({"body":{"providers":["github","google","github"]}})",
       {LyceoProvider::Github, LyceoProvider::Google},
       true},
      {"unknowns among them",
       R"({"body":{"providers":["apple",3,"google",{"x":1}]}})",
       {LyceoProvider::Google},
       true},
      {"only unknowns", R"({"body":{"providers":["apple","microsoft"]}})", before, false},
      {"empty", R"({"body":{"providers":[]}})", before, false},
      {"204", R"({"status":204,"noBody":true})", before, false},
      {"500", R"({"status":500})", before, false},
      {"not JSON", R"({"status":200,"rawBody":"{\"providers\":"})", before, false},
      {"no list", R"({"body":{"other":[]}})", before, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(reaching(service));
    session::lock_state(*rig.g)->providers = before;
    service.set_scenario(R"({"/api/auth/lyceo/providers":)" + c.item + "}");
    const auto sent = service.requests("/api/auth/lyceo/providers").size();
    ASSERT_TRUE(runtime::block_on(rig.rt, session::fetch_providers(rig.handle, *rig.g)));
    auto requests = service.requests("/api/auth/lyceo/providers");
    ASSERT_EQ(requests.size(), sent + 1);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().header("accept"), "application/json");
    EXPECT_FALSE(requests.back().header("authorization")) << "no session token goes with it";
    EXPECT_EQ(rig.status().providers, c.providers);
    if (c.announced) {
      EXPECT_TRUE(fwtest::eventually([&] { return rig.announcements() == 1; }));
      EXPECT_EQ(rig.announced_so_far().front().providers, c.providers);
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(rig.announcements(), 0u);
    }
  }
  service.set_scenario("{}");
}

// --- The system-proxy lookup ----------------------------------------------------------------------

// Only the provider sign-in addresses that the gateway lets through are looked up; any other URL is
// refused before the system's settings are read at all.
TEST(ProviderProxyLookup, RefusesWithoutAskingTheSystem) {
  runtime::Runtime rt;
  struct Case {
    const char* url;
    bool asked;
  };
  const Case cases[] = {
      {"http://auth.openai.com/oauth/token", false},
      {"https://auth.openai.com:8443/oauth/token", false},
      {"https://auth.openai.com/somewhere/else", false},
      {"https://example.com/oauth/token", false},
      {"https://auth.openai.com/oauth/token", true},
      {"https://chatgpt.com/backend-api/codex/responses", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = net::Url::parse(c.url);
    ASSERT_TRUE(url);
    auto reads = std::make_shared<std::atomic<int>>(0);
    windows_proxy::Sources sources;
    sources.env = [reads](std::string_view name) -> std::optional<std::string> {
      ++*reads;
      if (name == "no_proxy")
        return std::string("*");
      return std::nullopt;
    };
    auto answer = runtime::block_on(rt, session::system_proxy_for_provider_auth(std::move(*url), sources));
    ASSERT_TRUE(answer);
    if (c.asked) {
      ASSERT_TRUE(*answer);
      EXPECT_EQ(**answer, std::nullopt) << "no_proxy=* goes direct";
      EXPECT_GT(reads->load(), 0);
    } else {
      EXPECT_EQ(*answer, std::unexpected(lyceo_gateway::proxy::ResolveFailure::unsupported));
      EXPECT_EQ(reads->load(), 0);
    }
  }
}

// The session's gateway answers the local service's lookups through the same path.
TEST(ProviderProxyLookup, HandedToTheSessionGateway) {
  Rig rig;
  session::lock_state(*rig.g)->phase = session::LyceoPhase::SigningIn;
  ASSERT_TRUE(rig.install(credential_for()));
  auto r = session::lock_state(*rig.g);
  ASSERT_TRUE(r->gateway);
  EXPECT_TRUE(r->gateway->system_proxy_configured());
}

}  // namespace
