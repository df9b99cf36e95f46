// The coding-plan catalogue and the sign-in of a plan through the local service, with a scripted
// local service on loopback and an opener program that records what it was asked to open.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "account_paths.hpp"
#include "base/base64.hpp"
#include "gateway/provider_store.hpp"
#include "local_service/server_state.hpp"
#include "logging/logging.hpp"
#include "lyceo/coding_plans.hpp"
#include "lyceo/own_providers.hpp"
#include "lyceo/session.hpp"
#include "plugins/opener.hpp"
#include "runtime/channels.hpp"
#include "scripted_server.hpp"
#include "startup/app_runtime.hpp"
#include "support/ipc_app.hpp"

namespace {

using namespace lyceotest;

namespace fs = std::filesystem;
namespace json = boost::json;
namespace session = lyceo::session;
namespace gp = lyceo_gateway::providers;
using namespace std::chrono_literals;
using ipctest::err;
using ipctest::ok;

TEST(PlanCatalogue, FiveFixedPlansInTheirOrder) {
  const auto plans = session::plan_catalogue();
  ASSERT_EQ(plans.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& p : plans) {
    ids.push_back(wire::to_json(p.id));
    EXPECT_FALSE(p.batch_allowed);
    ASSERT_TRUE(p.usage_url.has_value());
    EXPECT_TRUE(p.usage_url->starts_with("https://"));
    for (const auto& e : p.endpoints) {
      EXPECT_TRUE(e.base_url.starts_with("https://")) << e.base_url;
      EXPECT_FALSE(e.base_url.ends_with("/")) << e.base_url;
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{R"("openai-chatgpt")", R"("bigmodel-coding")", R"("zai-coding")",
                                           R"("kimi-code")", R"("kimi-code-intl")"}));
  // The plan that signs in has one endpoint; the others offer openai first, then anthropic.
  EXPECT_EQ(json::parse(wire::to_json(plans[0])),
            json::parse(R"({"id":"openai-chatgpt","name":"ChatGPT Plus / Pro","region":"global",
              "auth":"openai-siwc","endpoints":[{"protocol":"openai","baseUrl":"https://api.openai.com/v1"}],
              "usageUrl":"https://chatgpt.com/#settings/Usage",
              "docsUrl":"https://developers.openai.com/siwc/token-sharing-open-source",
              "disclosureKey":"openai","batchAllowed":false})"));
  for (std::size_t i = 1; i < plans.size(); ++i) {
    EXPECT_EQ(plans[i].auth, "api-key");
    ASSERT_EQ(plans[i].endpoints.size(), 2u);
    EXPECT_EQ(plans[i].endpoints[0].protocol, session::LyceoProviderProtocol::Openai);
    EXPECT_EQ(plans[i].endpoints[1].protocol, session::LyceoProviderProtocol::Anthropic);
  }
  EXPECT_EQ(plans[1].region, "cn");
  EXPECT_EQ(plans[3].region, "cn");
  EXPECT_EQ(plans[2].region, "global");
  EXPECT_EQ(plans[3].docs_url, plans[4].docs_url);
  EXPECT_EQ(plans[3].usage_url, plans[4].usage_url);
  EXPECT_EQ(plans[1].disclosure_key, plans[2].disclosure_key);
}

class PlanSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    session::testing::uninstall_state();
    std::ofstream(recorder_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                    opened_.string() + "'\n";
    fs::permissions(recorder_, fs::perms::owner_all);
    ipc::CommandTable table;
    lyceo::commands::install_provider_commands(table);
    testrig::Options options;
    options.root = dir_.path;
    plugins::opener::Options o;
    o.opener = recorder_;
    options.plugins.push_back(std::make_shared<plugins::opener::Plugin>(std::move(o)));
    app_ = std::make_unique<ipctest::TestApp>(std::move(table), std::move(options));
    app_->handle.manage(startup::AppRuntime{&app_->rt});
    app_->handle.manage(session::PlanSignInSettings{.connection_wait = 300ms,
                                                    .request_limit = 3s,
                                                    .callback_wait = 400ms,
                                                    .error_reply = {.read_time = 300ms}});
    session::install_state(app_->handle, {});
    {
      auto record = session::lock_state(*session::globals());
      record->phase = session::LyceoPhase::SignedIn;
      record->student_root = root_;
    }
    // custom-1: the plan that signs in; custom-2: a custom provider; custom-3: an API-key plan.
    const auto paths = store();
    ASSERT_TRUE(gp::save(paths,
                         {.name = "ChatGPT",
                          .base_url = "",
                          .models = {"gpt-5"},
                          .kind = gp::ProviderKind::plan(gp::PlanVendor::openai_chatgpt)},
                         std::nullopt));
    ASSERT_TRUE(gp::save(paths, {.name = "Mine", .base_url = "https://example.test/v1", .models = {"m"}},
                         base::Secret("k")));
    ASSERT_TRUE(gp::save(paths,
                         {.name = "Kimi",
                          .base_url = "",
                          .models = {"k2"},
                          .kind = gp::ProviderKind::plan(gp::PlanVendor::kimi_code),
                          .protocol = gp::ProviderProtocol::anthropic},
                         base::Secret("k")));
    local_.on("/provider/custom-1/oauth/authorize",
              test_net::Reply{.status = 200, .body = R"({"url":")" + page_ + R"(","extra":1})"});
    local_.on("/provider/custom-1/oauth/callback", test_net::Reply{.status = 204});
    local_.on("/global/dispose", test_net::Reply{.status = 200, .body = "{}"});
  }
  void TearDown() override {
    app_->handle = framework::AppHandle();
    app_.reset();
    session::testing::uninstall_state();
  }

