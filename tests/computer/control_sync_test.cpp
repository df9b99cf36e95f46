// The confirmation of control decisions against a scripted loopback service, on virtual time: the
// endpoint and acknowledgement rules, the request the service gets, confirmation, the retry schedule
// and its events, and the ends of a task (a newer decision, the service stopped, nothing to tell).

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "computer/control_state.hpp"
#include "computer/control_sync.hpp"
#include "local_service/server_state.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"
#include "scripted_server.hpp"
#include "server/shutdown_gate.hpp"
#include "startup/app_runtime.hpp"
#include "support/app_rig.hpp"

namespace {

namespace ctl = computer::control;
namespace broker = computer::broker;
using namespace std::chrono_literals;

TEST(ControlSync, Endpoint) {
  struct Case {
    std::string url;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4096", "http://127.0.0.1:4096/global/computer-control"},
      {"http://127.0.0.1:4096/some/path#frag", "http://127.0.0.1:4096/global/computer-control"},
      {"http://127.0.0.1/", "http://127.0.0.1/global/computer-control"},
      {"http://localhost:4096", std::string(broker::not_sidecar_text)},
      {"https://127.0.0.1:4096", std::string(broker::not_sidecar_text)},
      {"http://user@127.0.0.1:4096", std::string(broker::not_sidecar_text)},
      {"http://:secret@127.0.0.1:4096", std::string(broker::not_sidecar_text)},
      {"http://127.0.0.1:4096/?q=1", std::string(broker::not_sidecar_text)},
      {"http://[::1]:4096", std::string(broker::not_sidecar_text)},
      {"http://127.0.0.2:4096", std::string(broker::not_sidecar_text)},
      {"not a url", std::string(broker::invalid_service_text)},
  };
  for (const auto& c : cases) {
    auto r = broker::control_endpoint(c.url);
    EXPECT_EQ(r ? *r : r.error(), c.answer) << c.url;
  }
}

TEST(ControlSync, Acknowledgements) {
  const std::string ok = "ok";
  const std::string invalid(broker::invalid_acknowledgement_text);
  const std::string mismatch(broker::mismatch_text);
  struct Case {
    std::string body;
    std::string answer;
  };
  // The decision is (epoch 7, paused).
  const std::vector<Case> cases = {
      {R"({"paused":true,"epoch":7,"cancelled":0})", ok},
      {" \n{\"cancelled\":3,\"epoch\":7,\"paused\":true,\"other\":[1]}\t", ok},
      {R"({"paused":true,"epoch":8,"cancelled":0})", ok},
      {R"({"paused":false,"epoch":8,"cancelled":0})", mismatch},  // a later epoch under the other switch
      {R"({"paused":false,"epoch":7,"cancelled":0})", mismatch},
      {R"({"paused":true,"epoch":6,"cancelled":0})", mismatch},
      {R"({"paused":true,"epoch":9007199254740991,"cancelled":0})", ok},
      {R"({"paused":true,"epoch":9007199254740992,"cancelled":0})", mismatch},
      {R"({"paused":true,"epoch":7})", invalid},
      {R"({"paused":true,"epoch":7,"cancelled":4294967296})", invalid},
      {R"({"paused":true,"epoch":7,"cancelled":0,"epoch":7})", invalid},
      {R"({"paused":true,"epoch":7,"cancelled":0} x)", invalid},
      {R"({"paused":"yes","epoch":7,"cancelled":0})", invalid},
      {R"({"paused":true,"epoch":-1,"cancelled":0})", invalid},
      {R"({"paused":true,"epoch":7.0,"cancelled":0})", invalid},
      {"", invalid},
      {"[true,7,0]", invalid},
  };
  for (const auto& c : cases) {
    auto r = broker::check_acknowledgement(c.body, 7, true);
    EXPECT_EQ(r ? ok : r.error(), c.answer) << c.body;
  }
  EXPECT_EQ(broker::retry_pause(0), 1s);
  EXPECT_EQ(broker::retry_pause(3), 8s);
  EXPECT_EQ(broker::retry_pause(4), 16s);
  EXPECT_EQ(broker::retry_pause(UINT32_MAX), 16s);
}

// Every event the pages would see, in order, as "name payload".
class SyncEvents {
 public:
  explicit SyncEvents(const framework::AppHandle& app) {
    for (auto name : {ctl::state_event, ctl::sync_error_event})
      app.listen(std::string(name), [record = record_, name](const framework::Event& e) {
        std::lock_guard lock(record->mutex);
        record->seen.push_back(std::string(name) + " " + boost::json::serialize(e.payload));
      });
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(record_->mutex);
    return record_->seen;
  }
  bool saw(const std::string& line) const {
    const auto all = seen();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::size_t count(const std::string& line) const {
    const auto all = seen();
    return std::count(all.begin(), all.end(), line);
  }

 private:
  struct Record {
    std::mutex mutex;
    std::vector<std::string> seen;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

std::string ack(std::uint64_t epoch, bool paused) {
  return R"({"paused":)" + std::string(paused ? "true" : "false") + R"(,"epoch":)" + std::to_string(epoch) +
         R"(,"cancelled":0})";
}

class Sync : public ::testing::Test {
 protected:
  Sync() {
    ctl::testing::reset();
    app.handle.manage(startup::AppRuntime{&rt});
    app.handle.manage(broker::SyncTime{time});
  }
  ~Sync() override {
    time->set_auto_advance(false);
    // Tasks still sleeping end with the runtime.
    rt.shutdown();
    ctl::testing::reset();
  }

  // The local service as the start-up leaves it: ready (or not yet) and owned.
  void register_service(bool sidecar = true, bool settle = true) {
    auto pair = runtime::shared_oneshot<server::ConnectionOutcome>();
    sender = std::move(pair.sender);
    app.handle.manage_with<server::ServerState>(pair.receiver);
    auto& state = app.handle.state<server::ServerState>();
    lifecycle = server::make_lifecycle();
    state.replace_sidecar(server::OwnedService{"binding", 42, {}, lifecycle});
    if (settle)
      ready(sidecar);
  }
  void ready(bool sidecar = true) {
    sender.send(ServerReadyData{.url = service.url(""),
                                .username = std::nullopt,
                                .password = base::Secret("pw"),
                                .is_sidecar = sidecar});
  }
  ctl::ComputerControlStatus pause() {
    auto r = ctl::apply_update(app.handle, ctl::Change::pause, std::nullopt);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ctl::ComputerControlStatus{};
  }
  ctl::ComputerControlStatus status() { return *ctl::load_status(app.handle); }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      out.push_back(r.body);
    return out;
  }
  std::vector<std::string> panel_scripts() {
    auto panel = app.handle.get_webview("bv-browser-panel-1");
    return panel ? panel->snapshot()->evaluated : std::vector<std::string>{};
  }

  std::shared_ptr<runtime::VirtualTime> time = std::make_shared<runtime::VirtualTime>();
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 2}};
  testrig::App app;
  test_net::ScriptedServer service;
  runtime::SharedOneShotSender<server::ConnectionOutcome> sender;
  server::Lifecycle lifecycle;
};

TEST_F(Sync, AConfirmedPauseClearsItsNoteAndIsSentOnce) {
  service.on("/global/computer-control", test_net::Reply{.body = ack(1, true)});
  register_service();
  auto main = app.handle.create_window("main", framework::WebviewUrl::app("/index.html"));
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->add_child_webview("bv-browser-panel-1",
                                      framework::WebviewUrl::external("https://a.example/"), {}, {}));
  SyncEvents events(app.handle);
  pause();
  ASSERT_TRUE(fwtest::eventually([&] {
    return events.saw(R"(brevaro:computer-control-state {"paused":true,"epoch":1,"error":null})") &&
           events.seen().size() >= 4;
  }));
  EXPECT_EQ(
      events.seen(),
      (std::vector<std::string>{
          R"(brevaro:computer-control-state {"paused":true,"epoch":1,"error":null})",
          R"(brevaro:computer-control-state {"paused":true,"epoch":1,"error":"Live window sharing currently requires macOS"})",
          R"(brevaro:computer-control-sync-error "Live window sharing currently requires macOS")",
          R"(brevaro:computer-control-state {"paused":true,"epoch":1,"error":null})",
      }));
  EXPECT_EQ(status().error, std::nullopt);
  ASSERT_EQ(service.request_count(), 1u);
  const auto request = service.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, R"({"epoch":1,"paused":true})");
  EXPECT_EQ(request.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(request.headers.get("authorization").value_or(""),
            "Basic " + base::base64_encode("zuduvodazad:pw"));
  EXPECT_TRUE(fwtest::eventually([&] { return panel_scripts().size() >= 2; }));
  EXPECT_EQ(panel_scripts().back(), "window.__BV_AGENT__?.controlState(1, true)");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(Sync, FailuresReconnectOnceAndRetryOnTheSchedule) {
  service.on("/global/computer-control", test_net::Reply{.status = 503, .body = "{}"});
  register_service();
  SyncEvents events(app.handle);
  pause();
  const std::string sentence = std::string(broker::http_status_prefix) + "503";
  // The first failure moves to the next epoch and holds input; later attempts send that epoch.
  ASSERT_TRUE(time->wait_for_pending(1s));
  EXPECT_EQ(status().epoch, 2u);
  EXPECT_EQ(status().error, sentence);
  EXPECT_FALSE(ctl::input_allowed_for(2));
  for (auto pause : {1s, 2s, 4s, 8s, 16s}) {
    ASSERT_TRUE(time->wait_for_pending(pause)) << pause.count();
    const auto before = service.request_count();
    time->advance(pause);
    ASSERT_TRUE(fwtest::eventually([&] { return service.request_count() == before + 1; }));
  }
  ASSERT_TRUE(time->wait_for_pending(16s));
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], R"({"epoch":1,"paused":true})");
  for (std::size_t i = 1; i < sent.size(); ++i)
    EXPECT_EQ(sent[i], R"({"epoch":2,"paused":true})");
  // The same sentence again is a state event each time, a sync error only the first time.
  const std::string repeated =
      R"(brevaro:computer-control-state {"paused":true,"epoch":2,"error":")" + sentence + "\"}";
  EXPECT_TRUE(fwtest::eventually([&] { return events.count(repeated) >= 6u; }));
  EXPECT_EQ(events.count("brevaro:computer-control-sync-error \"" + sentence + "\""), 1u);

  // The service comes back: the next attempt confirms, clears the note and lets input go.
  service.on("/global/computer-control", test_net::Reply{.body = ack(2, true)});
  time->advance(16s);
  ASSERT_TRUE(fwtest::eventually([&] { return !status().error.has_value(); }));
  EXPECT_EQ(status().epoch, 2u);
  EXPECT_TRUE(status().paused);
}

