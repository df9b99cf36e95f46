// The loopback proxy's routes end to end: requests go through the router to the stand-ins of the
// model gateway and the edition's services over TLS.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/gateway_services/service_standin.hpp"
#include "fixtures/net/raw_client.hpp"
#include "fixtures/net/test_ca.hpp"
#include "gateway/model_routes.hpp"
#include "gateway/proxy_router.hpp"
#include "gateway/proxy_server.hpp"
#include "gateway/proxy_state.hpp"
#include "gateway/service_routes.hpp"
#include "gateway/system_routes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lyceo_gateway;
using namespace lyceo_gateway::proxy;
using gateway_services::Reply;
using gateway_services::ServiceStandIn;
using runtime::Task;

constexpr std::string_view kHost = "127.0.0.1:4999";

DesktopCredential credential(std::string key) {
  DesktopCredential c;
  c.key = base::Secret(key);
  c.models = {"kelmora/vanto-1.0"};
  c.user_id = "u-1";
  c.username = "alice_01";
  c.expires_at = std::chrono::system_clock::now() + 1h;
  c.session_expires_at = std::chrono::system_clock::now() + 2h;
  return c;
}

// The outcome with its body read to the end (a stream's failure text after " | ").
struct Got {
  int status = 0;
  net::Headers headers;
  std::string body;
  std::optional<std::uint16_t> upstream;
  int attempts = 0;
  std::string route;
};

Task<Got> drain(RouteOutcome o) {
  Got g{o.response.status, o.response.headers, {}, o.upstream, o.attempts, std::string(o.route)};
  if (!o.response.is_stream()) {
    g.body = std::string(o.response.text());
    co_return g;
  }
  auto& stream = *std::get<1>(o.response.body);
  while (true) {
    auto piece = co_await stream.next();
    if (!piece) {
      g.body += " | " + piece.error();
      co_return g;
    }
    if (!*piece)
      co_return g;
    g.body += **piece;
  }
}

// A body that tells whether anyone asked for it.
class WatchedBody final : public BodySource {
 public:
  explicit WatchedBody(std::shared_ptr<std::atomic<bool>> touched) : touched_(std::move(touched)) {}
  Task<std::expected<std::optional<std::string>, BodyReadError>> next(base::SteadyTime) override {
    touched_->store(true);
    co_return std::optional<std::string>();
  }

 private:
  std::shared_ptr<std::atomic<bool>> touched_;
};

class Routes : public ::testing::Test {
 protected:
  Routes()
      : gateway({.host = "gateway.test", .tls = ca.issue({"gateway.test"})}),
        app({.host = "app.test", .tls = ca.issue({"app.test"})}) {}

  // The proxy's state, with the stand-ins as its services; `tweak` adjusts the configuration first.
  void start(std::function<void(ProxyConfig&)> tweak = {}) {
    ProxyConfig config;
    config.gateway_url = gateway.origin();
    config.archive_url = config.image_url = config.latex_url = config.citation_url = app.origin();
    config.client_options.proxy = net::ProxySetting::none();
    config.client_options.ca_pem = ca.certificate_pem();
    config.client_options.resolve = {gateway.resolve_entry(), app.resolve_entry()};
    config.session_events = events.sender;
    config.renewer = [this]() -> Task<RenewResult> {
      ++renewals;
      auto script = renew_script;
      co_return co_await script();
    };
    config.system_proxy = [this](net::Url url) -> Task<ResolveResult> {
      auto script = resolve_script;
      co_return co_await script(std::move(url));
    };
    if (tweak)
      tweak(config);
    auto made =
        ProxyState::create(std::move(config), credential("k-1"), std::string(kHost), base::Secret(token));
    ASSERT_TRUE(made) << made.error();
    state = *made;
    state->replace_token(base::Secret("session-token-1"));
  }

  Request request(std::string method, std::string target, std::vector<net::Headers::Field> extra = {},
                  std::string body = {}) {
    std::vector<net::Headers::Field> fields{{"Host", std::string(kHost)},
                                            {"Authorization", "Bearer " + token}};
    for (auto& f : extra)
      fields.push_back(std::move(f));
    if (!body.empty())
      fields.emplace_back("Content-Length", std::to_string(body.size()));
    return Request::from_parts(std::move(method), std::move(target), std::move(fields), std::move(body));
  }
  Request json(std::string method, std::string target, std::string body = "{}",
               std::vector<net::Headers::Field> extra = {}) {
    extra.emplace_back("Content-Type", "application/json");
    return request(std::move(method), std::move(target), std::move(extra), std::move(body));
  }

  Got send(Request r) {
    auto task = [this, r = std::move(r)]() mutable -> Task<Got> {
      auto routing = route_request(state, std::move(r));
      RouteOutcome o = co_await std::move(routing);
      co_return co_await drain(std::move(o));
    };
    auto got = runtime::block_on(rt, std::move(task));
    if (!got)
      throw std::runtime_error(got.error().message);
    return std::move(*got);
  }

  std::vector<GatewayEvent> events_so_far() {
    std::vector<GatewayEvent> out;
    while (auto e = events.receiver.try_recv())
      out.push_back(std::move(*e));
    return out;
  }

  runtime::Runtime rt{runtime::Options{.workers = 3}};
  test_net::TestCa ca;
  ServiceStandIn gateway;
  ServiceStandIn app;
  std::string token = std::string(43, 'T');
  runtime::Channel<GatewayEvent> events = runtime::unbounded_channel<GatewayEvent>();
  std::atomic<int> renewals{0};
  std::function<Task<RenewResult>()> renew_script = []() -> Task<RenewResult> {
    co_return std::unexpected(account::AccountFailure{account::kNetwork, 0});
  };
  std::function<Task<ResolveResult>(net::Url)> resolve_script = [](net::Url) -> Task<ResolveResult> {
    co_return std::optional<std::string>();
  };
  std::shared_ptr<ProxyState> state;
};

std::string sse_body(const std::vector<std::string>& data) {
  std::string out;
  for (const auto& e : gateway_services::sse_events(data))
    out += e;
  return out;
}

// --- Model routes -----------------------------------------------------------------------------------

