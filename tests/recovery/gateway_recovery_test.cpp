// The model connection against the stand-in local service, spawned and owned the way the start-up
// leaves it, and the stand-in account service for token refreshes: the guard, the gateway status
// query with each of its decisions, the manual recovery command within its limit on virtual time, and
// the gateway watch recovering a service that lost its token.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "account/account_state.hpp"
#include "account_service_process.hpp"
#include "base/digest.hpp"
#include "framework/state.hpp"
#include "local_service/native_task_client.hpp"
#include "recovery/account_task_watch.hpp"
#include "recovery/connection_commands.hpp"
#include "recovery/gateway_auth.hpp"
#include "recovery/gateway_watch.hpp"
#include "recovery/lyceo_task_watch.hpp"
#include "recovery/model_connection.hpp"
#include "recovery/recovery_state.hpp"
#include "recovery/service_replace.hpp"
#include "recovery/task_batch.hpp"
#include "recovery/task_watch_claims.hpp"
#include "runtime/time_source.hpp"
#include "server/sidecar.hpp"
#include "startup/app_runtime.hpp"
#include "support/server_rig.hpp"

namespace {

namespace gr = gateway_recovery;
namespace json = boost::json;
using namespace std::chrono_literals;

class ModelConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.handle.manage_with<gr::Recovery>());
    auto run = rig.run_setup();
    ASSERT_TRUE(run.task) << run.task.error();
    ASSERT_TRUE(run.connection && *run.connection);
    url = (*run.connection)->url;
    password = *(*run.connection)->password;
    binding = **desktop_account::current_binding();
    auto owned = gr::owned_service_record(rig.handle);
    ASSERT_TRUE(owned);
    record = *owned;
    gr::record_owned_service(rig.handle, url, password, record, binding);
    auto held = rig.handle.state<gr::Recovery>().fields.lock();
    auto taken = gr::notify_account_changed(**held, binding, "acc-1");
    ASSERT_TRUE(taken && *taken);
    ticket = **taken;

    device_authority::AccountService service;
    service.origin = account.origin();
    service.http.connect_timeout = 5s;
    service.http.timeout = 5s;
    service.http.proxy = net::ProxySetting::none();
    service.http.ca_file = account.ca_file().string();
    service.http.resolve = {account.resolve_entry()};
    rig.handle.manage(gr::GatewayAuthSettings{device_authority::RefreshOptions{service, base::system_clock()},
                                              request_timeout});
    refresh_gives(std::nullopt);
  }

  // What POST /api/desktop/gateway-token answers: a token, or a refusal.
  void refresh_gives(std::optional<std::string> token) {
    json::object item = token ? json::object{{"status", 200}, {"body", {{"gateway_token", *token}}}}
                              : json::object{{"status", 503}};
    account.set_scenario(json::serialize(json::object{{"POST /api/desktop/gateway-token", item}}));
  }
  void gateway(json::object auth) { rig.set_scenario(json::serialize(json::object{{"gatewayAuth", auth}})); }
  void store(std::string_view token) {
    ASSERT_TRUE(desktop_account::write_gateway_token(rig.handle, base::Secret(token)));
  }
  // The gateway requests since the last call, as "METHOD body".
  std::vector<std::string> gateway_requests() {
    std::vector<std::string> out;
    std::size_t index = 0;
    for (const auto& request : rig.records("request")) {
      if (request.at("path") != "/global/gateway-auth" || index++ < counted_)
        continue;
      EXPECT_EQ(request.at("gatewayHeader"), "ok");
      EXPECT_EQ(request.at("auth"), "ok");
      out.push_back(std::string(request.at("method").as_string()) + " " +
                    std::string(request.at("body").as_string()));
    }
    counted_ = index;
    return out;
  }
  // The next `n` gateway requests, waiting for them.
  std::vector<std::string> next_requests(std::size_t n) {
    std::vector<std::string> got;
    (void)fwtest::eventually(
        [&] {
          auto more = gateway_requests();
          got.insert(got.end(), more.begin(), more.end());
          return got.size() >= n;
        },
        20s);
    return got;
  }
  std::size_t refresh_requests() { return account.requests("/api/desktop/gateway-token").size(); }
  std::expected<std::string, std::string> query(bool force, const gr::Ticket& t) {
    return gr::query_gateway_status(rig.handle, t, force, runtime::default_time()->steady_now() + 20s);
  }
  std::expected<std::string, std::string> query(bool force) { return query(force, ticket); }

  // Each request to the service is bounded by this in place of its 2 s.
  static constexpr std::chrono::milliseconds request_timeout{1000};
  srvtest::Rig rig;
  test_account::AccountService account;
  std::string url, binding;
  base::Secret password;
  server::OwnedService record;
  gr::Ticket ticket;
  std::size_t counted_ = 0;
};