  gp::StorePaths store() const { return gp::StorePaths::for_student(root_, session::provider_tag); }

  // The local service's connection data, published as the start-up would.
  void connect(std::optional<ServerReadyData> data) {
    auto pair = runtime::shared_oneshot<server::ConnectionOutcome>();
    if (data)
      pair.sender.send(std::move(*data));
    else
      keep_sender_ = std::move(pair.sender);
    app_->handle.manage_with<server::ServerState>(pair.receiver);
  }
  ServerReadyData connection(std::string url, bool with_password = true) {
    ServerReadyData d;
    d.url = std::move(url);
    d.username = "zuduvodazad";
    if (with_password)
      d.password = base::Secret("local-pw");
    d.is_sidecar = true;
    return d;
  }
  ipctest::Answer sign_in(std::string_view id = "custom-1") {
    return app_->call("lyceo_provider_sign_in", json::object{{"id", id}});
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : local_.requests())
      out.push_back(r.method + " " + r.target);
    return out;
  }
  std::string opened(std::chrono::milliseconds wait = 3s) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    std::string text = slurp(opened_);
    while (text.empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      text = slurp(opened_);
    }
    return text;
  }

  fwtest::TempDir dir_;
  fs::path root_ = dir_.path / "student";
  fs::path recorder_ = dir_.path / "opener";
  fs::path opened_ = dir_.path / "opened.txt";
  const std::string page_ =
      "https://auth.openai.com/oauth/authorize?client_id=c&state=s;$(touch${IFS}x)&r=`id`|cat";
  test_net::ScriptedServer local_;
  runtime::SharedOneShotSender<server::ConnectionOutcome> keep_sender_;
  std::unique_ptr<ipctest::TestApp> app_;
};

