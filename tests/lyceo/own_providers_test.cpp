// The student's own providers through the main window's commands, with a provider stand-in on
// loopback: what is tested against which address with which key, what lands in the student's files,
// and which code comes back.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "account_paths.hpp"
#include "local_service/server_state.hpp"
#include "logging/logging.hpp"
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
using namespace std::chrono_literals;
using ipctest::err;
using ipctest::ok;

class OwnProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    session::testing::uninstall_state();
    ipc::CommandTable table;
    lyceo::commands::install_provider_commands(table);
    testrig::Options options;
    options.root = dir_.path;
    app_ = std::make_unique<ipctest::TestApp>(std::move(table), std::move(options));
    app_->handle.manage(startup::AppRuntime{&app_->rt});
    (void)app_->handle.create_window("main-2", framework::WebviewUrl::app("/index.html"));
    (void)app_->handle.create_window("mainx", framework::WebviewUrl::app("/index.html"));
    // Short limits: an unreachable provider is noticed at once on loopback anyway.
    app_->handle.manage(session::OwnProviderSettings{.test = {.connect_timeout = 2s, .request_timeout = 3s}});
    provider_.on("/v1/models", test_net::Reply{.status = 200, .body = R"({"data":[]})"});
  }
  void TearDown() override {
    app_->handle = framework::AppHandle();
    app_.reset();
    session::testing::uninstall_state();
  }

  void install(bool signed_in = true) {
    session::install_state(app_->handle, {});
    if (signed_in) {
      auto record = session::lock_state(*session::globals());
      record->phase = session::LyceoPhase::SignedIn;
      record->student_root = root_;
    }
  }

  json::object input(std::string name = "Mine", std::optional<std::string> key = "sk-test-1",
                     std::string base = "", json::array models = {"m1"}) {
    json::object in{{"name", name},
                    {"protocol", "openai"},
                    {"baseUrl", base.empty() ? provider_.url("/v1/") : base},
                    {"models", models}};
    if (key)
      in["apiKey"] = *key;
    return in;
  }
  ipctest::Answer save(json::object in, std::string_view webview = "main") {
    return app_->call("lyceo_provider_save", json::object{{"input", std::move(in)}}, webview);
  }
  ipctest::Answer call(std::string_view cmd, std::string_view id, std::string_view webview = "main") {
    return app_->call(cmd, json::object{{"id", id}}, webview);
  }
  ipctest::Answer list(std::string_view webview = "main") {
    return app_->call("lyceo_providers_list", json::object{}, webview);
  }
  json::value auth() {
    const std::string text = slurp(paths().auth);
    return text.empty() ? json::value(nullptr) : json::parse(text);
  }
  lyceo_gateway::providers::StorePaths paths() const {
    return lyceo_gateway::providers::StorePaths::for_student(root_, session::provider_tag);
  }
  // The requests the provider stand-in saw.
  std::vector<test_net::Recorded> seen() const { return provider_.requests(); }

  fwtest::TempDir dir_;
  fs::path root_ = dir_.path / "student";
  test_net::ScriptedServer provider_;
  std::unique_ptr<ipctest::TestApp> app_;
};

TEST_F(OwnProviders, ASavedProviderIsTestedListedTestedAgainAndRemovedWithItsKey) {
  install();
  EXPECT_EQ(list(), ok(json::array{}));

  const std::string base = provider_.url("/v1");
  auto saved = save(input("  Mine  ", " sk-test-1 ", provider_.url("/v1//"), {" m1 ", "m1", "m2"}));
  ASSERT_TRUE(saved.ok) << saved;
  // The keys in their fixed order; the key itself is never part of the answer.
  EXPECT_EQ(json::serialize(saved.value),
            R"({"id":"custom-1","name":"Mine","protocol":"openai","baseUrl":")" + base +
                R"(","models":["m1","m2"],"plan":null,"signedIn":true})");

  // The live test went to the normalised address with the trimmed key.
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer sk-test-1");
  EXPECT_EQ(auth().at("custom-1"), json::parse(R"({"key":"sk-test-1","type":"api"})"));
  EXPECT_EQ(slurp(paths().config).find("sk-test-1"), std::string::npos) << "no key in the engine's file";

  auto listed = list();
  ASSERT_TRUE(listed.ok) << listed;
  EXPECT_EQ(listed.value, json::array{saved.value});

  EXPECT_EQ(call("lyceo_provider_test", "custom-1"), ok(nullptr));
  EXPECT_EQ(seen().size(), 2u);
  EXPECT_EQ(call("lyceo_provider_test", "custom-9"), err("LYCEO_INVALID_INPUT"));

  EXPECT_EQ(call("lyceo_provider_remove", "custom-1"), ok(nullptr));
  EXPECT_EQ(list(), ok(json::array{}));
  EXPECT_EQ(slurp(paths().auth).find("sk-test-1"), std::string::npos) << slurp(paths().auth);
  EXPECT_FALSE(auth().as_object().contains("custom-1"));
  EXPECT_EQ(call("lyceo_provider_remove", "custom-1"), err("LYCEO_INVALID_INPUT"));
  EXPECT_EQ(seen().size(), 2u);
}