TEST_F(Sync, ANewerDecisionEndsTheOlderTask) {
  service.on("/global/computer-control", test_net::Reply{.status = 500, .body = "{}"});
  register_service();
  pause();
  ASSERT_TRUE(time->wait_for_pending(1s));
  pause();  // epoch 3: a new task, while the old one sleeps at epoch 2
  ASSERT_TRUE(fwtest::eventually([&] { return status().epoch == 4u; }));
  ASSERT_TRUE(fwtest::eventually([&] { return time->sleepers() == 2u; }));
  time->advance(1s);
  // Only the newer task (now at epoch 4) goes on: the older one ended at its check.
  ASSERT_TRUE(fwtest::eventually([&] { return service.request_count() == 3u; }));
  ASSERT_TRUE(time->wait_for_pending(2s));
  EXPECT_EQ(time->sleepers(), 1u);
  EXPECT_EQ(bodies().back(), R"({"epoch":4,"paused":true})");
}

TEST_F(Sync, NothingToTellConfirmsAtOnce) {
  // No local-service state registered, and a server this shell did not launch.
  for (bool registered : {false, true}) {
    if (registered)
      register_service(/*sidecar=*/false);
    pause();
    ASSERT_TRUE(fwtest::eventually([&] { return !status().error.has_value(); })) << registered;
  }
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_EQ(status().epoch, 2u);
}