TEST_F(PlanSignIn, TheLocalServiceRunsTheSignInAndTheBrowserOpensItsPage) {
  connect(connection(local_.url("//")));
  EXPECT_EQ(sign_in(), ok(nullptr));
  // The page goes to the opener unchanged, in one argument, and no shell ever reads it.
  EXPECT_EQ(opened(), page_ + "\n");
  EXPECT_FALSE(fs::exists("x"));

  auto requests = local_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/provider/custom-1/oauth/authorize");
  EXPECT_EQ(requests[0].body, R"({"method":0})");
  EXPECT_EQ(requests[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(requests[1].target, "/provider/custom-1/oauth/callback");
  EXPECT_EQ(requests[1].body, R"({"method":0})");
  const std::string basic = "Basic " + base::base64_encode("zuduvodazad:local-pw");
  EXPECT_EQ(requests[0].headers.get("authorization"), basic);
  EXPECT_EQ(requests[1].headers.get("authorization"), basic);
  // The engine reloads once the credential is there.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method + " " + requests[2].target, "POST /global/dispose");

  // A plan already signed in may sign in again.
  fs::remove(opened_);
  EXPECT_EQ(sign_in(), ok(nullptr));
}

TEST_F(PlanSignIn, WithoutAPasswordNoCredentialsAreSent) {
  connect(connection(local_.url("/"), false));
  EXPECT_EQ(sign_in(), ok(nullptr));
  for (const auto& r : local_.requests())
    EXPECT_FALSE(r.headers.contains("authorization")) << r.target;
}

// Only the vendor's own authorisation pages are opened; anything else ends the sign-in there.
TEST_F(PlanSignIn, APageOutsideTheVendorsAuthorisationHostIsNotOpened) {
  connect(connection(local_.url("/")));
  const std::vector<std::string> bodies = {
      R"({"url":5})",
      R"({"page":"https://auth.openai.com/x"})",
      R"(not json)",
      R"({"url":"http://auth.openai.com/oauth/authorize"})",
      R"({"url":"https://AUTH.openai.com/oauth/authorize"})",
      R"({"url":"https://auth.openai.com"})",
      R"({"url":"https://auth.openai.com.evil.test/oauth"})",
      R"({"url":"https://auth.openai.com@evil.test/"})",
      R"(["https://auth.openai.com/"])",
  };
  for (const auto& body : bodies) {
    local_.on("/provider/custom-1/oauth/authorize", test_net::Reply{.status = 200, .body = body});
    const auto before = local_.request_count();
    EXPECT_EQ(sign_in(), err("LYCEO_OAUTH_FAILED")) << body;
    EXPECT_EQ(local_.request_count(), before + 1) << body << ": no callback after a refused page";
  }
  EXPECT_EQ(slurp(opened_), "");
}

// A refusal of the local service: logged with its stage and status, then named by its message.
TEST_F(PlanSignIn, AnErrorAnswerIsLoggedAndClassified) {
  connect(connection(local_.url("/")));
  auto engine_error = [](std::string message) {
    return json::serialize(json::value{{"name", "UnknownError"}, {"data", {{"message", message}}}});
  };
  struct Case {
    std::string stage;
    test_net::Reply reply;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"authorize",
       {.status = 500, .body = engine_error("Error: Token exchange failed: 403")},
       "LYCEO_PROVIDER_SIGN_IN_FORBIDDEN"},
      {"authorize",
       {.status = 400, .body = engine_error("System proxy resolution failed")},
       "LYCEO_PROVIDER_PROXY_UNAVAILABLE"},
      {"authorize", {.status = 500, .body = std::string(16385, ' ')}, "LYCEO_OAUTH_FAILED"},
      {"authorize", {.status = 502, .body = "{}", .stall_after_head = true}, "LYCEO_OAUTH_FAILED"},
      {"callback", {.status = 500, .body = engine_error("TypeError: fetch failed")}, "LYCEO_NETWORK"},
      {"callback",
       {.status = 500, .body = engine_error("OAuth callback timeout - authorization took too long\r\nstack")},
       "LYCEO_OAUTH_TIMEOUT"},
      {"callback", {.status = 302, .body = ""}, "LYCEO_OAUTH_FAILED"},
  };
  for (const auto& c : cases) {
    local_.on("/provider/custom-1/oauth/authorize",
              c.stage == "authorize" ? c.reply
                                     : test_net::Reply{.status = 200, .body = R"({"url":")" + page_ + "\"}"});
    local_.on("/provider/custom-1/oauth/callback",
              c.stage == "callback" ? c.reply : test_net::Reply{.status = 204});
    const auto before = local_.request_count();
    logging::ScopedCapture capture;
    EXPECT_EQ(sign_in(), err(c.code)) << c.stage << " " << c.reply.status;
    bool logged = false;
    for (const auto& e : capture.events()) {
      if (e.message != "Lyceo coding-plan sign-in could not complete")
        continue;
      logged = true;
      EXPECT_EQ(e.level, logging::Level::warn);
      EXPECT_EQ(e.fields, (std::vector<std::pair<std::string, std::string>>{
                              {"stage", c.stage}, {"status", std::to_string(c.reply.status)}}));
    }
    EXPECT_TRUE(logged) << c.stage << " " << c.reply.status;
    // No reload after a failure.
    EXPECT_EQ(local_.request_count(), before + (c.stage == "authorize" ? 1 : 2));
  }
}