// What the provider answers decides the save; a refused save changes no file.
TEST_F(OwnProviders, TheLiveTestDecidesTheSave) {
  install();
  struct Case {
    std::string protocol;
    std::vector<std::pair<std::string, test_net::Reply>> routes;
    std::string expected;  // "" for a save that succeeds
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"openai", {{"/c1/models", {.status = 401}}}, "LYCEO_PROVIDER_KEY_REJECTED", {"/c1/models"}},
      {"openai", {{"/c2/models", {.status = 403}}}, "LYCEO_PROVIDER_KEY_REJECTED", {"/c2/models"}},
      {"openai", {{"/c3/models", {.status = 500}}}, "LYCEO_PROVIDER_FAILED", {"/c3/models"}},
      {"openai",
       {{"/c4/models", {.status = 404}}, {"/c4/chat/completions", {.status = 404}}},
       "LYCEO_PROVIDER_FAILED",
       {"/c4/models", "/c4/chat/completions"}},
      {"openai",
       {{"/c5/models", {.status = 404}}, {"/c5/chat/completions", {.status = 200}}},
       "",
       {"/c5/models", "/c5/chat/completions"}},
      {"anthropic",
       {{"/c6/models", {.status = 404}}, {"/c6/messages", {.status = 204}}},
       "",
       {"/c6/models", "/c6/messages"}},
  };
  std::size_t before = 0;
  int saved = 0;
  for (const auto& c : cases) {
    for (const auto& [path, reply] : c.routes)
      provider_.on(path, reply);
    const std::string prefix = c.routes.front().first.substr(0, 3);
    json::object in = input("P", "key-" + prefix.substr(1), provider_.url(prefix));
    in["protocol"] = c.protocol;
    const std::string providers_before = slurp(paths().providers);
    const std::string auth_before = slurp(paths().auth);
    auto answer = save(in);
    if (c.expected.empty()) {
      EXPECT_TRUE(answer.ok) << prefix << " " << answer;
      ++saved;
    } else {
      EXPECT_EQ(answer, err(c.expected)) << prefix;
      EXPECT_EQ(slurp(paths().providers), providers_before) << prefix;
      EXPECT_EQ(slurp(paths().auth), auth_before) << prefix;
    }
    auto requests = seen();
    std::vector<std::string> targets;
    for (std::size_t i = before; i < requests.size(); ++i)
      targets.push_back(requests[i].target);
    EXPECT_EQ(targets, c.targets) << prefix;
    before = requests.size();
  }
  // The fallback request: the provider's own credential header and the one-token body.
  auto requests = seen();
  const auto& anthropic = requests.back();
  EXPECT_EQ(anthropic.method, "POST");
  EXPECT_EQ(anthropic.headers.get("x-api-key"), "key-c6");
  EXPECT_EQ(anthropic.headers.get("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(anthropic.headers.contains("authorization"));
  EXPECT_EQ(anthropic.body, R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"m1"})");
  EXPECT_EQ(list().value.as_array().size(), static_cast<std::size_t>(saved));

  // Nobody listening: unreachable, and nothing is stored.
  const std::uint16_t closed_port = [] {
    test_net::ScriptedServer gone;
    return gone.port();
  }();
  EXPECT_EQ(save(input("P", "k", "http://127.0.0.1:" + std::to_string(closed_port) + "/v1")),
            err("LYCEO_PROVIDER_UNREACHABLE"));
  EXPECT_EQ(list().value.as_array().size(), static_cast<std::size_t>(saved));
}