std::string fp(std::string_view token) {
  return base::sha256_hex(token);
}

TEST_F(ModelConnection, TheGuardChecksDeadlineAccountStoreAndServiceInThatOrder) {
  const auto now = runtime::default_time()->steady_now();
  auto guard = [&](const gr::Ticket& t, base::SteadyTime deadline) {
    return gr::with_model_connection(deadline, rig.handle, t,
                                     [] { return std::expected<int, std::string>(7); });
  };
  EXPECT_EQ(guard(ticket, now + 5s), 7);
  EXPECT_EQ(guard(ticket, now).error(), gr::timed_out_code) << "a deadline equal to now has passed";
  gr::Ticket stale = ticket;
  stale.generation += 1;
  EXPECT_EQ(guard(stale, now + 5s).error(), gr::account_changed_code);
  gr::Ticket stored = ticket;
  stored.private_store = "/private/root";
  EXPECT_EQ(guard(stored, now + 5s).error(), gr::account_changed_code);
  gr::Ticket other = ticket;
  other.lifecycle = server::make_lifecycle();  // equal contents, another child
  EXPECT_EQ(guard(other, now + 5s).error(), gr::service_changed_code);
  gr::Ticket unowned = ticket;
  unowned.owner_binding.reset();
  EXPECT_EQ(guard(unowned, now + 5s).error(), server::no_ownership_text);
  gr::Ticket foreign = ticket;
  foreign.owner_binding = "someone:else";
  EXPECT_EQ(guard(foreign, now + 5s).error(), server::not_owned_text);
  // The service-only form says only that the service changed.
  EXPECT_EQ(gr::with_model_connection(rig.handle, gr::ServiceRequest{"someone:else", ticket.lifecycle},
                                      [] { return std::expected<void, std::string>(); })
                .error(),
            gr::service_changed_code);
  EXPECT_EQ(gr::with_model_connection(
                rig.handle, gr::ServiceRequest{binding, ticket.lifecycle},
                [] { return std::expected<void, std::string>(std::unexpect, "LYCEO_SIGNED_OUT"); })
                .error(),
            gr::account_changed_code);
  EXPECT_EQ(gr::with_model_connection(
                rig.handle, gr::ServiceRequest{binding, ticket.lifecycle},
                [] { return std::expected<void, std::string>(std::unexpect, "LYCEO_UNAVAILABLE"); })
                .error(),
            "LYCEO_UNAVAILABLE");
}

TEST_F(ModelConnection, TheConfirmationsOfTheLocalServiceRecovery) {
  EXPECT_TRUE(gr::confirm_service(rig.handle, binding, record, std::nullopt));
  EXPECT_EQ(gr::confirm_service(rig.handle, binding + "x", record, std::nullopt).error(),
            gr::account_changed_code);
  EXPECT_EQ(gr::confirm_service(rig.handle, binding, record, "/private").error(), gr::account_changed_code);
  server::OwnedService other = record;
  other.lifecycle = server::make_lifecycle();
  EXPECT_EQ(gr::confirm_service(rig.handle, binding, other, std::nullopt).error(), gr::account_changed_code);
  EXPECT_TRUE(gr::confirm_service_for_account(rig.handle, binding, record, std::nullopt));
  EXPECT_EQ(gr::confirm_service_for_account(rig.handle, binding + "x", record, std::nullopt).error(),
            desktop_account::account_changed_text);
  EXPECT_EQ(gr::confirm_restart(rig.handle, binding, url, password, std::nullopt), binding);
  EXPECT_EQ(gr::confirm_restart(rig.handle, binding, url + "/", password, std::nullopt).error(),
            gr::account_changed_code);
  EXPECT_EQ(gr::confirm_restart(rig.handle, binding, url, base::Secret("other"), std::nullopt).error(),
            gr::account_changed_code);
  // ServerState no longer holds the child: the restart is unavailable, the service changed.
  rig.handle.state<server::ServerState>().replace_sidecar(
      server::OwnedService{.owner = binding, .pid = 1, .stop = {}, .lifecycle = server::make_lifecycle()});
  EXPECT_EQ(gr::confirm_restart(rig.handle, binding, url, password, std::nullopt).error(),
            gr::unavailable_code);
  EXPECT_EQ(gr::confirm_service(rig.handle, binding, record, std::nullopt).error(), gr::service_changed_code);
  // After an account change no ticket exists.
  gr::clear_expected_account(rig.handle.state<gr::Recovery>());
  EXPECT_EQ(gr::confirm_service(rig.handle, binding, record, std::nullopt).error(), gr::account_changed_code);
  EXPECT_EQ(gr::confirm_restart(rig.handle, binding, url, password, std::nullopt).error(),
            gr::account_changed_code);
}