TEST_F(Routes, ModelRequestsReachTheGatewayWithTheKeyNotTheLocalToken) {
  start();
  gateway.require_bearer("/v1/", "k-1");
  gateway.on("/v1/models", Reply{.body = R"({"data":[]})"});
  gateway.on("/v1/messages",
             Reply{.content_type = "text/event-stream", .chunks = gateway_services::sse_events({"1", "2"})});
  gateway.on("/v1/chat/completions", Reply{.body = R"({"choices":[]})"});

  auto models = send(request("GET", "/v1/models"));
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.body, R"({"data":[]})");
  EXPECT_EQ(models.upstream, 200);
  EXPECT_EQ(models.attempts, 1);

  auto messages = send(json("POST", "/v1/messages", R"({"stream":true})",
                            {{"anthropic-version", "2023-06-01"},
                             {"anthropic-beta", "EFFORT-2025-11-24, unknown-beta"},
                             {"traceparent", std::string(513, 'a')},
                             {"x-api-key-extra", "dropped"}}));
  EXPECT_EQ(messages.status, 200);
  EXPECT_EQ(messages.body, sse_body({"1", "2"}));

  auto chat = send(json("POST", "/v1/chat/completions", "{}",
                        {{"anthropic-version", "1999-01-01"}, {"traceparent", "00-abc-01"}}));
  EXPECT_EQ(chat.status, 200);

  auto got = gateway.received();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.headers.get("authorization"), "Bearer k-1");
    for (const auto& [name, value] : r.headers)
      EXPECT_EQ(value.find(token), std::string::npos) << name;  // the local token stays local
  }
  EXPECT_EQ(got[1].headers.get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got[1].headers.get("anthropic-beta"), "effort-2025-11-24");
  EXPECT_FALSE(got[1].headers.contains("traceparent"));  // 513 bytes: dropped, not refused
  EXPECT_FALSE(got[1].headers.contains("x-api-key-extra"));
  EXPECT_FALSE(got[2].headers.contains("anthropic-version"));
  EXPECT_EQ(got[2].headers.get("traceparent"), "00-abc-01");
}

TEST_F(Routes, ModelAdmissionRefusals) {
  start();
  gateway.on("/v1/", Reply{.body = "{}"});
  struct Case {
    Request req;
    int status;
    std::string code;
  };
  std::vector<Case> cases;
  cases.push_back({json("POST", "/v1/messages?x=1"), 400, "Query strings are not accepted"});
  cases.push_back({json("POST", "/v1/messages?"), 400, "Query strings are not accepted"});
  cases.push_back({Request::from_parts("POST", "/v1/messages",
                                       {{"Host", std::string(kHost)}, {"Content-Type", "application/json"}}),
                   401, "lyceo_local_auth"});
  cases.push_back({request("POST", "/v1/messages", {}, "{}"), 415, "Requests must be JSON"});
  cases.push_back({json("POST", "/v1/messages", "{}",
                        {{"anthropic-version", "2023-06-01"}, {"anthropic-version", "2023-06-01"}}),
                   400, "This anthropic-version is not supported"});
  cases.push_back({json("POST", "/v1/messages", "{}", {{"anthropic-version", "2024-01-01"}}), 400,
                   "This anthropic-version is not supported"});
  for (auto& c : cases) {
    auto got = send(std::move(c.req));
    EXPECT_EQ(got.status, c.status) << c.code;
    EXPECT_NE(got.body.find(c.code), std::string::npos) << got.body;
    EXPECT_EQ(got.attempts, 0);
  }
  EXPECT_EQ(gateway.received_count(), 0u);
  // GET of the models needs no content type.
  EXPECT_EQ(send(request("GET", "/v1/models")).status, 200);
}

TEST_F(Routes, DeclaredLengthOverTheLimitIs413BeforeAnyBodyIsRead) {
  start([](ProxyConfig& c) { c.body_limit = 1000; });
  struct Case {
    std::string method, target, declared;
    std::vector<net::Headers::Field> extra;
  } cases[] = {
      {"POST", "/v1/messages", "1001", {{"Content-Type", "application/json"}}},
      {"POST", "/citation/lookup", "+300000", {{"Content-Type", "application/json"}}},
      {"POST", "/internal/system-proxy", "4097", {{"Content-Type", "application/json"}}},
      {"POST", "/v3/ai/image-model", "1001", {{"Content-Type", "application/json"}}},
  };
  for (auto& c : cases) {
    auto touched = std::make_shared<std::atomic<bool>>(false);
    std::vector<net::Headers::Field> fields{
        {"Host", std::string(kHost)}, {"Authorization", "Bearer " + token}, {"Content-Length", c.declared}};
    for (auto& f : c.extra)
      fields.push_back(f);
    auto req = Request::from_parts(c.method, c.target, fields);
    req.body = std::make_unique<WatchedBody>(touched);
    auto got = send(std::move(req));
    EXPECT_EQ(got.status, 413) << c.target;
    EXPECT_NE(got.body.find("The request is too large"), std::string::npos);
    EXPECT_FALSE(touched->load()) << c.target;
  }
  EXPECT_EQ(gateway.received_count() + app.received_count(), 0u);
}

TEST_F(Routes, StalledStreamIsCutByTheWatchdogAndVisiblyTruncated) {
  start([](ProxyConfig& c) { c.upstream_timeout = 300ms; });
  gateway.on("/v1/messages", Reply{.content_type = "text/event-stream",
                                   .chunks = gateway_services::sse_events({"1", "2", "3"}),
                                   .stall_after = 2});
  auto got = send(json("POST", "/v1/messages"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, sse_body({"1", "2"}) + " | the gateway went quiet");
}

TEST_F(Routes, GatewayOutcomesAndTheirLogFields) {
  start([](ProxyConfig& c) { c.upstream_timeout = 300ms; });
  gateway.on("/v1/messages", Reply{.status = 429, .body = R"({"error":{"type":"budget_exceeded"}})"});
  auto budget = send(json("POST", "/v1/messages"));
  EXPECT_EQ(budget.status, 402);
  EXPECT_EQ(budget.upstream, 429);  // the log keeps what the gateway said
  EXPECT_EQ(budget.body, R"({"error":{"type":"budget_exceeded"}})");

  gateway.on("/v1/messages", Reply{.status = 429, .body = R"({"error":{"type":"overloaded"}})"});
  EXPECT_EQ(send(json("POST", "/v1/messages")).status, 429);

  gateway.on("/v1/messages", Reply{.never_answer = true});
  auto silent = send(json("POST", "/v1/messages"));
  EXPECT_EQ(silent.status, 502);
  EXPECT_NE(silent.body.find("The model gateway could not be reached"), std::string::npos);
  EXPECT_EQ(silent.upstream, std::nullopt);
  EXPECT_EQ(silent.attempts, 1);
}

// --- Rejection renewal ----------------------------------------------------------------------------

TEST_F(Routes, ConcurrentRejectionsShareOneRenewalAndAllRetry) {
  constexpr int kRequests = 8;
  start();
  gateway.require_bearer("/v1/", "k-1");
  gateway.on("/v1/", Reply{.body = R"({"ok":true})"});
  // The gateway rotated its key: every request in the storm is refused once.
  gateway.require_bearer("/v1/", "k-2");
  renew_script = [this]() -> Task<RenewResult> {
    // Renew only once every request has had its 401, so all of them wait on the one renewal.
    for (int i = 0; i < 500 && gateway.unauthorized_count() < kRequests; ++i)
      co_await runtime::sleep(5ms);
    co_return credential("k-2");
  };
  std::vector<runtime::JoinHandle<Got>> storm;
  for (int i = 0; i < kRequests; ++i)
    storm.push_back(runtime::spawn(rt, [this]() -> Task<Got> {
      auto routing = route_request(state, json("POST", "/v1/chat/completions"));
      RouteOutcome o = co_await std::move(routing);
      co_return co_await drain(std::move(o));
    }));
  for (auto& h : storm) {
    auto got = h.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->attempts, 2);
    EXPECT_EQ(got->upstream, 200);
  }
  EXPECT_EQ(renewals.load(), 1);
  EXPECT_EQ(gateway.unauthorized_count(), static_cast<std::size_t>(kRequests));
  auto sent = events_so_far();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<events::Renewed>(sent[0]));
  // Later requests use the renewed key straight away.
  EXPECT_EQ(send(json("POST", "/v1/chat/completions")).attempts, 1);
}