// Refusals of the content rules come before any request.
TEST_F(OwnProviders, InputThatBreaksARuleIsRefusedBeforeAnyRequest) {
  install();
  const std::string name41(41, 'n');
  std::string name40_wide;
  for (int i = 0; i < 40; ++i)
    name40_wide += "\xE5\xAD\x97";  // 40 characters of 3 bytes each pass
  json::array models33;
  for (int i = 0; i < 33; ++i)
    models33.push_back(json::string("m" + std::to_string(i)));
  json::array models33_repeat = models33;
  models33_repeat[32] = "m0";

  struct Case {
    json::object in;
    std::string expected;  // "" when it is saved
  };
  const std::vector<Case> cases = {
      {input("   "), "LYCEO_INVALID_INPUT"},
      {input(name41), "LYCEO_INVALID_INPUT"},
      {input("a{b}"), "LYCEO_INVALID_INPUT"},
      {input(name40_wide), ""},
      {input("P", std::nullopt), "LYCEO_INVALID_INPUT"},  // a new provider needs a key
      {input("P", ""), "LYCEO_INVALID_INPUT"},
      {input("P", "has space"), "LYCEO_INVALID_INPUT"},
      {input("P", std::string(1025, 'k')), "LYCEO_INVALID_INPUT"},
      {input("P", "k", "", json::array{}), "LYCEO_INVALID_INPUT"},
      {input("P", "k", "", json::array{"a b"}), "LYCEO_INVALID_INPUT"},
      {input("P", "k", "", models33), "LYCEO_INVALID_INPUT"},
      {input("P", "k", "", models33_repeat), ""},
      {input("P", "k", "http://example.test/v1"), "LYCEO_INVALID_INPUT"},
      {input("P", "k", "https://user@example.test/v1"), "LYCEO_INVALID_INPUT"},
      {input("P", "k", "https://example.test/v1?x=1"), "LYCEO_INVALID_INPUT"},
      {input("P", "k", "https://example.test/v1#top"), "LYCEO_INVALID_INPUT"},
      {input("P", "k", "https://example.test/{v1}"), "LYCEO_INVALID_INPUT"},
      {input("P", "k", "not a url"), "LYCEO_INVALID_INPUT"},
  };
  for (const auto& c : cases) {
    const std::size_t before = seen().size();
    auto answer = save(c.in);
    if (c.expected.empty()) {
      EXPECT_TRUE(answer.ok) << json::serialize(c.in) << " " << answer;
      EXPECT_EQ(seen().size(), before + 1);
    } else {
      EXPECT_EQ(answer, err(c.expected)) << json::serialize(c.in);
      EXPECT_EQ(seen().size(), before) << json::serialize(c.in);
    }
  }
  // The model list kept once its repeat went: 32 ids, in their order.
  auto listed = list();
  ASSERT_EQ(listed.value.as_array().size(), 2u);
  EXPECT_EQ(listed.value.as_array()[1].at("models").as_array().size(), 32u);

  // localhost over plain http is an address like any other.
  provider_.on("/local/models", test_net::Reply{.status = 200});
  auto local = save(input("L", "k", "http://localhost:" + std::to_string(provider_.port()) + "/local/"));
  ASSERT_TRUE(local.ok) << local;
  EXPECT_EQ(local.value.at("baseUrl"),
            json::value("http://localhost:" + std::to_string(provider_.port()) + "/local"));
}

// Eight providers at most: the ninth is refused before its key is sent anywhere, and a freed id is
// taken again.
TEST_F(OwnProviders, ANinthProviderIsRefusedBeforeItsKeyLeaves) {
  install();
  for (int i = 1; i <= 8; ++i) {
    auto saved = save(input("P" + std::to_string(i), "k" + std::to_string(i)));
    ASSERT_TRUE(saved.ok) << saved;
    EXPECT_EQ(saved.value.at("id"), json::value("custom-" + std::to_string(i)));
  }
  ASSERT_EQ(seen().size(), 8u);
  EXPECT_EQ(save(input("P9", "k9")), err("LYCEO_PROVIDER_LIMIT"));
  EXPECT_EQ(seen().size(), 8u) << "the ninth key was sent";
  EXPECT_EQ(slurp(paths().auth).find("k9"), std::string::npos);

  EXPECT_EQ(call("lyceo_provider_remove", "custom-3"), ok(nullptr));
  auto again = save(input("P9", "k9"));
  ASSERT_TRUE(again.ok) << again;
  EXPECT_EQ(again.value.at("id"), "custom-3");
  std::vector<std::string> ids;
  const auto listed = list();
  for (const auto& p : listed.value.as_array())
    ids.emplace_back(p.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"custom-1", "custom-2", "custom-3", "custom-4", "custom-5",
                                           "custom-6", "custom-7", "custom-8"}));
}