TEST_F(ModelConnection, TheStatusQueryDecidesWhatToDeliver) {
  struct Case {
    const char* name;
    json::object auth;                     // the service's gatewayAuth scenario
    std::optional<std::string> store;      // a token to store first
    std::optional<std::string> refreshed;  // what a refresh answers
    bool force;
    std::expected<std::string, std::string> answer;
    std::vector<std::string> requests;  // the gateway requests made
    bool refresh_asked;
  };
  const std::string f = "f-held";
  const json::object held{{"fingerprint", f}};
  const std::string get = "GET ";
  auto with = [&](json::object extra) {
    json::object o = held;
    for (const auto& member : extra)
      o[member.key()] = member.value();
    return o;
  };
  auto err = [](std::string_view e) { return std::expected<std::string, std::string>(std::unexpect, e); };
  // The service drops a request once it is answered: each case asks anew.
  auto pending = [&](std::string id) { return json::object{{"id", id}, {"fingerprint", f}}; };
  // Cases without a stored token first: a store, once written, stays.
  const std::vector<Case> cases = {
      {"nothing stored, nothing asked", held, {}, {}, false, "unchanged", {get}, false},
      {"a status of exactly 4096 bytes",
       with({{"get", {{"padTo", 4096}}}}),
       {},
       {},
       false,
       "unchanged",
       {get},
       false},
      {"a status of 4097 bytes",
       with({{"get", {{"padTo", 4097}}}}),
       {},
       {},
       false,
       err(gr::oversized_status_text),
       {get},
       false},
      {"a refused status",
       with({{"get", {{"status", 503}}}}),
       {},
       {},
       false,
       err(gr::unavailable_code),
       {get},
       false},
      {"a status that is not one",
       with({{"get", {{"rawBody", R"({"pending":null})"}}}}),
       {},
       {},
       false,
       err(gr::invalid_status_text),
       {get},
       false},
      {"a request made for another token",
       with({{"pending", {{"id", "r1"}, {"fingerprint", "f-old"}}}}),
       {},
       {},
       false,
       err(gr::stale_request_text),
       {get},
       false},
      {"a request answered without a token",
       with({{"pending", pending("r1")}}),
       {},
       {},
       false,
       "unchanged",
       {get, R"(POST {"fingerprint":"f-held","id":"r1"})"},
       true},
      {"forced, the refresh gives nothing",
       with({{"pending", pending("r2")}}),
       {},
       {},
       true,
       err(gr::refresh_failed_code),
       {get},
       true},
      {"a request answered with a refreshed token",
       with({{"pending", pending("r3")}}),
       {},
       "token-b",
       false,
       "updated",
       {get, R"(POST {"fingerprint":"f-held","id":"r3","token":"token-b"})"},
       true},
      {"a stored token the service holds",
       json::object{{"fingerprint", fp("token-a")}},
       "token-a",
       {},
       false,
       "unchanged",
       {get},
       false},
      {"a stored token the service lacks",
       held,
       "token-a",
       {},
       false,
       "updated",
       {get, R"(POST {"fingerprint":"f-held","token":"token-a"})"},
       false},
      {"the delivery refused",
       with({{"post", {{"updated", false}}}}),
       "token-a",
       {},
       false,
       err(gr::unavailable_code),
       {get, R"(POST {"fingerprint":"f-held","token":"token-a"})"},
       false},
  };
  for (const Case& c : cases) {
    gateway(c.auth);
    if (c.store)
      store(*c.store);
    refresh_gives(c.refreshed);
    const auto refreshes = refresh_requests();
    EXPECT_EQ(query(c.force), c.answer) << c.name;
    EXPECT_EQ(gateway_requests(), c.requests) << c.name;
    EXPECT_EQ(refresh_requests() > refreshes, c.refresh_asked) << c.name;
  }
}