TEST_F(Routes, RetryRefusedAgainIsPassedOnWithoutASecondRenewal) {
  start();
  gateway.require_bearer("/v1/", "k-other");
  gateway.on("/v1/", Reply{.body = "{}"});
  renew_script = []() -> Task<RenewResult> { co_return credential("k-2"); };
  auto got = send(json("POST", "/v1/messages"));
  EXPECT_EQ(got.status, 401);
  EXPECT_NE(got.body.find("lyceo_gateway_unauthorized"), std::string::npos);
  EXPECT_EQ(got.attempts, 2);
  EXPECT_EQ(renewals.load(), 1);
  // Within the spacing after a successful renewal a refusal is handed on as it is.
  auto again = send(json("POST", "/v1/messages"));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.attempts, 1);
  EXPECT_EQ(renewals.load(), 1);
}

TEST_F(Routes, FailedRenewalsAnswerBusyWithTheirWait) {
  // The waits between renewals pass on a virtual clock, only when the test moves it.
  auto time = std::make_shared<runtime::VirtualTime>();
  start([&](ProxyConfig& c) {
    c.key_timings.spacing = 400ms;
    c.key_timings.retry_unit = 20ms;
    c.clock = time;
    c.sleeper = time;
  });
  gateway.require_bearer("/v1/", "k-other");
  gateway.on("/v1/", Reply{.body = "{}"});
  renew_script = []() -> Task<RenewResult> {
    co_return std::unexpected(account::AccountFailure{account::kTryAgainAfter, 30});
  };
  auto first = send(json("POST", "/v1/messages"));
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.headers.get("Retry-After"), "30");
  EXPECT_NE(first.body.find("lyceo_credential_unavailable"), std::string::npos);
  EXPECT_EQ(first.upstream, 401);
  // Meanwhile no renewal is tried and the hint counts down, never below 1.
  auto second = send(json("POST", "/v1/messages"));
  EXPECT_EQ(second.status, 503);
  int hint = std::stoi(std::string(*second.headers.get("Retry-After")));
  EXPECT_EQ(hint, 30) << "no time has passed";
  EXPECT_EQ(renewals.load(), 1);
  auto sent = events_so_far();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<events::Failed>(sent[0]), (events::Failed{account::kTryAgainAfter, 30}));

  // Any other failure: a 10 s hint.
  time->advance(650ms);  // past 30 units of 20 ms
  renew_script = []() -> Task<RenewResult> {
    co_return std::unexpected(account::AccountFailure{account::kNetwork, 0});
  };
  auto third = send(json("POST", "/v1/messages"));
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.headers.get("Retry-After"), "10");
  EXPECT_EQ(renewals.load(), 2);
}

TEST_F(Routes, SignedOutRenewalEndsTheKey) {
  start();
  gateway.require_bearer("/v1/", "k-other");
  gateway.on("/v1/", Reply{.body = "{}"});
  renew_script = []() -> Task<RenewResult> {
    co_return std::unexpected(account::AccountFailure{account::kSignedOut, 0});
  };
  auto got = send(json("POST", "/v1/messages"));
  EXPECT_EQ(got.status, 401);
  EXPECT_NE(got.body.find("lyceo_session_expired"), std::string::npos);
  EXPECT_EQ(got.upstream, 401);
  const auto before = gateway.received_count();
  auto later = send(request("GET", "/v1/models"));
  EXPECT_EQ(later.status, 401);
  EXPECT_NE(later.body.find("lyceo_session_expired"), std::string::npos);
  EXPECT_EQ(gateway.received_count(), before);
  EXPECT_TRUE(state->is_revoked());
}

// --- LaTeX and citation -----------------------------------------------------------------------------