// An edit without a key tests with the stored one, and only at the address it was stored for.
TEST_F(OwnProviders, AStoredKeyIsUsedOnlyWhereItWasGiven) {
  install();
  ASSERT_TRUE(save(input("Old", "stored-key")).ok);

  json::object rename = input("New", std::nullopt);
  rename["id"] = "custom-1";
  rename["apiKey"] = nullptr;
  auto renamed = save(rename);
  ASSERT_TRUE(renamed.ok) << renamed;
  EXPECT_EQ(renamed.value.at("name"), "New");
  EXPECT_EQ(renamed.value.at("signedIn"), true);
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[1].headers.get("authorization"), "Bearer stored-key");
  EXPECT_EQ(auth().at("custom-1").at("key"), "stored-key");

  // An empty key is a key, and not a valid one.
  json::object empty = rename;
  empty["apiKey"] = "";
  EXPECT_EQ(save(empty), err("LYCEO_INVALID_INPUT"));

  // Moved elsewhere, or spoken to in another protocol, the stored key is not sent.
  test_net::ScriptedServer elsewhere;
  elsewhere.on("/v1/models", test_net::Reply{.status = 200});
  json::object moved = input("New", std::nullopt, elsewhere.url("/v1"));
  moved["id"] = "custom-1";
  EXPECT_EQ(save(moved), err("LYCEO_INVALID_INPUT"));
  EXPECT_EQ(elsewhere.request_count(), 0u);
  json::object other_protocol = rename;
  other_protocol["protocol"] = "anthropic";
  EXPECT_EQ(save(other_protocol), err("LYCEO_INVALID_INPUT"));
  EXPECT_EQ(seen().size(), 2u);
  // With the key given again the move is tested there and saved.
  moved["apiKey"] = "new-key";
  auto moved_saved = save(moved);
  ASSERT_TRUE(moved_saved.ok) << moved_saved;
  EXPECT_EQ(elsewhere.request_count(), 1u);
  EXPECT_EQ(auth().at("custom-1").at("key"), "new-key");

  // An id that is not saved is refused before the test.
  json::object unknown = input("X", "k");
  unknown["id"] = "custom-7";
  EXPECT_EQ(save(unknown), err("LYCEO_INVALID_INPUT"));
  EXPECT_EQ(seen().size(), 2u);
  // A stored key that is no longer there cannot be tested.
  std::ofstream(paths().auth) << "{}";
  EXPECT_EQ(call("lyceo_provider_test", "custom-1"), err("LYCEO_INVALID_INPUT"));
}