TEST_F(ModelConnection, TheQueryRefusesBeforeAnyRequest) {
  gr::Ticket not_ready = ticket;
  not_ready.gateway_ready = false;
  EXPECT_EQ(query(false, not_ready).error(), gr::restart_required_code);
  {
    auto in_flight = rig.handle.state<gr::Recovery>().in_flight.try_lock();
    ASSERT_TRUE(in_flight);
    EXPECT_EQ(query(false).error(), gr::busy_code);
  }
  // The gateway token goes only to the owned loopback endpoint.
  for (std::string other : {std::string("http://localhost:") + url.substr(url.rfind(':') + 1),
                            std::string("https://127.0.0.1:") + url.substr(url.rfind(':') + 1),
                            std::string("http://127.0.0.2:") + url.substr(url.rfind(':') + 1), url + "/x"}) {
    gr::Ticket elsewhere = ticket;
    elsewhere.url = other;
    EXPECT_EQ(query(true, elsewhere).error(), gr::client_unavailable_text) << other;
  }
  gr::Ticket slashes = ticket;
  slashes.url = url + "//";
  gateway(json::object{{"fingerprint", "f"}});
  EXPECT_EQ(query(false, slashes), "unchanged") << "trailing slashes are dropped";
  EXPECT_EQ(gateway_requests().size(), 1u) << "only the last query reached the service";
  {
    auto quitting = rig.handle.state<task_shutdown::Shutdown>().state.lock();
    (*quitting)->phase = task_shutdown::ShutdownPhase::Preparing;
  }
  EXPECT_EQ(query(false).error(), gr::paused_code);
  {
    auto quitting = rig.handle.state<task_shutdown::Shutdown>().state.lock();
    (*quitting)->phase = task_shutdown::ShutdownPhase::Idle;
  }
  EXPECT_TRUE(gateway_requests().empty());
}

TEST_F(ModelConnection, AHungStatusIsUnavailableAfterItsTimeLimit) {
  gateway(json::object{{"fingerprint", "f"}, {"get", {{"hang", true}}}});
  EXPECT_EQ(query(false).error(), gr::status_unavailable_text);
}

class ManualRecovery : public ModelConnection {
 protected:
  void SetUp() override {
    ModelConnection::SetUp();
    if (HasFatalFailure())
      return;
    for (const char* label : {"main", "main-2", "mainx"})
      ASSERT_TRUE(rig.handle.create_window(label, framework::WebviewUrl::app("/index.html")));
    ASSERT_TRUE(rig.handle.get_window("main")->add_child_webview(
        "main-panel", framework::WebviewUrl::app("/p.html"), {0, 0}, {10, 10}));
  }
  std::expected<gr::ConnectionRecovery, std::string> recover(std::string webview, std::string expected) {
    auto joined = runtime::block_on(
        rig.rt(),
        gr::recover_model_connection(rig.handle, framework::Webview(rig.handle, webview), expected));
    EXPECT_TRUE(joined);
    return joined ? *joined : std::unexpected(std::string("join"));
  }
};

TEST_F(ManualRecovery, RestoresTheConnectionAndReportsOnlyCodes) {
  refresh_gives("token-d");
  gateway({});
  for (const char* webview : {"main-panel", "mainx"})
    EXPECT_EQ(recover(webview, url).error(), gr::unavailable_code) << webview;
  EXPECT_EQ(recover("main", "http://127.0.0.1:1").error(), gr::unavailable_code);
  EXPECT_TRUE(gateway_requests().empty());

  auto first = recover("main-2", url + "/");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->phase, "updated");
  EXPECT_EQ(gateway_requests(), (std::vector<std::string>{"GET ", R"(POST {"fingerprint":")" + fp("") +
                                                                      R"(","token":"token-d"})"}));
  // The service holds the token now: a second forced recovery finds nothing to send.
  auto second = recover("main", url);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->phase, "unchanged");
  // A sentence of the layers below reaches the front end as the unavailable code.
  gateway(json::object{{"fingerprint", "f"}, {"pending", {{"id", "r"}, {"fingerprint", "g"}}}});
  EXPECT_EQ(recover("main", url).error(), gr::unavailable_code);
  refresh_gives(std::nullopt);
  gateway({});
  EXPECT_EQ(recover("main", url).error(), gr::refresh_failed_code);
}