TEST_F(Routes, ServiceRequestsCarryTheSessionToken) {
  start();
  app.on("/api/lyceo/latex/compile", Reply{.status = 422,
                                           .content_type = "application/json; charset=utf-8",
                                           .headers = {{"x-secret-header", "s"}, {"retry-after", "5"}},
                                           .body = R"({"success":false})"});
  app.on("/api/lyceo/citation/lookup", Reply{.body = R"({"results":[]})"});
  auto latex = send(json("POST", "/latex/compile", R"({"source":"x"})",
                         {{"Content-Type", "Application/JSON"}, {"x-forwarded", "no"}}));
  EXPECT_EQ(latex.status, 422);
  EXPECT_EQ(latex.body, R"({"success":false})");
  std::vector<net::Headers::Field> want = {{"Content-Type", "application/json"}, {"Retry-After", "5"}};
  EXPECT_EQ(latex.headers.fields(), want);
  EXPECT_EQ(latex.upstream, 422);
  EXPECT_EQ(latex.attempts, 1);

  const std::string at_limit(262'144 - 2, 'c');
  auto citation = send(json("POST", "/citation/lookup", "\"" + at_limit + "\""));
  EXPECT_EQ(citation.status, 200);

  auto got = app.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/api/lyceo/latex/compile");
  EXPECT_EQ(got[0].headers.get("authorization"), "Bearer session-token-1");
  EXPECT_EQ(got[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(got[0].headers.count("content-type"), 1u);
  EXPECT_EQ(got[0].headers.get("content-length"), "14");
  EXPECT_FALSE(got[0].headers.contains("x-forwarded"));
  EXPECT_EQ(got[0].body, R"({"source":"x"})");
  EXPECT_EQ(got[1].target, "/api/lyceo/citation/lookup");
  EXPECT_EQ(got[1].body.size(), 262'144u);

  // One byte over the citation limit, undeclared (chunked): 413 after reading.
  auto over = Request::from_parts("POST", "/citation/lookup",
                                  {{"Host", std::string(kHost)},
                                   {"Authorization", "Bearer " + token},
                                   {"Content-Type", "application/json"}},
                                  std::string(262'145, 'c'));
  EXPECT_EQ(send(std::move(over)).status, 413);
  EXPECT_EQ(app.received_count(), 2u);
}

TEST_F(Routes, ServiceRepliesThatAreNotJson) {
  start();
  struct Case {
    Reply reply;
    int status;
    std::optional<std::string> retry_after;
  } cases[] = {
      {Reply{.content_type = "text/html", .body = "<html>"}, 502, std::nullopt},
      {Reply{
           .status = 503, .content_type = "text/html", .headers = {{"Retry-After", "30"}}, .body = "<html>"},
       503, "30"},
      {Reply{.status = 302, .content_type = "", .body = ""}, 502, std::nullopt},
      {Reply{.status = 404, .content_type = "text/plain", .body = "x"}, 404, std::nullopt},
  };
  for (auto& c : cases) {
    app.on("/api/lyceo/latex/compile", c.reply);
    auto got = send(json("POST", "/latex/compile"));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(
        got.body,
        R"({"code":"lyceo_upstream_error","compilationTime":0,"compiler":"latexmk","error":"The service did not answer as expected","final":true,"log":"","message":"The service did not answer as expected","success":false})");
    auto ra = got.headers.get("Retry-After");
    EXPECT_EQ(ra ? std::optional<std::string>(*ra) : std::nullopt, c.retry_after);
    EXPECT_EQ(got.upstream, c.reply.status);
  }
}

TEST_F(Routes, ServiceRouteRefusals) {
  start();
  app.on("/", Reply{.body = "{}"});
  EXPECT_EQ(send(request("GET", "/latex/compile")).status, 404);
  EXPECT_EQ(send(json("POST", "/citation/lookup?")).status, 404);
  EXPECT_EQ(send(request("POST", "/latex/compile", {}, "{}")).status, 415);
  // Signed out: no token.
  state->replace_token(std::nullopt);
  auto out = send(json("POST", "/citation/lookup"));
  EXPECT_EQ(out.status, 401);
  EXPECT_NE(out.body.find("lyceo_session_expired"), std::string::npos);
  EXPECT_EQ(app.received_count(), 0u);
}

TEST_F(Routes, SessionChangeDuringTheUploadSendsNothing) {
  start();
  app.on("/", Reply{.body = "{}"});
  // A body that changes the session while it is being read.
  class SwitchingBody final : public BodySource {
   public:
    explicit SwitchingBody(ProxyState* s) : s_(s) {}
    Task<std::expected<std::optional<std::string>, BodyReadError>> next(base::SteadyTime) override {
      if (done_)
        co_return std::optional<std::string>();
      done_ = true;
      s_->replace_token(base::Secret("session-token-2"));
      co_return std::optional<std::string>("{}");
    }

   private:
    ProxyState* s_;
    bool done_ = false;
  };
  for (std::string target : {"/latex/compile", "/v3/ai/image-model", "/archive/records/notes"}) {
    auto req = json("POST", target);
    req.body = std::make_unique<SwitchingBody>(state.get());
    auto got = send(std::move(req));
    EXPECT_EQ(got.status, 401) << target;
    EXPECT_NE(got.body.find("lyceo_session_expired"), std::string::npos);
  }
  EXPECT_EQ(app.received_count(), 0u);
}

// --- Large uploads, relayed as they arrive ----------------------------------------------------------

// A body in pieces of `piece` bytes, as a connection gives it: `on_piece(i)` runs before piece i is
// handed over, and the read fails where `fail_at` says.
class PiecesBody final : public BodySource {
 public:
  PiecesBody(std::string all, std::size_t piece, std::function<void(std::size_t)> on_piece = {},
             std::optional<std::size_t> fail_at = std::nullopt)
      : all_(std::move(all)), piece_(piece), on_piece_(std::move(on_piece)), fail_at_(fail_at) {}
  Task<std::expected<std::optional<std::string>, BodyReadError>> next(base::SteadyTime) override {
    if (fail_at_ && index_ == *fail_at_)
      co_return std::unexpected(BodyReadError::io);
    if (at_ >= all_.size())
      co_return std::optional<std::string>();
    if (on_piece_)
      on_piece_(index_);
    ++index_;
    const std::size_t n = std::min(piece_, all_.size() - at_);
    at_ += n;
    co_return std::optional<std::string>(all_.substr(at_ - n, n));
  }

 private:
  std::string all_;
  std::size_t piece_;
  std::function<void(std::size_t)> on_piece_;
  std::optional<std::size_t> fail_at_;
  std::size_t at_ = 0, index_ = 0;
};

std::string patterned(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return out;
}

constexpr std::uint64_t kSmallResend = 64 * 1024;
constexpr std::size_t kPiece = 16 * 1024;

TEST_F(Routes, LargeUploadsAreRelayedIntactHoldingAPieceAtATime) {
  gateway.on("/v1/messages", Reply{.body = R"({"ok":true})"});
  app.on("/archive/", Reply{.status = 201, .body = "{}"});
  const std::string body = patterned(3 * 1024 * 1024 + 123);
  const std::string blob = "/archive/blobs/" + std::string(64, 'c');
  struct Case {
    std::string method, target;
    bool declared;
    ServiceStandIn* to;
    int status;
  } cases[] = {
      {"POST", "/v1/messages", true, &gateway, 200},
      {"POST", "/v1/messages", false, &gateway, 200},  // chunked: held up to the resend size first
      {"PUT", blob, true, &app, 201},
      {"PUT", blob, false, &app, 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.declared ? " declared" : " chunked"));
    start([](ProxyConfig& c) { c.resend_body_limit = kSmallResend; });  // a budget of its own
    std::vector<net::Headers::Field> extra{{"Content-Type", "application/json"}};
    if (c.declared)
      extra.emplace_back("Content-Length", std::to_string(body.size()));
    auto req = request(c.method, c.target, extra);
    req.body = std::make_unique<PiecesBody>(body, kPiece);
    auto got = send(std::move(req));
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.attempts, 1);
    auto seen = c.to->received();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().body.size(), body.size());
    EXPECT_TRUE(seen.back().body == body);
    EXPECT_EQ(seen.back().headers.get("Content-Length").has_value(), c.declared);
    // Never more held at once than a piece, or for a chunked body the part kept before relaying began.
    EXPECT_LE(state->body_budget->peak(), c.declared ? kPiece : kSmallResend + 2 * kPiece);
    EXPECT_EQ(state->body_budget->used(), 0u);
    EXPECT_EQ(state->in_flight.load(), 0u);
  }
}

// The files in `dir` (none expected: a spooled body never has a name).
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  return out;
}

// The modes of the files this process holds open under `dir`, through their descriptors.
std::vector<unsigned> open_file_modes_under(const std::filesystem::path& dir) {
  std::vector<unsigned> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(e.path(), link_ec);
    if (link_ec || !target.string().starts_with(dir.string() + "/"))
      continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0)
      out.push_back(st.st_mode & 07777);
  }
  return out;
}

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "spool-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST(BodySpool, KeepsTheBytesInAnUnnamedOwnerOnlyFileThatGoesWithIt) {
  ScratchDir dir;
  const ::mode_t old_mask = ::umask(0);  // even a permissive umask gives an owner-only file
  auto spool = BodySpool::create(dir.path);
  ::umask(old_mask);
  ASSERT_TRUE(spool) << spool.error();
  const std::string bytes = patterned(200 * 1024 + 7);
  ASSERT_TRUE((*spool)->append(std::string_view(bytes).substr(0, 1000)));
  ASSERT_TRUE((*spool)->append(std::string_view(bytes).substr(1000)));
  EXPECT_EQ((*spool)->size(), bytes.size());
  EXPECT_EQ((*spool)->read_at(0, 10).value(), bytes.substr(0, 10));
  EXPECT_EQ((*spool)->read_at(bytes.size() - 5, 100).value(), bytes.substr(bytes.size() - 5));
  EXPECT_EQ((*spool)->read_at(bytes.size(), 100).value(), "");
  EXPECT_TRUE(names_in(dir.path).empty());  // nobody can open it by a name
  EXPECT_EQ(open_file_modes_under(dir.path), std::vector<unsigned>{0600});
  spool->reset();
  EXPECT_TRUE(open_file_modes_under(dir.path).empty());
  EXPECT_FALSE(BodySpool::create(dir.path / "missing"));
}