TEST_F(PlanSignIn, ACallbackThatNeverComesTimesOutBeforeTheRequestLimit) {
  connect(connection(local_.url("/")));
  local_.on("/provider/custom-1/oauth/callback", test_net::Reply{.stall = true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sign_in(), err("LYCEO_OAUTH_TIMEOUT"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s)
      << "the callback wait ends it, not the request limit";

  // A request that itself runs out of time is a time-out too.
  app_->handle.try_state<session::PlanSignInSettings>()->request_limit = 300ms;
  local_.on("/provider/custom-1/oauth/authorize", test_net::Reply{.stall = true});
  EXPECT_EQ(sign_in(), err("LYCEO_OAUTH_TIMEOUT"));
}

TEST_F(PlanSignIn, OnlyASavedPlanThatSignsInIsSignedInAndNothingIsSentOtherwise) {
  // No local service connection in this process.
  EXPECT_EQ(sign_in(), err("LYCEO_INTERNAL"));
  for (std::string_view id : {"custom-2", "custom-3", "custom-9", ""})
    EXPECT_EQ(sign_in(id), err("LYCEO_INVALID_INPUT")) << id;
  EXPECT_EQ(local_.request_count(), 0u);
}

TEST_F(PlanSignIn, AConnectionThatIsNotThereIsAnInternalFailure) {
  connect(std::nullopt);  // never published
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sign_in(), err("LYCEO_INTERNAL"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(local_.request_count(), 0u);
}

TEST_F(PlanSignIn, AFailedConnectionSetUpOrAClosedServiceEndsTheSignIn) {
  auto pair = runtime::shared_oneshot<server::ConnectionOutcome>();
  pair.sender.send(std::unexpected(std::string("The local service did not start")));
  app_->handle.manage_with<server::ServerState>(pair.receiver);
  EXPECT_EQ(sign_in(), err("LYCEO_INTERNAL"));
  EXPECT_EQ(local_.request_count(), 0u);
}

TEST_F(PlanSignIn, NobodyListeningIsANetworkFailure) {
  const std::uint16_t closed_port = [] {
    test_net::ScriptedServer gone;
    return gone.port();
  }();
  connect(connection("http://127.0.0.1:" + std::to_string(closed_port)));
  EXPECT_EQ(sign_in(), err("LYCEO_NETWORK"));
  EXPECT_EQ(slurp(opened_), "");
}

TEST_F(PlanSignIn, AnOpenerThatCannotStartEndsTheSignInBeforeTheCallback) {
  fs::remove(recorder_);
  connect(connection(local_.url("/")));
  EXPECT_EQ(sign_in(), err("LYCEO_OAUTH_FAILED"));
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /provider/custom-1/oauth/authorize"}));
}

// An id written into the provider file by hand reaches the local service as one path segment.
TEST_F(PlanSignIn, TheProviderIdStaysOnePathSegment) {
  const auto paths = store();
  std::string text = slurp(paths.providers);
  const std::string from = "\"custom-1\"";
  text.replace(text.find(from), from.size(), "\"../global/x?y#z\"");
  std::ofstream(paths.providers) << text;
  connect(connection(local_.url("/")));
  (void)sign_in("../global/x?y#z");
  const auto seen = targets();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "POST /provider/%2E%2E%2Fglobal%2Fx%3Fy%23z/oauth/authorize");
}

}  // namespace