TEST_F(ManualRecovery, AnswersWithinItsLimitAndTheNextCallIsBusy) {
  auto vt = std::make_shared<runtime::VirtualTime>();
  runtime::ScopedDefaultTime scoped(vt);
  gateway(json::object{{"fingerprint", "f"}, {"get", {{"hang", true}}}});
  auto call = runtime::spawn(
      rig.rt(), gr::recover_model_connection(rig.handle, framework::Webview(rig.handle, "main"), url));
  ASSERT_TRUE(vt->wait_for_pending(20s)) << "the command waits for its limit";
  ASSERT_EQ(next_requests(1), std::vector<std::string>{"GET "}) << "the query is waiting for the service";
  vt->advance(20s);
  auto answer = call.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), gr::timed_out_code);
  // The query it gave up on still holds the in-flight lock.
  auto again = runtime::spawn(
      rig.rt(), gr::recover_model_connection(rig.handle, framework::Webview(rig.handle, "main"), url));
  auto busy = again.wait();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->error(), gr::busy_code);
  // Once it ends (its guard finds its deadline passed), the lock is free again.
  ASSERT_TRUE(fwtest::eventually(
      [&] { return rig.handle.state<gr::Recovery>().in_flight.try_lock().has_value(); }, 20s));
}

TEST_F(ModelConnection, TheGatewayWatchDeliversTheStoredTokenAndEndsWithTheAccount) {
  auto vt = std::make_shared<runtime::VirtualTime>();
  runtime::ScopedDefaultTime scoped(vt);
  store("token-a");
  gateway({});  // the service lost its token: it holds none
  auto watch = runtime::spawn(rig.rt(), gr::watch(rig.handle, ticket));
  EXPECT_EQ(next_requests(2), (std::vector<std::string>{
                                  "GET ", R"(POST {"fingerprint":")" + fp("") + R"(","token":"token-a"})"}));
  ASSERT_TRUE(vt->wait_for_pending(2s));
  vt->advance(2s);
  // The next pass finds the token delivered and sends nothing.
  EXPECT_EQ(next_requests(1), std::vector<std::string>{"GET "});
  ASSERT_TRUE(vt->wait_for_pending(2s));
  gr::clear_expected_account(rig.handle.state<gr::Recovery>());
  vt->advance(2s);
  ASSERT_TRUE(watch.wait()) << "the watch ends once the account changed";
  EXPECT_TRUE(gateway_requests().empty());
}

}  // namespace

namespace {

// The account-side task watch's passes, with a desktop-account client that asks the stand-in
// account service.
class AccountTasks : public ModelConnection {
 protected:
  void SetUp() override {
    ModelConnection::SetUp();
    if (HasFatalFailure())
      return;
    me_answers(200, "acc-1");
    device_authority::ClientSettings settings;
    settings.service.origin = account.origin();
    settings.service.http.connect_timeout = 5s;
    settings.service.http.timeout = 5s;
    settings.service.http.proxy = net::ProxySetting::none();
    settings.service.http.ca_file = account.ca_file().string();
    settings.service.http.resolve = {account.resolve_entry()};
    settings.credentials = desktop_account::native_task_credentials;
    settings.clock = base::system_clock();
    auto made = device_authority::create_client(std::move(settings));
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(rig.handle.manage(device_authority::RegisteredClient{*made}));
    auto client = lib::local_task_client(url, password, base::Secret(cli::native_task_secret()));
    ASSERT_TRUE(client);
    task_client.emplace(std::move(*client));
  }
  void me_answers(int status, std::string account_id) {
    json::object item{{"status", status}};
    if (status == 200)
      item["body"] =
          json::object{{"authenticated", true}, {"account", {{"id", account_id}}}, {"user", {{"id", "u"}}}};
    json::object scenario{{"GET /api/me", item}};
    account.set_scenario(json::serialize(scenario));
  }
  void tasks(json::array pending, json::object extra = {}) {
    json::object tc = extra;
    tc["startup"] = "s-1";
    tc["pending"] = std::move(pending);
    rig.set_scenario(json::serialize(json::object{{"taskConfirmation", tc}}));
  }
  static json::object item(std::string id, std::string fingerprint) {
    return {{"id", id}, {"fingerprint", fingerprint}, {"operation", "run"}};
  }
  std::expected<void, std::string> pass() {
    auto joined =
        runtime::block_on(rig.rt(), gateway_recovery_account::run_pass(rig.handle, ticket, *task_client));
    EXPECT_TRUE(joined);
    return joined ? *joined : std::unexpected(std::string("join"));
  }
  // The task requests since the last call, as "METHOD path body".
  std::vector<std::string> task_requests() {
    std::vector<std::string> out;
    std::size_t index = 0;
    for (const auto& request : rig.records("request")) {
      if (!std::string_view(request.at("path").as_string()).starts_with("/global/task-confirmation") ||
          index++ < tasks_counted_)
        continue;
      out.push_back(std::string(request.at("method").as_string()) + " " +
                    std::string(request.at("path").as_string()) + " " +
                    std::string(request.at("body").as_string()));
    }
    tasks_counted_ = index;
    return out;
  }
  std::string bind_body(std::uint64_t epoch) const {
    return json::serialize(json::object{{"startup", "s-1"}, {"epoch", epoch}, {"revision", binding}});
  }
  std::string delivery(std::string id, std::string fingerprint, std::string answer) const {
    return R"(POST /global/task-confirmation {"startup":"s-1","epoch":)" + std::to_string(ticket.generation) +
           R"(,"revision":")" + binding + R"(","id":")" + id + R"(","fingerprint":")" + fingerprint +
           R"(","operation":"run",)" + answer + "}";
  }
  const std::string get = "GET /global/task-confirmation ";
  std::optional<lib::LocalTaskClient> task_client;
  std::size_t tasks_counted_ = 0;
};