TEST_F(Routes, ARelayedBodyRefusedForItsKeyIsSentAgainFromItsFileAfterTheRenewal) {
  ScratchDir dir;
  const std::string body = patterned(3 * 1024 * 1024 + 123);
  constexpr std::uint64_t kBudget = 1024 * 1024;  // less than the body: it is never held whole
  struct Case {
    const char* name;
    bool declared;
    bool spool_usable;
  } cases[] = {
      {"declared length", true, true},
      {"chunked", false, true},
      {"no file can be made", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path spool_dir = c.spool_usable ? dir.path : dir.path / "missing";
    start([&](ProxyConfig& config) {
      config.resend_body_limit = kSmallResend;
      config.body_memory_budget = kBudget;
      config.spool_dir = spool_dir;
    });
    renewals = 0;
    const std::size_t before = gateway.received_count();
    gateway.on("/v1/", Reply{.body = R"({"ok":true})"});
    gateway.require_bearer("/v1/", "k-2");
    renew_script = []() -> Task<RenewResult> { co_return credential("k-2"); };
    std::vector<net::Headers::Field> extra{{"Content-Type", "application/json"}};
    if (c.declared)
      extra.emplace_back("Content-Length", std::to_string(body.size()));
    auto req = request("POST", "/v1/chat/completions", extra);
    req.body = std::make_unique<PiecesBody>(body, kPiece);
    auto got = send(std::move(req));
    EXPECT_EQ(renewals.load(), 1);
    auto seen = gateway.received();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.spool_usable) {
      EXPECT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(got.body, R"({"ok":true})");
      EXPECT_EQ(got.upstream, 200);
      EXPECT_EQ(got.attempts, 2);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer k-1");
      EXPECT_EQ(seen[1].headers.get("Authorization"), "Bearer k-2");
      EXPECT_TRUE(seen[1].body == body) << seen[1].body.size() << " bytes sent again";
      EXPECT_EQ(seen[1].headers.get("Content-Length"), std::to_string(body.size()));
    } else {
      // Without a file the body went out once: the local service is told to send it again.
      EXPECT_EQ(got.status, 401);
      EXPECT_NE(got.body.find("lyceo_gateway_unauthorized"), std::string::npos) << got.body;
      EXPECT_EQ(got.attempts, 1);
      EXPECT_EQ(seen.size(), 1u);
    }
    EXPECT_LE(state->body_budget->peak(), kBudget);
    EXPECT_EQ(state->body_budget->used(), 0u);
    EXPECT_EQ(state->in_flight.load(), 0u);
    EXPECT_TRUE(names_in(dir.path).empty());
    EXPECT_TRUE(open_file_modes_under(dir.path).empty()) << "the file went with the exchange";
  }
}

// The gateway may refuse the key before it has taken the whole body: the rest is read into the file
// for the retry, under the same complete check, and the transfer that went away gets no more of it.
TEST_F(Routes, ARelayStoppedEarlyReadsTheRestOfTheBodyIntoItsFile) {
  start();
  ScratchDir dir;
  const std::string body = patterned(300 * 1024 + 11);
  const std::string first = body.substr(0, 20000);
  struct Case {
    const char* name;
    int taken;  // pieces the transfer took before it went away (the part read ahead first)
    bool session_ended;
  } cases[] = {
      {"nothing taken", 0, false},
      {"three pieces taken", 3, false},
      {"the session ended meanwhile", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upload = std::make_shared<StreamedUpload>(
        state, std::make_unique<PiecesBody>(body.substr(20000), kPiece), first, 0, 1 << 20,
        std::chrono::steady_clock::now() + 10s, body.size());
    upload->set_complete_check(
        [&c]() -> const ErrorKind* { return c.session_ended ? &errors::kSessionExpired : nullptr; });
    upload->keep_in(BodySpool::create(dir.path).value());
    struct Seen {
      std::shared_ptr<BodySpool> spool;
      bool late_refused = false;
    };
    auto seen = runtime::block_on(rt, [&]() -> Task<Seen> {
      for (int i = 0; i < c.taken; ++i)
        (void)co_await upload->next();
      Seen out;
      out.spool = co_await upload->read_rest();
      out.late_refused = !(co_await upload->next());
      co_await upload->finish();
      co_return out;
    });
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->late_refused);
    if (c.session_ended) {
      EXPECT_FALSE(seen->spool);
      EXPECT_EQ(upload->failure(), &errors::kSessionExpired);
    } else {
      ASSERT_TRUE(seen->spool);
      EXPECT_EQ(seen->spool->size(), body.size());
      EXPECT_TRUE(seen->spool->read_at(0, body.size()).value() == body);
      EXPECT_EQ(upload->failure(), nullptr);
    }
    seen->spool.reset();
    upload.reset();
    EXPECT_EQ(state->body_budget->used(), 0u);
    EXPECT_TRUE(open_file_modes_under(dir.path).empty());
  }
}

TEST_F(Routes, ARelayedBodyThatFailsOrOutlivesItsSessionNeverArrivesWhole) {
  start([](ProxyConfig& c) { c.resend_body_limit = kSmallResend; });
  gateway.on("/v1/messages", Reply{.body = R"({"ok":true})"});
  app.on("/", Reply{.body = "{}"});
  const std::string body = patterned(256 * 1024);
  auto upload = [&](std::string target, std::unique_ptr<BodySource> source) {
    auto req = json("POST", std::move(target), "", {{"Content-Length", std::to_string(body.size())}});
    req.body = std::move(source);
    return send(std::move(req));
  };
  // The local service's body breaks off: its own reply, not the gateway's.
  auto broken = upload("/v1/messages", std::make_unique<PiecesBody>(body, kPiece, nullptr, 5));
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find("lyceo_invalid_request"), std::string::npos);
  // The session changes while the body is relayed: the last step is refused.
  for (std::string target : {"/latex/compile", "/v3/ai/image-model", "/archive/records/notes"}) {
    int round = 0;
    auto switching = [&, n = std::string("session-token-") + std::to_string(++round)](std::size_t i) {
      if (i == 3)
        state->replace_token(base::Secret(n + target));
    };
    auto got = upload(target, std::make_unique<PiecesBody>(body, kPiece, switching));
    EXPECT_EQ(got.status, 401) << target;
    EXPECT_NE(got.body.find("lyceo_session_expired"), std::string::npos) << got.body;
  }
  for (const auto& r : gateway.received())
    EXPECT_FALSE(r.body == body);
  for (const auto& r : app.received())
    EXPECT_FALSE(r.body == body);
  EXPECT_EQ(state->body_budget->used(), 0u);
  EXPECT_EQ(state->in_flight.load(), 0u);
}

// --- Archive and image ---------------------------------------------------------------------------------