TEST_F(Sync, ServiceStillStartingAndStoppedDesktopService) {
  register_service(true, /*settle=*/false);
  pause();
  ASSERT_TRUE(time->wait_for_pending(broker::readiness_limit));
  time->advance(broker::readiness_limit);
  ASSERT_TRUE(fwtest::eventually([&] { return status().error == std::string(broker::starting_text); }));
  EXPECT_EQ(status().epoch, 2u);

  // Once the desktop service's shutdown has finished, a waiting task ends without sending.
  app.handle.manage_with<task_shutdown::Shutdown>();
  app.handle.state<task_shutdown::Shutdown>().stopped.store(true);
  ready();
  ASSERT_TRUE(time->wait_for_pending(1s));
  time->advance(1s);
  ASSERT_TRUE(fwtest::eventually([&] { return time->sleepers() == 0u; }));
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(Sync, HungTooLargeAndChangedService) {
  const std::string padded_ok = [] {
    std::string body = ack(1, true);
    body.insert(body.size() - 1, ",\"pad\":\"" + std::string(4096 - body.size() - 9, 'x') + "\"");
    return body;
  }();
  ASSERT_EQ(padded_ok.size(), 4096u);
  // A body of exactly the limit is read; one byte more is refused.
  EXPECT_TRUE(broker::check_acknowledgement(padded_ok, 1, true));
  service.on("/global/computer-control",
             std::vector<test_net::Reply>{{.body = padded_ok + " "}, {.stall = true}, {.body = padded_ok}});
  register_service();
  pause();
  ASSERT_TRUE(fwtest::eventually([&] { return status().error == std::string(broker::too_large_text); }));
  ASSERT_TRUE(time->wait_for_pending(1s));
  time->advance(1s);
  // The stalled exchange is given up on at its limit.
  ASSERT_TRUE(fwtest::eventually([&] { return service.request_count() == 2u; }));
  ASSERT_TRUE(time->wait_for_pending(broker::exchange_limit));
  time->advance(broker::exchange_limit);
  ASSERT_TRUE(fwtest::eventually([&] { return status().error == std::string(broker::not_confirmed_text); }));
  // The next answer acknowledges epoch 1, older than the current epoch 2.
  ASSERT_TRUE(time->wait_for_pending(2s));
  time->advance(2s);
  ASSERT_TRUE(fwtest::eventually([&] { return status().error == std::string(broker::mismatch_text); }));

  // A record replaced by a restart is not the service that was asked.
  service.on("/global/computer-control", test_net::Reply{.body = ack(2, true), .head_delay = 300ms});
  ASSERT_TRUE(time->wait_for_pending(4s));
  time->advance(4s);
  ASSERT_TRUE(fwtest::eventually([&] { return service.request_count() == 4u; }));
  app.handle.state<server::ServerState>().replace_sidecar(
      server::OwnedService{"binding", 43, {}, server::make_lifecycle()});
  ASSERT_TRUE(
      fwtest::eventually([&] { return status().error == std::string(broker::service_changed_text); }));
}

}  // namespace