TEST_F(AccountTasks, BindsFirstThenConfirmsOnlyTheAccountsOwnOperations) {
  store("token-a");
  tasks(json::array{item("a", fp("token-a")), item("b", fp("someone else's token"))});
  ASSERT_TRUE(pass());
  EXPECT_EQ(task_requests(), (std::vector<std::string>{
                                 get, "POST /global/task-confirmation/bind " + bind_body(ticket.generation)}))
      << "nothing is answered before the service holds the binding";
  auto answered = pass();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(task_requests(),
            (std::vector<std::string>{get, delivery("a", fp("token-a"), R"("account":"acc-1")"),
                                      delivery("b", fp("someone else's token"), R"("error":"rejected")")}));
}

TEST_F(AccountTasks, ABindingOfAnotherEpochIsReplacedAndARetiredOneEndsThePass) {
  store("token-a");
  tasks(json::array{item("a", fp("token-a"))},
        {{"binding", {{"startup", "s-1"}, {"epoch", ticket.generation + 1}, {"revision", binding}}}});
  ASSERT_TRUE(pass());
  EXPECT_EQ(task_requests(), (std::vector<std::string>{get, "POST /global/task-confirmation/bind " +
                                                                bind_body(ticket.generation)}));
  rig.set_scenario(json::serialize(
      json::object{{"taskConfirmation",
                    {{"startup", "s-2"}, {"pending", json::array{}}, {"bind", {{"updated", false}}}}}}));
  EXPECT_EQ(pass().error(), gateway_recovery_account::binding_retired_text);
}

TEST_F(AccountTasks, SixtyFourOperationsAreAnsweredSixtyFiveAreRefusedWhole) {
  store("token-a");
  rig.set_scenario(
      json::serialize(json::object{{"taskConfirmation", {{"startup", "s-1"}, {"pendingCount", 65}}}}));
  EXPECT_EQ(pass().error(), gateway_recovery_account::oversized_batch_text);
  EXPECT_EQ(task_requests(), std::vector<std::string>{get}) << "no bind and no delivery";
  rig.set_scenario(
      json::serialize(json::object{{"taskConfirmation", {{"startup", "s-1"}, {"pendingCount", 64}}}}));
  ASSERT_TRUE(pass());  // binds
  ASSERT_TRUE(pass());  // answers (their fingerprints are not the account's: each is rejected)
  auto answered = task_requests();
  EXPECT_EQ(answered.size(), 2u + 1u + 64u);
  EXPECT_EQ(answered.back(), delivery("pending-63", "fingerprint-63", R"("error":"rejected")"));
}