TEST_F(Routes, ArchivePathsAndMethods) {
  start();
  app.on("/archive/", Reply{.echo = true});
  const std::string hash(64, 'a');
  const std::string blob = "/archive/blobs/" + hash;
  struct Case {
    std::string method, target;
    bool relayed;
  } cases[] = {
      {"GET", blob, true},
      {"HEAD", blob, true},
      {"PUT", blob, true},
      {"POST", blob, false},
      {"DELETE", blob, false},
      {"GET", "/archive/blobs/" + std::string(63, 'a'), false},
      {"GET", "/archive/blobs/" + std::string(63, 'a') + "A", false},
      {"GET", blob + "?x", false},
      {"POST", "/archive/records/", false},
      {"POST", "/archive/records/" + std::string(32, 'z'), true},
      {"POST", "/archive/records/" + std::string(33, 'z'), false},
      {"POST", "/archive/records/notes_1", false},
      {"POST", "/archive/records/my-notes", false},
      {"POST", "/archive/records/my_notes", true},
      {"GET", "/archive/records/notes", false},
      {"POST", "/archive/records/notes?", false},
  };
  std::size_t relayed = 0;
  for (auto& c : cases) {
    auto got = send(request(c.method, c.target));
    if (c.relayed) {
      ++relayed;
      EXPECT_EQ(got.status, 200) << c.method << " " << c.target;
      EXPECT_EQ(got.headers.fields(),
                (std::vector<net::Headers::Field>{{"Content-Type", "application/json; charset=utf-8"}}));
    } else {
      EXPECT_EQ(got.status, 404) << c.method << " " << c.target;
      EXPECT_NE(got.body.find("This route is not available"), std::string::npos);
    }
  }
  auto got = app.received();
  ASSERT_EQ(got.size(), relayed);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, blob);
  EXPECT_EQ(got[0].headers.get("authorization"), "Bearer session-token-1");
  EXPECT_EQ(got[0].headers.get("content-length"), "0");
  EXPECT_EQ(got[1].method, "HEAD");
}

TEST_F(Routes, ArchiveRelaysBodiesBothWays) {
  start();
  std::string blob_bytes;
  for (int i = 0; i < 5000; ++i)
    blob_bytes.push_back(static_cast<char>(i * 7));
  app.on("/archive/blobs/", Reply{.content_type = "application/octet-stream", .body = blob_bytes});
  app.on("/archive/records/", Reply{.status = 201, .content_type = "text/plain", .body = "created"});
  const std::string blob = "/archive/blobs/" + std::string(64, '0');

  auto put = send(request("PUT", blob, {{"Content-Type", "application/octet-stream"}}, blob_bytes));
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, blob_bytes);
  auto rec = send(request("POST", "/archive/records/notes", {{"Content-Type", "text/markdown"}}, "# n"));
  EXPECT_EQ(rec.status, 201);
  EXPECT_EQ(rec.body, "created");
  EXPECT_EQ(rec.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rec.upstream, 201);

  auto got = app.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, blob_bytes);
  EXPECT_EQ(got[0].headers.get("content-type"), "application/octet-stream");
  EXPECT_EQ(got[0].headers.get("content-length"), std::to_string(blob_bytes.size()));
  EXPECT_EQ(got[1].headers.get("content-type"), "text/markdown");
}

TEST_F(Routes, ArchiveReplyThatBreaksOffIsA502NotAnEmptySuccess) {
  start();
  const std::string blob = "/archive/blobs/" + std::string(64, 'f');
  app.on("/archive/blobs/", Reply{.body = std::string(4000, 'b'), .reset_after = 1000});
  auto got = send(request("GET", blob));
  EXPECT_EQ(got.status, 502);
  EXPECT_NE(got.body.find("The archive service could not be reached"), std::string::npos);
  EXPECT_EQ(got.attempts, 1);

  // A reply larger than the buffer is relayed as it comes; breaking off then cuts it visibly.
  const std::size_t big = kArchiveReplyBuffer * 3;
  app.on("/archive/blobs/", Reply{.body = std::string(big, 'b'), .reset_after = big / 2});
  auto cut = send(request("GET", blob));
  EXPECT_EQ(cut.status, 200);
  EXPECT_NE(cut.body.find(" | the gateway stream failed"), std::string::npos);
  EXPECT_LT(cut.body.size(), big);

  app.on("/archive/blobs/", Reply{.body = std::string(big, 'b')});
  EXPECT_EQ(send(request("GET", blob)).body.size(), big);
}

TEST_F(Routes, ArchiveReplyThatNeverEndsHitsTheDeadline) {
  start([](ProxyConfig& c) { c.upstream_timeout = 300ms; });
  app.on("/archive/records/", Reply{.chunks = {"{", "}"}, .stall_after = 1});
  auto got = send(request("POST", "/archive/records/notes", {}, "{}"));
  EXPECT_EQ(got.status, 502);
  app.on("/archive/records/", Reply{.never_answer = true});
  EXPECT_EQ(send(request("POST", "/archive/records/notes", {}, "{}")).status, 502);
}

TEST_F(Routes, ImageRequestsAreStreamedBackWithTheirHeaders) {
  start();
  app.on("/v3/ai/image-model", Reply{.content_type = "text/plain",
                                     .headers = {{"x-other", "o"}},
                                     .chunks = {"{\"a\":", "1}"},
                                     .gap = 20ms});
  auto got = send(json("POST", "/v3/ai/image-model", R"({"prompt":"cat"})",
                       {{"ai-model-id", "m-1"},
                        {"ai-model-id", "m-2"},
                        {"ai-gateway-protocol-version", "0.0.1"},
                        {std::string(proxy::kImageHeaders[1]), "2"},
                        {"ai-other", "x"}}));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(got.headers.fields(), (std::vector<net::Headers::Field>{{"Content-Type", "application/json"}}));
  auto seen = app.received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.get_all("ai-model-id"), (std::vector<std::string_view>{"m-1"}));
  EXPECT_EQ(seen[0].headers.get("ai-gateway-protocol-version"), "0.0.1");
  EXPECT_EQ(seen[0].headers.get(proxy::kImageHeaders[1]), "2");
  EXPECT_EQ(proxy::kImageHeaders[1].size(), 36u);  // the service's header name, whole
  EXPECT_FALSE(seen[0].headers.contains("ai-other"));
  EXPECT_EQ(seen[0].headers.get("authorization"), "Bearer session-token-1");

  EXPECT_EQ(send(request("GET", "/v3/ai/image-model")).status, 404);
  EXPECT_EQ(send(request("POST", "/v3/ai/image-model", {}, "{}")).status, 415);
}

// --- System proxy -------------------------------------------------------------------------------------