// Plans: a plan that signs in is saved without a key or a test; an API-key plan talks only to its own
// endpoint.
TEST_F(OwnProviders, CodingPlansAreSavedAgainstTheirCatalogueEndpoints) {
  install();
  auto plan = [](std::string vendor, std::string protocol, std::string base, std::optional<std::string> key) {
    json::object in{{"name", "Plan"},
                    {"protocol", protocol},
                    {"baseUrl", base},
                    {"models", json::array{"gpt-5"}},
                    {"plan", vendor}};
    if (key)
      in["apiKey"] = *key;
    return in;
  };
  EXPECT_EQ(save(plan("openai-chatgpt", "anthropic", "", std::nullopt)), err("LYCEO_PLAN_ENDPOINT"));
  EXPECT_EQ(save(plan("openai-chatgpt", "openai", "", "sk-1")), err("LYCEO_PLAN_ENDPOINT"));
  EXPECT_EQ(save(plan("openai-chatgpt", "openai", "https://example.test/v1", std::nullopt)),
            err("LYCEO_PLAN_ENDPOINT"));
  json::object no_models = plan("openai-chatgpt", "openai", "", "  ");
  no_models["models"] = json::array{};
  EXPECT_EQ(save(no_models), err("LYCEO_INVALID_INPUT"));

  // A blank key counts as none.
  auto chatgpt = save(plan("openai-chatgpt", "openai", "https://api.openai.com/v1/", "  "));
  ASSERT_TRUE(chatgpt.ok) << chatgpt;
  EXPECT_EQ(
      json::serialize(chatgpt.value),
      R"({"id":"custom-1","name":"Plan","protocol":"openai","baseUrl":"https://api.openai.com/v1","models":["gpt-5"],"plan":"openai-chatgpt","signedIn":false})");
  EXPECT_EQ(auth(), json::value(nullptr)) << "no credential is written for a plan that signs in";

  // Tested only by whether it has signed in, without a request.
  EXPECT_EQ(call("lyceo_provider_test", "custom-1"), err("LYCEO_PROVIDER_NOT_SIGNED_IN"));
  fs::create_directories(paths().auth.parent_path());
  std::ofstream(paths().auth) << R"({"custom-1":{"type":"oauth","refresh":"r","access":"a","expires":1}})";
  EXPECT_EQ(call("lyceo_provider_test", "custom-1"), ok(nullptr));
  EXPECT_EQ(list().value.as_array()[0].at("signedIn"), true);

  // An API-key plan: the address must be its catalogue endpoint for the protocol.
  EXPECT_EQ(save(plan("kimi-code", "anthropic", provider_.url("/coding"), "k")), err("LYCEO_PLAN_ENDPOINT"));
  EXPECT_EQ(seen().size(), 0u);
}

TEST_F(OwnProviders, OnlyMainWindowsOfASignedInSessionMayCall) {
  // Before the session manager exists.
  EXPECT_EQ(list(), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(save(input()), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(call("lyceo_provider_remove", "custom-1"), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(call("lyceo_provider_test", "custom-1"), err("LYCEO_UNAVAILABLE"));

  install(false);
  for (std::string_view cmd : {"lyceo_providers_list", "lyceo_plans_list"}) {
    EXPECT_EQ(app_->call(cmd, json::object{}, "mainx"), err("LYCEO_UNAVAILABLE")) << cmd;
  }
  EXPECT_EQ(save(input(), "mainx"), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(call("lyceo_provider_remove", "custom-1", "mainx"), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(call("lyceo_provider_test", "custom-1", "mainx"), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(call("lyceo_provider_sign_in", "custom-1", "mainx"), err("LYCEO_UNAVAILABLE"));

  // Signed out.
  EXPECT_EQ(list("main-2"), err("LYCEO_SIGNED_OUT"));
  EXPECT_EQ(save(input(), "main-2"), err("LYCEO_SIGNED_OUT"));
  EXPECT_EQ(call("lyceo_provider_remove", "custom-1"), err("LYCEO_SIGNED_OUT"));
  EXPECT_EQ(call("lyceo_provider_test", "custom-1"), err("LYCEO_SIGNED_OUT"));
  EXPECT_EQ(call("lyceo_provider_sign_in", "custom-1"), err("LYCEO_SIGNED_OUT"));
  {
    auto record = session::lock_state(*session::globals());
    record->phase = session::LyceoPhase::TermsRequired;
    record->student_root = root_;
  }
  EXPECT_EQ(list(), err("LYCEO_SIGNED_OUT"));
  EXPECT_EQ(seen().size(), 0u);

  // The catalogue needs no session.
  auto plans = app_->call("lyceo_plans_list", json::object{}, "main-2");
  ASSERT_TRUE(plans.ok) << plans;
  EXPECT_EQ(plans.value.as_array().size(), 5u);
}

TEST_F(OwnProviders, AnUnreadableStoreIsAnInternalFailure) {
  install();
  fs::create_directories(paths().providers.parent_path());
  std::ofstream(paths().providers) << "not json";
  EXPECT_EQ(list(), err("LYCEO_INTERNAL"));
  EXPECT_EQ(call("lyceo_provider_test", "custom-1"), err("LYCEO_INTERNAL"));
  EXPECT_EQ(call("lyceo_provider_remove", "custom-1"), err("LYCEO_INTERNAL"));
  EXPECT_EQ(save(input()), err("LYCEO_INTERNAL"));
  EXPECT_EQ(seen().size(), 0u);
  EXPECT_EQ(slurp(paths().providers), "not json");
}

// The IPC layer reads "input" before the command runs; each refusal with its text, and nothing sent.
TEST_F(OwnProviders, TheInputReaderRefusesWithItsOwnTexts) {
  install();
  const std::string prefix = "invalid args `input` for command `lyceo_provider_save`: ";
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"protocol":"openai","baseUrl":"b","models":[]})", "missing field `name`"},
      {R"({"name":"N","baseUrl":"b","models":[]})", "missing field `protocol`"},
      {R"({"name":"N","protocol":"openai","models":[]})", "missing field `baseUrl`"},
      {R"({"name":"N","protocol":"openai","baseUrl":"b"})", "missing field `models`"},
      {R"({"name":"N","protocol":"openai","baseUrl":"b","models":"m1"})",
       "invalid type: string \"m1\", expected a sequence"},
      {R"({"name":"N","protocol":"Anthropic","baseUrl":"b","models":[]})",
       "unknown variant `Anthropic`, expected `openai` or `anthropic`"},
      {R"({"name":"N","protocol":{"anthropic":1},"baseUrl":"b","models":[]})",
       "invalid type: integer `1`, expected unit"},
      {R"({"name":"N","protocol":{"openai":null,"anthropic":null},"baseUrl":"b","models":[]})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"N","protocol":7,"baseUrl":"b","models":[]})",
       "invalid type: integer `7`, expected string or map"},
      {R"({"name":"N","protocol":"openai","baseUrl":"b","models":[],"plan":"Kimi-Code"})",
       "unknown variant `Kimi-Code`, expected one of `openai-chatgpt`, `bigmodel-coding`, `zai-coding`, "
       "`kimi-code`, `kimi-code-intl`"},
      {R"({"name":"N","protocol":"openai","baseUrl":"b","models":[],"plan":"kimi_code"})",
       "unknown variant `kimi_code`, expected one of `openai-chatgpt`, `bigmodel-coding`, `zai-coding`, "
       "`kimi-code`, `kimi-code-intl`"},
      {R"({"name":5,"protocol":"openai","baseUrl":"b","models":[]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":5,"name":"N","protocol":"openai","baseUrl":"b","models":[]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"name":"N","protocol":"openai","baseUrl":"b","apiKey":true,"models":[]})",
       "invalid type: boolean `true`, expected a string"},
      {R"([null,"N","anthropic","b","k"])",
       "invalid length 5, expected struct LyceoCustomProviderInput with 7 elements"},
      {R"([null,"N","anthropic","b","k",[],null,1])", "invalid length 8, expected fewer elements in array"},
      {R"("N")", "invalid type: string \"N\", expected struct LyceoCustomProviderInput"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_->call("lyceo_provider_save", json::object{{"input", json::parse(c.input)}}),
              err(prefix + c.message))
        << c.input;
  EXPECT_EQ(seen().size(), 0u);

  // Accepted forms: the six-element array without a plan, the one-key object protocol, and a
  // misspelt "apikey" that is ignored, so the provider has no key.
  auto six = app_->call("lyceo_provider_save",
                        json::object{{"input", json::array{nullptr, "N", json::object{{"openai", nullptr}},
                                                           provider_.url("/v1"), "k", json::array{"m1"}}}});
  EXPECT_TRUE(six.ok) << six;
  json::object misspelt = input("N", std::nullopt);
  misspelt["apikey"] = "k";
  EXPECT_EQ(save(misspelt), err("LYCEO_INVALID_INPUT"));
}

// Each change asks the local service to reload its engine once it is written; a reload that fails is
// only logged, and the change stands.
TEST_F(OwnProviders, ChangesReloadTheEngineWhoseFailureIsOnlyLogged) {
  install();
  test_net::ScriptedServer local;
  local.on("/global/dispose", std::vector<test_net::Reply>{{.status = 200}, {.status = 500}});
  auto pair = runtime::shared_oneshot<server::ConnectionOutcome>();
  ServerReadyData connection;
  connection.url = local.url("/");
  connection.username = "zuduvodazad";
  connection.password = base::Secret("local-pw");
  pair.sender.send(std::move(connection));
  app_->handle.manage_with<server::ServerState>(pair.receiver);

  ASSERT_TRUE(save(input()).ok);
  ASSERT_EQ(local.request_count(), 1u);
  EXPECT_EQ(local.requests()[0].method + " " + local.requests()[0].target, "POST /global/dispose");
  // A refused save reloads nothing.
  EXPECT_EQ(save(input("  ")), err("LYCEO_INVALID_INPUT"));
  EXPECT_EQ(local.request_count(), 1u);

  logging::ScopedCapture capture;
  EXPECT_EQ(call("lyceo_provider_remove", "custom-1"), ok(nullptr));
  EXPECT_EQ(local.request_count(), 2u);
  bool warned = false;
  for (const auto& e : capture.events())
    if (e.message == "Lyceo could not reload the engine after a provider change") {
      warned = true;
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_TRUE(e.fields[0].second.starts_with("the engine answered 500")) << e.fields[0].second;
    }
  EXPECT_TRUE(warned);
  EXPECT_EQ(list(), ok(json::array{}));
}

}  // namespace