TEST_F(AccountTasks, AFailedVerificationAnswersEveryOperation) {
  struct Case {
    int status;
    const char* answer;
  };
  for (const Case c : {Case{401, R"("error":"rejected")"}, Case{503, R"("error":"retry")"}}) {
    SCOPED_TRACE(c.status);
    me_answers(c.status, "");
    store("token-a");
    // A delivered operation leaves the service's list: each case has its own.
    const std::string a = "a" + std::to_string(c.status), b = "b" + std::to_string(c.status);
    tasks(json::array{item(a, fp("token-a")), item(b, "x")},
          {{"binding", {{"startup", "s-1"}, {"epoch", ticket.generation}, {"revision", binding}}}});
    ASSERT_TRUE(pass());
    EXPECT_EQ(task_requests(), (std::vector<std::string>{get, delivery(a, fp("token-a"), c.answer),
                                                         delivery(b, "x", c.answer)}));
  }
}

TEST_F(AccountTasks, AnotherVerifiedAccountOrNoTokenConfirmsNothing) {
  tasks(json::array{item("a", fp("token-a"))},
        {{"binding", {{"startup", "s-1"}, {"epoch", ticket.generation}, {"revision", binding}}}});
  // No gateway token stored: the operation cannot be tied to the account yet.
  ASSERT_TRUE(pass());
  EXPECT_EQ(task_requests(),
            (std::vector<std::string>{get, delivery("a", fp("token-a"), R"("error":"retry")")}));
}

TEST_F(AccountTasks, AVerificationOfAnotherAccountSendsNothing) {
  me_answers(200, "acc-2");
  store("token-a");
  tasks(json::array{item("a", fp("token-a"))},
        {{"binding", {{"startup", "s-1"}, {"epoch", ticket.generation}, {"revision", binding}}}});
  EXPECT_EQ(pass().error(), gateway_recovery_account::account_changed_text);
  EXPECT_EQ(task_requests(), std::vector<std::string>{get});
}

TEST(TaskWatchClaims, OneWatchAnswersForAServiceAtATime) {
  auto claims = std::make_shared<gateway_recovery::TaskWatchClaims>();
  auto service = server::make_lifecycle();
  auto other = server::make_lifecycle();
  std::optional<gateway_recovery::TaskWatchClaim> lyceo;
  lyceo.emplace(claims, service);
  gateway_recovery::TaskWatchClaim account(claims, service);
  gateway_recovery::TaskWatchClaim elsewhere(claims, other);
  EXPECT_TRUE(lyceo->acquire());
  EXPECT_FALSE(account.acquire()) << "the service is answered for already";
  EXPECT_TRUE(lyceo->acquire());
  EXPECT_TRUE(elsewhere.acquire()) << "another service is free";
  lyceo.reset();
  EXPECT_TRUE(account.acquire()) << "free once the holder ended";
  EXPECT_TRUE(gateway_recovery::TaskWatchClaim(nullptr, service).acquire())
      << "nothing competes unregistered";
}

// A watch's coroutine may be destroyed after the application dropped its states at exit: its claim
// still holds the claims it was made with and lets go of them.
TEST(TaskWatchClaims, AClaimOutlivesTheApplicationsStates) {
  framework::StateRegistry states;
  ASSERT_TRUE(states.manage_with<gateway_recovery::TaskWatchClaims>());
  auto service = server::make_lifecycle();
  std::optional<gateway_recovery::TaskWatchClaim> claim;
  claim.emplace(states.try_state<gateway_recovery::TaskWatchClaims>(), service);
  EXPECT_TRUE(claim->acquire());
  states.clear();
  EXPECT_EQ(states.try_state<gateway_recovery::TaskWatchClaims>(), nullptr);
  EXPECT_TRUE(claim->acquire());
  claim.reset();
}

}  // namespace