TEST_F(Routes, SystemProxyAnswers) {
  start();
  const std::string allowed = R"({"url":"https://chatgpt.com/backend-api/codex/responses"})";
  struct Case {
    std::function<Task<ResolveResult>(net::Url)> resolver;
    int status;
    std::string body;
  };
  auto answer = [](ResolveResult r) { return [r](net::Url) -> Task<ResolveResult> { co_return r; }; };
  Case cases[] = {
      {answer(std::optional<std::string>()), 200, R"({"kind":"direct"})"},
      {answer(std::optional<std::string>("HTTP://Proxy.Test:8080")), 200,
       R"({"kind":"proxy","proxy":"http://proxy.test:8080/"})"},
      {answer(std::optional<std::string>("socks5://proxy.test:1080")), 502, "system_proxy_unsupported"},
      {answer(std::optional<std::string>("http://p.test:1/x")), 502, "system_proxy_unsupported"},
      {answer(std::unexpected(ResolveFailure::unavailable)), 502, "system_proxy_unavailable"},
      {answer(std::unexpected(ResolveFailure::timeout)), 504, "system_proxy_timeout"},
      {answer(std::unexpected(ResolveFailure::busy)), 429, "system_proxy_busy"},
  };
  for (auto& c : cases) {
    resolve_script = c.resolver;
    auto got = send(json("POST", "/internal/system-proxy", allowed));
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_NE(got.body.find(c.body), std::string::npos) << got.body;
    EXPECT_EQ(got.headers.get("Cache-Control"), "no-store");
  }
  // The array form holds the one member too.
  resolve_script = answer(std::optional<std::string>());
  EXPECT_EQ(send(json("POST", "/internal/system-proxy", R"(["https://auth.openai.com/oauth/token"])")).status,
            200);
}

TEST_F(Routes, SystemProxyRefusalsAllCarryNoStore) {
  start();
  struct Case {
    Request req;
    int status;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({json("GET", "/internal/system-proxy"), 405, "This method is not available"});
  cases.push_back({json("POST", "/internal/system-proxy?a"), 400, "Query strings are not accepted"});
  cases.push_back({Request::from_parts("POST", "/internal/system-proxy", {{"Host", std::string(kHost)}}), 401,
                   "Invalid local credentials"});
  cases.push_back({request("POST", "/internal/system-proxy", {}, "{}"), 415, "Requests must be JSON"});
  cases.push_back({json("POST", "/internal/system-proxy", R"({"url":"https://example.test/"})"), 400,
                   "This destination is not available"});
  cases.push_back({json("POST", "/internal/system-proxy",
                        R"({"url":"https://chatgpt.com/backend-api/codex/","extra":1})"),
                   400, "This destination is not available"});
  cases.push_back(
      {json("POST", "/internal/system-proxy",
            R"({"url":"https://auth.openai.com/oauth/token","url":"https://auth.openai.com/oauth/token"})"),
       400, "This destination is not available"});
  cases.push_back({json("POST", "/internal/system-proxy", R"({"url":"not a url"})"), 400,
                   "This destination is not available"});
  for (auto& c : cases) {
    auto got = send(std::move(c.req));
    EXPECT_EQ(got.status, c.status) << c.text;
    EXPECT_NE(got.body.find(c.text), std::string::npos) << got.body;
    EXPECT_EQ(got.headers.get("Cache-Control"), "no-store") << c.text;
  }
}

TEST_F(Routes, FifthConcurrentSystemProxyRequestIsBusy) {
  start();
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  resolve_script = [&](net::Url) -> Task<ResolveResult> {
    ++waiting;
    while (!release)
      co_await runtime::sleep(5ms);
    co_return std::optional<std::string>();
  };
  const std::string allowed = R"({"url":"https://chatgpt.com/backend-api/codex/responses"})";
  std::vector<runtime::JoinHandle<Got>> four;
  for (int i = 0; i < 4; ++i)
    four.push_back(runtime::spawn(rt, [this, allowed]() -> Task<Got> {
      auto routing = route_request(state, json("POST", "/internal/system-proxy", allowed));
      RouteOutcome o = co_await std::move(routing);
      co_return co_await drain(std::move(o));
    }));
  for (int i = 0; i < 500 && waiting < 4; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting.load(), 4);
  auto fifth = send(json("POST", "/internal/system-proxy", allowed));
  EXPECT_EQ(fifth.status, 429);
  EXPECT_NE(fifth.body.find("System network resolution is busy"), std::string::npos);
  release = true;
  for (auto& h : four)
    EXPECT_EQ(h.wait()->status, 200);
  // The permits came back.
  EXPECT_EQ(send(json("POST", "/internal/system-proxy", allowed)).status, 200);
}

TEST_F(Routes, SlowResolverTimesOut) {
  start();
  resolve_script = [](net::Url) -> Task<ResolveResult> {
    co_await runtime::sleep(10s);
    co_return std::optional<std::string>();
  };
  auto task = [this]() -> Task<Got> {
    Route row{RouteId::system_proxy, labels::kSystemProxy, kSystemProxyBodyLimit, 2s};
    auto routing = system_proxy_route(
        state, row,
        json("POST", "/internal/system-proxy", R"({"url":"https://auth.openai.com/oauth/token"})"),
        SystemProxyTimings{.resolve_deadline = 150ms});
    RouteOutcome o = co_await std::move(routing);
    co_return co_await drain(std::move(o));
  };
  auto got = runtime::block_on(rt, std::move(task));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 504);
  EXPECT_NE(got->body.find("system_proxy_timeout"), std::string::npos);
  EXPECT_EQ(got->headers.get("Cache-Control"), "no-store");
}

}  // namespace

// --- Through the running proxy ----------------------------------------------------------------------

namespace {

class OverTheWire : public Routes {
 protected:
  void start_proxy(std::function<void(ProxyConfig&)> tweak = {}) {
    ProxyConfig config;
    config.gateway_url = gateway.origin();
    config.archive_url = app.origin();
    config.client_options.proxy = net::ProxySetting::none();
    config.client_options.ca_pem = ca.certificate_pem();
    config.client_options.resolve = {gateway.resolve_entry(), app.resolve_entry()};
    config.session_events = events.sender;
    if (tweak)
      tweak(config);
    auto started = lyceo_gateway::proxy::start(rt, std::move(config), credential("k-1"));
    ASSERT_TRUE(started) << started.error();
    handle.emplace(std::move(*started));
    handle->replace_token(base::Secret("session-token-1"));
  }
  ~OverTheWire() override {
    if (handle)
      handle->revoke();
    handle.reset();
  }

  net::Request to_proxy(std::string method, std::string path, std::string body = {}) {
    net::Request r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(handle->port()) + path;
    r.headers.add("Authorization", "Bearer " + std::string(handle->local_token().expose()));
    r.headers.add("Content-Type", "application/json");
    if (!body.empty() || r.method == "POST")
      r.body = std::make_shared<const std::string>(std::move(body));
    return r;
  }

  net::Client local = net::Client::build({.proxy = net::ProxySetting::none()}).value();
  std::optional<GatewayHandle> handle;
};

TEST_F(OverTheWire, EventsReachTheLocalServiceOneByOne) {
  start_proxy();
  gateway.on("/v1/messages", Reply{.content_type = "text/event-stream",
                                   .chunks = gateway_services::sse_events({"1", "2", "3"}),
                                   .gated = true});
  auto req = to_proxy("POST", "/v1/messages", "{}");
  auto task = [&]() -> Task<std::vector<std::pair<std::string, std::size_t>>> {
    std::vector<std::pair<std::string, std::size_t>> seen;
    auto sent = co_await local.send(std::move(req));
    if (!sent || sent->status() != 200)
      co_return seen;
    std::string pending;
    while (true) {
      auto piece = co_await sent->next_chunk();
      if (!piece || !*piece)
        break;
      pending += **piece;
      // Events may arrive split; count whole ones.
      for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
        seen.emplace_back(pending.substr(0, end + 2), gateway.chunks_sent());
        pending.erase(0, end + 2);
        gateway.release_chunks();
      }
    }
    co_return seen;
  };
  auto seen = runtime::block_on(rt, std::move(task));
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*seen)[i].first, "data: " + std::to_string(i + 1) + "\n\n");
    // The stand-in had not sent the next event when the local service held this one.
    EXPECT_EQ((*seen)[i].second, i + 1);
  }
}

TEST_F(OverTheWire, SilentStreamEndsVisiblyCut) {
  start_proxy([](ProxyConfig& c) { c.upstream_timeout = 300ms; });
  gateway.on("/v1/messages", Reply{.content_type = "text/event-stream",
                                   .chunks = gateway_services::sse_events({"1", "2"}),
                                   .stall_after = 1});
  auto req = to_proxy("POST", "/v1/messages", "{}");
  auto task = [&]() -> Task<std::pair<std::string, bool>> {
    auto sent = co_await local.send(std::move(req));
    if (!sent)
      co_return std::pair<std::string, bool>{"no reply", false};
    auto body = co_await sent->read_all(1 << 20);
    // A complete body would mean the cut went unnoticed.
    co_return std::pair<std::string, bool>{body ? *body : "", !body.has_value()};
  };
  auto got = runtime::block_on(rt, std::move(task));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->second);
}

TEST_F(OverTheWire, ALargePostIsRelayedWhileItArrivesAndTheConnectionStaysUsable) {
  start_proxy([](ProxyConfig& c) { c.resend_body_limit = kSmallResend; });
  gateway.on("/v1/messages", Reply{.body = R"({"ok":true})"});
  const std::string body = patterned(8 * 1024 * 1024);
  auto task = [&]() -> Task<std::vector<int>> {
    std::vector<int> statuses;
    for (const std::string& b : {body, std::string("{}")}) {
      auto sent = co_await local.send(to_proxy("POST", "/v1/messages", b));
      if (!sent)
        co_return statuses;
      auto reply = co_await sent->read_all(1 << 20);
      statuses.push_back(reply ? sent->status() : -1);
    }
    co_return statuses;
  };
  auto statuses = runtime::block_on(rt, std::move(task));
  ASSERT_TRUE(statuses);
  EXPECT_EQ(*statuses, (std::vector<int>{200, 200}));
  auto seen = gateway.received();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].body == body);
  EXPECT_EQ(seen[1].body, "{}");
  // What the proxy held of the 8 MiB at any moment: the pieces its connection read, never the body.
  EXPECT_LE(handle->state()->body_budget->peak(), 256u * 1024);
  EXPECT_EQ(handle->state()->body_budget->used(), 0u);
}