namespace {

TEST_F(AccountTasks, TheVerifiedHandoffThisPlatformDoesNotTake) {
  ASSERT_TRUE(rig.handle.manage_with<service_recovery::Recovery>());
  ASSERT_TRUE(rig.handle.create_window("main", framework::WebviewUrl::app("/index.html")));
  ASSERT_TRUE(rig.handle.get_window("main")->add_child_webview(
      "main-panel", framework::WebviewUrl::app("/p.html"), {0, 0}, {10, 10}));
  auto command = [&](std::string webview) {
    return runtime::block_on(rig.rt(), desktop_account::get_desktop_account(
                                           rig.handle, framework::Webview(rig.handle, webview)))
        .value();
  };
  auto workbench = command("main");
  ASSERT_TRUE(workbench) << workbench.error();
  EXPECT_FALSE(workbench->has_value()) << "null for the workbench";
  EXPECT_EQ(command("main-panel").error(), desktop_account::workbench_only_text);

  // The hand-off itself: a refusal of the account service is the rejected answer ...
  me_answers(401, "");
  auto handoff = [&] {
    return runtime::block_on(rig.rt(), desktop_account::verified_handoff(rig.handle, binding)).value();
  };
  EXPECT_EQ(handoff().error(), "DESKTOP_ACCOUNT_REJECTED");
  // ... a verified account is handed to the workbench; being the expected one already, nothing moves.
  me_answers(200, "acc-1");
  const auto generation = ticket.generation;
  auto handed = handoff();
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(handed->account_id, "acc-1");
  EXPECT_EQ(handed->revision, binding);
  EXPECT_FALSE(handed->device_id.empty());
  EXPECT_EQ(rig.handle.state<gr::Recovery>().fields.lock().value()->generation, generation);
  // Another account is refused while the service serves this one.
  gr::clear_expected_account(rig.handle.state<gr::Recovery>());
  me_answers(200, "acc-2");
  rig.handle.state<device_authority::RegisteredClient>().client->inner.lock().value()->cached.reset();
  EXPECT_EQ(handoff().error(), gr::account_changed_code);
}

TEST(LyceoTaskWatch, AnswersTheStudentsOperationsAndEndsAtSignOut) {
  srvtest::Rig rig;
  ASSERT_TRUE(rig.handle.manage(startup::AppRuntime{&rig.rt()}));
  ASSERT_TRUE(rig.handle.manage_with<gr::Recovery>());
  gr::register_model_connection(rig.handle);
  auto run = rig.run_setup();
  ASSERT_TRUE(run.task) << run.task.error();
  const std::string url = (*run.connection)->url;
  const base::Secret password = *(*run.connection)->password;
  const std::string binding = **desktop_account::current_binding();
  auto credential = lyceo::session::credential();
  ASSERT_TRUE(credential);
  const std::string own = *gateway_recovery_lyceo::identity_fingerprint(credential->task_identity);
  rig.set_scenario(json::serialize(json::object{
      {"taskConfirmation",
       {{"startup", "s-7"},
        {"pending",
         json::array{json::object{{"id", "own"}, {"fingerprint", own}, {"operation", "o"}},
                     json::object{{"id", "other"}, {"fingerprint", "f"}, {"operation", "o"}}}}}}}));
  auto posts = [&] {
    std::vector<std::string> out;
    for (const auto& request : rig.records("request"))
      if (request.at("method") == "POST")
        out.push_back(std::string(request.at("path").as_string()) + " " +
                      std::string(request.at("body").as_string()));
    return out;
  };
  // The hand-off of the owned endpoint records the service and starts the watch.
  auto record = gr::owned_service_record(rig.handle);
  ASSERT_TRUE(record);
  rig.handle.state<service_recovery::EndpointHandOff>().start(rig.handle, url, password, binding, false,
                                                              *record);
  {
    auto held = rig.handle.state<gr::Recovery>().fields.lock();
    ASSERT_TRUE((*held)->service);
    EXPECT_EQ((*held)->service->lifecycle, record->lifecycle);
    EXPECT_EQ((*held)->spawn_binding, binding);
  }
  ASSERT_TRUE(fwtest::eventually([&] { return posts().size() >= 3; }, 20s)) << posts().size();
  const std::string head = R"({"startup":"s-7","epoch":1,"revision":")" + binding + R"(",)";
  EXPECT_EQ(posts(), (std::vector<std::string>{
                         std::string("/global/task-confirmation/bind ") +
                             R"({"startup":"s-7","epoch":1,"revision":")" + binding + R"("})",
                         "/global/task-confirmation " + head + R"("id":"own","fingerprint":")" + own +
                             R"(","operation":"o","account":"student-1"})",
                         "/global/task-confirmation " + head +
                             R"("id":"other","fingerprint":"f","operation":"o","error":"rejected"})"}));

  // Signed out: the next check ends the watch without asking the service anything.
  {
    auto* g = lyceo::session::globals();
    auto held = lyceo::session::lock_state(*g);
    lyceo::session::reset_signed_out(*held, std::nullopt, false);
  }
  std::this_thread::sleep_for(300ms);
  const auto before = rig.records("request").size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.records("request").size(), before);
}

}  // namespace