// Replies that carry no body, from the gateway and from every service, leave the proxy as a head
// alone: no length or chunked framing and no final chunk, so the next reply on the connection follows
// the blank line at once (a stray chunk would be read as the start of the next reply).
TEST_F(OverTheWire, BodilessRepliesAreRelayedAsAHeadAlone) {
  start_proxy([this](ProxyConfig& c) { c.image_url = c.latex_url = c.citation_url = app.origin(); });
  gateway.on("/v1/messages", Reply{.status = 204});
  gateway.on("/v1/models", Reply{.status = 304});
  app.on("/api/lyceo/latex/compile", Reply{.status = 204});
  app.on("/api/lyceo/citation/lookup", Reply{.status = 304});
  app.on("/v3/ai/image-model", Reply{.status = 204});
  app.on("/archive/", Reply{.status = 204});
  const std::string blob = "/archive/blobs/" + std::string(64, 'c');
  const std::string kept = "/archive/blobs/" + std::string(64, 'd');
  app.on(kept, Reply{.content_type = "application/octet-stream", .body = "blob"});
  const struct {
    std::string method, target, extra;
    std::string_view status_line;
  } cases[] = {
      {"POST", "/v1/messages", "", "HTTP/1.1 204 No Content\r\n"},
      {"GET", "/v1/models", "", "HTTP/1.1 304 Not Modified\r\n"},
      {"POST", "/latex/compile", "", "HTTP/1.1 204 No Content\r\n"},
      {"POST", "/citation/lookup", "", "HTTP/1.1 304 Not Modified\r\n"},
      {"POST", "/v3/ai/image-model", "ai-model-id: m-1\r\n", "HTTP/1.1 204 No Content\r\n"},
      {"PUT", blob, "", "HTTP/1.1 204 No Content\r\n"},
      {"HEAD", kept, "", "HTTP/1.1 200 OK\r\n"},
  };
  const std::string host = "127.0.0.1:" + std::to_string(handle->port());
  const std::string auth = "Authorization: Bearer " + std::string(handle->local_token().expose()) + "\r\n";
  const std::string next = "GET /v1/models HTTP/1.1\r\nHost: " + host + "\r\n" + auth + "\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The second request on the connection gets the gateway's 304 as well; its head is what must
    // follow the first reply's blank line.
    const std::string body = c.method == "POST" || c.method == "PUT" ? "{}" : "";
    test_net::RawClient r(handle->port());
    r.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: " + host + "\r\n" + auth +
           "Content-Type: application/json\r\n" + c.extra +
           (body.empty() ? std::string() : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           "\r\n" + body + next);
    // Until both heads are in (or what came instead).
    std::string all;
    for (int i = 0; i < 50; ++i) {
      std::size_t heads = 0;
      for (std::size_t at = all.find("\r\n\r\n"); at != std::string::npos; at = all.find("\r\n\r\n", at + 4))
        ++heads;
      if (heads >= 2)
        break;
      all += r.read(100ms);
    }
    const std::size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << all;
    const std::string head = all.substr(0, end + 4);
    EXPECT_TRUE(head.starts_with(c.status_line)) << head;
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    if (c.method != "HEAD") {
      EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    }
    EXPECT_TRUE(all.substr(end + 4).starts_with("HTTP/1.1 304 Not Modified\r\n")) << all;
  }
}

TEST_F(OverTheWire, BrokenArchiveReplyIs502) {
  start_proxy();
  app.on("/archive/blobs/", Reply{.body = std::string(4000, 'b'), .reset_after = 100});
  auto req = to_proxy("GET", "/archive/blobs/" + std::string(64, 'c'));
  auto task = [&]() -> Task<std::pair<int, std::string>> {
    auto sent = co_await local.send(std::move(req));
    if (!sent)
      co_return std::pair<int, std::string>{0, ""};
    auto body = co_await sent->read_all(1 << 20);
    co_return std::pair<int, std::string>{sent->status(), body ? *body : "unreadable"};
  };
  auto got = runtime::block_on(rt, std::move(task));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 502);
  EXPECT_NE(got->second.find("The archive service could not be reached"), std::string::npos);
}

}  // namespace
