// The proxy's record and the student's secrets in it: construction, the lookups that revoke at the
// session's end, the handle's changes with their counters, and the key lifetime task run with short
// durations against a scripted renewer.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "gateway/gateway_handle.hpp"
#include "gateway/model_routes.hpp"  // rejection_renewal
#include "gateway/proxy_server.hpp"  // RunningProxy
#include "gateway/proxy_state.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"

namespace {

namespace proxy = lyceo_gateway::proxy;
namespace account = lyceo_gateway::account;
using lyceo_gateway::DesktopCredential;
using namespace std::chrono_literals;

DesktopCredential credential(std::string key, base::WallTime expires, base::WallTime session_ends,
                             std::vector<std::string> models = {"kelmora/vanto-1.0"}) {
  DesktopCredential c;
  c.key = base::Secret(key);
  c.models = std::move(models);
  c.user_id = "u-1";
  c.username = "alice_01";
  c.expires_at = expires;
  c.session_expires_at = session_ends;
  return c;
}

proxy::ProxyConfig config_with(std::shared_ptr<base::Clock> clock,
                               runtime::Sender<proxy::GatewayEvent> events) {
  proxy::ProxyConfig config;
  config.gateway_url = "https://gateway.test";
  config.clock = std::move(clock);
  config.session_events = std::move(events);
  return config;
}

std::vector<proxy::GatewayEvent> drain(runtime::Receiver<proxy::GatewayEvent>& rx) {
  std::vector<proxy::GatewayEvent> out;
  while (auto e = rx.try_recv())
    out.push_back(std::move(*e));
  return out;
}

// --- Construction ---------------------------------------------------------------------------------

TEST(ProxyState, LocalTokensAre43UrlSafeCharactersAndDiffer) {
  const base::Secret a = proxy::new_local_token();
  const base::Secret b = proxy::new_local_token();
  for (const base::Secret* t : {&a, &b}) {
    ASSERT_EQ(t->size(), 43u);
    for (char c : t->expose())
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_');
  }
  EXPECT_NE(a, b);
}

TEST(ProxyState, ConstructionRefusesAnythingButHttpsOrigins) {
  const struct {
    std::string gateway;
    std::optional<std::string> archive, image, latex, citation;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://gateway.test", {}, {}, {}, {}, ""},
      {"https://gateway.test/", "https://app.test", "https://app.test/", "https://app.test:8443",
       "https://app.test", ""},
      {"http://gateway.test", {}, {}, {}, {}, "the gateway must be an https origin"},
      {"https://gateway.test/v1", {}, {}, {}, {}, "the gateway must be an https origin"},
      {"https://user@gateway.test", {}, {}, {}, {}, "the gateway must be an https origin"},
      {"https://gateway.test/?q", {}, {}, {}, {}, "the gateway must be an https origin"},
      {"not a url", {}, {}, {}, {}, "the gateway must be an https origin"},
      {"https://gateway.test", "http://app.test", {}, {}, {}, "the archive service must be an https origin"},
      {"https://gateway.test", {}, "https://app.test/x", {}, {}, "the image service must be an https origin"},
      {"https://gateway.test", {}, {}, "ftp://app.test", {}, "the LaTeX service must be an https origin"},
      {"https://gateway.test",
       {},
       {},
       {},
       "https://app.test#f",
       "the citation service must be an https origin"},
      // The first bad one in the order archive, image, LaTeX, citation is named.
      {"https://gateway.test",
       {},
       "http://a.test",
       "http://b.test",
       {},
       "the image service must be an https origin"},
  };
  for (const auto& c : cases) {
    proxy::ProxyConfig config;
    config.gateway_url = c.gateway;
    config.archive_url = c.archive;
    config.image_url = c.image;
    config.latex_url = c.latex;
    config.citation_url = c.citation;
    auto st = proxy::ProxyState::create(std::move(config), credential("k", {}, {}), "127.0.0.1:1",
                                        base::Secret("t"));
    if (c.error.empty())
      EXPECT_TRUE(st.has_value()) << c.gateway;
    else
      EXPECT_EQ(st ? std::string() : st.error(), c.error) << c.gateway;
  }
}

TEST(ProxyState, RecordKeepsOriginsOnlyAndTheBearerForm) {
  proxy::ProxyConfig config;
  config.gateway_url = "https://Gateway.Test:443/";
  config.latex_url = "https://app.test:8443";
  auto st = proxy::ProxyState::create(std::move(config), credential("k", {}, {}), "127.0.0.1:9",
                                      base::Secret("tok"));
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->gateway_origin, "https://gateway.test");
  EXPECT_EQ((*st)->latex_origin, "https://app.test:8443");
  EXPECT_EQ((*st)->archive_origin, std::nullopt);
  EXPECT_EQ((*st)->bearer.expose(), "Bearer tok");
  EXPECT_EQ((*st)->body_limit, 67108864u);
  EXPECT_EQ((*st)->user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "ZuvuzerAviviDesktop");
}

TEST(ProxyState, OriginStringDropsDefaultPortsPathsAndCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://app.test:443/path?q=1", "https://app.test"},
      {"https://app.test:8443/path", "https://app.test:8443"},
      {"https://APP.Test/", "https://app.test"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1"},
      {"data:text/plain,x", "null"},
  };
  for (const auto& [url, origin] : cases)
    EXPECT_EQ(lyceo_gateway::origin_string(*net::Url::parse(url)), origin) << url;
}

TEST(ProxyState, NextWakeIsTheEarlierDeadlineCappedAtTheLongestSleep) {
  const base::SteadyTime now{1h};
  EXPECT_EQ(proxy::next_wake(now, now + 5s, now + 10s), 5s);
  EXPECT_EQ(proxy::next_wake(now, now + 50s, now + 40s), 30s);
  EXPECT_EQ(proxy::next_wake(now, now - 1s, now + 10s), 0s);
  EXPECT_EQ(proxy::next_wake(now, now + 10s, now), 0s);
  EXPECT_EQ(proxy::next_wake(now, now + 10s, now + 20s, 2s), 2s);
}

// --- Lookups and changes --------------------------------------------------------------------------

class KeyStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st =
        proxy::ProxyState::create(config_with(clock, events.sender),
                                  credential("key-1", clock->wall_now() + 10min, clock->wall_now() + 1h),
                                  "127.0.0.1:1", base::Secret("local"));
    ASSERT_TRUE(st);
    state = *st;
  }
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  runtime::Channel<proxy::GatewayEvent> events = runtime::unbounded_channel<proxy::GatewayEvent>();
  std::shared_ptr<proxy::ProxyState> state;
};

TEST_F(KeyStateTest, ALookupAfterTheSessionEndRevokesOnceWithOneEvent) {
  auto key = state->gateway_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key->expose(), "key-1");
  EXPECT_EQ(key->generation, 0u);
  EXPECT_EQ(key->revision, 0u);
  state->replace_token(base::Secret("session"));
  ASSERT_TRUE(state->session_token());

  clock->advance(1h + 1s);
  EXPECT_FALSE(state->session_token());
  EXPECT_TRUE(state->is_revoked());
  EXPECT_FALSE(state->gateway_key());
  const auto seen = drain(events.receiver);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<proxy::events::Expired>(seen[0]).revision, 1u);
  EXPECT_TRUE(state->key_changed.pending());
  auto keys = state->lock_keys();
  EXPECT_EQ(keys->generation, 1u);
  EXPECT_FALSE(keys->gateway_key);
  EXPECT_FALSE(keys->session_token);
}

TEST_F(KeyStateTest, BoundLookupsMatchOnlyTheirRevision) {
  state->replace_token(base::Secret("session"));  // revision 1
  EXPECT_TRUE(state->gateway_key(1));
  EXPECT_FALSE(state->gateway_key(0));
  EXPECT_FALSE(state->session_token(0));
  EXPECT_TRUE(state->session_token(1));
  // A token cleared while signed in: the key still serves, the token does not.
  state->replace_token(std::nullopt);
  EXPECT_TRUE(state->gateway_key());
  EXPECT_FALSE(state->session_token());
  EXPECT_FALSE(state->is_revoked());
  EXPECT_TRUE(drain(events.receiver).empty());
}

TEST_F(KeyStateTest, RevokeRevisionActsOnTheCurrentRevisionOnlyAndReportsOnce) {
  state->replace_token(base::Secret("session"));  // revision 1
  state->revoke_revision(0);
  EXPECT_FALSE(state->is_revoked());
  EXPECT_TRUE(drain(events.receiver).empty());

  state->revoke_revision(1);
  EXPECT_TRUE(state->is_revoked());
  EXPECT_EQ(state->lock_keys()->generation, 1u);
  auto seen = drain(events.receiver);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], proxy::GatewayEvent(proxy::events::Expired{1}));

  state->revoke_revision(1);  // already revoked: the generation moves, nothing is sent
  EXPECT_EQ(state->lock_keys()->generation, 2u);
  EXPECT_TRUE(drain(events.receiver).empty());
}

TEST_F(KeyStateTest, RenewalsApplyOnlyToTheGenerationTheyBeganWith) {
  const auto later = clock->wall_now() + 2h;
  auto applied = state->apply_renewal(credential("key-2", later, later + 1h), 0);
  EXPECT_EQ(applied.kind, proxy::RenewalOutcome::applied);
  EXPECT_EQ(applied.key->expose(), "key-2");
  {
    auto keys = state->lock_keys();
    EXPECT_EQ(keys->generation, 1u);
    EXPECT_EQ(keys->revision, 0u);
    EXPECT_EQ(keys->expires_at, later);
  }
  EXPECT_EQ(state->apply_renewal(credential("key-3", later, later), 0).kind,
            proxy::RenewalOutcome::superseded);
  EXPECT_EQ(state->gateway_key()->key->expose(), "key-2");
  state->revoke();
  EXPECT_EQ(state->apply_renewal(credential("key-4", later, later), 2).kind, proxy::RenewalOutcome::revoked);
  EXPECT_FALSE(state->key_snapshot());
  EXPECT_TRUE(drain(events.receiver).empty());  // neither renewals nor the session's revoke report
}

TEST_F(KeyStateTest, HandleChangesMoveTheCountersTheirOwnWay) {
  lyceo_gateway::GatewayHandle handle(1, state, nullptr);
  handle.replace_token(base::Secret("session-1"));  // what the session does right after start
  EXPECT_EQ(handle.revision(), 1u);

  handle.revoke();
  handle.replace_token(std::nullopt);  // sign-out
  EXPECT_TRUE(handle.is_revoked());
  EXPECT_EQ(handle.revision(), 2u);
  handle.revoke();  // a second revoke raises the generation again
  EXPECT_EQ(state->lock_keys()->generation, 2u);

  // A later sign-in: active again, the token absent until it is set.
  handle.install(credential("key-2", clock->wall_now() + 10min, clock->wall_now() + 1h));
  EXPECT_FALSE(handle.is_revoked());
  EXPECT_EQ(handle.revision(), 3u);
  EXPECT_EQ(state->lock_keys()->generation, 3u);
  EXPECT_FALSE(state->session_token());
  EXPECT_EQ(state->gateway_key()->key->expose(), "key-2");
  handle.replace_token(base::Secret("session-2"));
  EXPECT_EQ(handle.revision(), 4u);
  EXPECT_EQ(state->session_token()->token->expose(), "session-2");
  EXPECT_TRUE(drain(events.receiver).empty());
}

TEST_F(KeyStateTest, ASecretHandedOutOutlivesItsReplacement) {
  auto held = state->gateway_key();
  ASSERT_TRUE(held);
  state->revoke();
  EXPECT_EQ(held->key->expose(), "key-1");  // the request that holds it finishes with it
  EXPECT_EQ(held->key.use_count(), 1);
}

TEST(GatewayHandle, StandInFormCarriesAddressesAndToken) {
  const lyceo_gateway::GatewayHandle with(4321, base::Secret("t"), true);
  EXPECT_EQ(with.v1_url(), "http://127.0.0.1:4321/v1");
  EXPECT_EQ(with.system_proxy_url(), "http://127.0.0.1:4321/internal/system-proxy");
  EXPECT_EQ(with.local_token().expose(), "t");
  EXPECT_FALSE(with.is_revoked());
  const lyceo_gateway::GatewayHandle without(4321, base::Secret("t"), false);
  EXPECT_EQ(without.system_proxy_url(), std::nullopt);
  const auto copy = with;
  EXPECT_TRUE(copy.same_gateway(with));
  EXPECT_FALSE(copy.same_gateway(without));
}

// --- The key lifetime task ------------------------------------------------------------------------

// Real monotonic time; a wall clock that a test can move (the user changing the system time).
class ShiftableClock final : public base::Clock {
 public:
  base::SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  base::WallTime wall_now() const override {
    std::lock_guard lock(m_);
    return std::chrono::system_clock::now() + shift_;
  }
  void shift(std::chrono::nanoseconds by) {
    std::lock_guard lock(m_);
    shift_ += by;
  }

 private:
  mutable std::mutex m_;
  std::chrono::nanoseconds shift_{0};
};

// A renewer that answers from a script (then with a far-off credential) and notes when it was asked.
struct ScriptedRenewer {
  std::mutex m;
  std::deque<proxy::RenewResult> script;
  std::vector<base::SteadyTime> calls;
  std::shared_ptr<runtime::Notify> gate;  // when set, each call waits for it
  std::shared_ptr<std::atomic<bool>> opened = std::make_shared<std::atomic<bool>>(false);

  proxy::Renewer renewer() {
    return [this]() -> runtime::Task<proxy::RenewResult> {
      std::optional<proxy::RenewResult> next;
      {
        std::lock_guard lock(m);
        calls.push_back(std::chrono::steady_clock::now());
        if (!script.empty()) {
          next.emplace(std::move(script.front()));
          script.pop_front();
        }
      }
      if (gate) {
        auto opened_flag = opened;
        auto is_open = [opened_flag] { return opened_flag->load(); };
        co_await gate->wait_until(is_open);
      }
      if (next)
        co_return std::move(*next);
      const auto far = std::chrono::system_clock::now() + 24h;
      co_return credential("renewed", far, far + 1h, {"renewed/model"});
    };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return calls.size();
  }
};

class KeyLifetimeTest : public ::testing::Test {
 protected:
  // Durations at a tenth of a second where production has minutes.
  proxy::KeyTimings timings{
      .renew_before = 300ms, .min_delay = 300ms, .spacing = 100ms, .max_sleep = 50ms, .retry_unit = 100ms};

  void start(base::WallTime expires, base::WallTime session_ends) {
    auto config = config_with(clock, events.sender);
    config.key_timings = timings;
    config.renewer = renewer.renewer();
    auto st = proxy::ProxyState::create(std::move(config), credential("key-1", expires, session_ends),
                                        "127.0.0.1:1", base::Secret("local"));
    ASSERT_TRUE(st);
    state = *st;
    task = runtime::spawn(rt, proxy::run(state));
  }
  void TearDown() override {
    task.abort();
    (void)task.wait();
  }
  // The next event, or nullopt after `wait`.
  std::optional<proxy::GatewayEvent> next_event(std::chrono::milliseconds wait = 3000ms) {
    auto r = runtime::block_on(rt, [this, wait]() -> runtime::Task<std::optional<proxy::GatewayEvent>> {
      auto got = co_await runtime::timeout(wait, events.receiver.recv());
      if (!got || !*got)
        co_return std::nullopt;
      co_return std::move(**got);
    });
    return r ? std::move(*r) : std::nullopt;
  }
  base::WallTime wall() const { return clock->wall_now(); }
  std::chrono::milliseconds since_start(base::SteadyTime t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - started);
  }

  runtime::Runtime rt;
  std::shared_ptr<ShiftableClock> clock = std::make_shared<ShiftableClock>();
  runtime::Channel<proxy::GatewayEvent> events = runtime::unbounded_channel<proxy::GatewayEvent>();
  ScriptedRenewer renewer;
  std::shared_ptr<proxy::ProxyState> state;
  // Taken before a test reads the wall clock for its expiries, so a slow start-up of the state cannot
  // make a renewal look early.
  base::SteadyTime started = std::chrono::steady_clock::now();
  runtime::JoinHandle<void> task;
};

TEST_F(KeyLifetimeTest, RenewsAheadOfExpiryAndReportsTheNewKey) {
  start(wall() + 900ms, wall() + 1h);  // the renewal window opens 600 ms from now
  auto event = next_event();
  ASSERT_TRUE(event);
  const auto& renewed = std::get<proxy::events::Renewed>(*event);
  EXPECT_EQ(renewed.models, std::vector<std::string>{"renewed/model"});
  ASSERT_EQ(renewer.count(), 1u);
  EXPECT_GE(since_start(renewer.calls[0]), 580ms);
  EXPECT_EQ(state->gateway_key()->key->expose(), "renewed");
  EXPECT_EQ(state->lock_keys()->generation, 1u);
}

TEST_F(KeyLifetimeTest, AKeyCloseToExpiryWaitsTheScheduleMinimumFirst) {
  start(wall() + 60ms, wall() + 1h);
  ASSERT_TRUE(next_event());
  ASSERT_GE(renewer.count(), 1u);
  EXPECT_GE(since_start(renewer.calls[0]), 290ms);  // not at once
}

TEST_F(KeyLifetimeTest, TheSessionEndRevokesWithoutARenewal) {
  start(wall() + 1h, wall() + 200ms);
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, proxy::GatewayEvent(proxy::events::Expired{0}));
  EXPECT_TRUE(state->is_revoked());
  EXPECT_EQ(renewer.count(), 0u);
  EXPECT_FALSE(next_event(300ms));  // revoked: the task waits for an install
}

TEST_F(KeyLifetimeTest, AWallClockMovedPastTheSessionEndIsNoticed) {
  start(wall() + 1h, wall() + 1h);
  clock->shift(2h);
  auto event = next_event(1000ms);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, proxy::GatewayEvent(proxy::events::Expired{0}));
}

TEST_F(KeyLifetimeTest, ARefusedRenewalRevokesAtItsRevision) {
  for (std::uint8_t index : {account::kAccountDisabled, account::kNotAllowed, account::kSignedOut}) {
    SCOPED_TRACE(static_cast<int>(index));
    renewer.script.push_back(std::unexpected(account::AccountFailure{index, 0}));
    start(wall() + 100ms, wall() + 1h);
    auto event = next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, proxy::GatewayEvent(proxy::events::Expired{0}));  // and no Failed before it
    EXPECT_TRUE(state->is_revoked());
    TearDown();
  }
}

TEST_F(KeyLifetimeTest, OtherFailuresKeepTheKeyAndAreRetriedOnSchedule) {
  renewer.script.push_back(std::unexpected(account::AccountFailure{account::kNetwork, 0}));
  renewer.script.push_back(std::unexpected(account::AccountFailure{account::kTryAgainAfter, 8}));  // 800 ms
  start(wall() + 100ms, wall() + 1h);
  EXPECT_EQ(next_event(), proxy::GatewayEvent(proxy::events::Failed{account::kNetwork, 0}));
  EXPECT_EQ(state->gateway_key()->key->expose(), "key-1");
  EXPECT_EQ(next_event(), proxy::GatewayEvent(proxy::events::Failed{account::kTryAgainAfter, 8}));
  auto renewed = next_event();
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(std::holds_alternative<proxy::events::Renewed>(*renewed));
  ASSERT_EQ(renewer.count(), 3u);
  EXPECT_GE(renewer.calls[1] - renewer.calls[0], 290ms);  // a new schedule's minimum
  EXPECT_GE(renewer.calls[2] - renewer.calls[1], 790ms);  // the retry wait named by the failure
}

TEST_F(KeyLifetimeTest, ARenewalOvertakenBySignOutIsDropped) {
  renewer.gate = std::make_shared<runtime::Notify>();
  start(wall() + 100ms, wall() + 1h);
  while (renewer.count() == 0)
    std::this_thread::sleep_for(5ms);
  state->revoke();  // sign-out while the renewer runs
  renewer.opened->store(true);
  renewer.gate->notify_all();
  EXPECT_FALSE(next_event(500ms));  // no Renewed
  EXPECT_TRUE(state->is_revoked());
  EXPECT_FALSE(state->key_snapshot());
  EXPECT_EQ(renewer.count(), 1u);

  // The next sign-in wakes the task, which schedules for the new key at once.
  state->install(credential("key-2", wall() + 100ms, wall() + 1h));
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<proxy::events::Renewed>(*event));
  EXPECT_EQ(renewer.count(), 2u);
}

TEST_F(KeyLifetimeTest, AnInstallKeepsThePreviousRetryWait) {
  renewer.script.push_back(std::unexpected(account::AccountFailure{account::kTryAgainAfter, 10}));  // 1 s
  start(wall() + 100ms, wall() + 1h);
  EXPECT_EQ(next_event(), proxy::GatewayEvent(proxy::events::Failed{account::kTryAgainAfter, 10}));
  state->install(credential("key-2", wall() + 100ms, wall() + 1h));
  ASSERT_TRUE(next_event());
  ASSERT_EQ(renewer.count(), 2u);
  EXPECT_GE(renewer.calls[1] - renewer.calls[0], 990ms);
}

// The production durations on a virtual clock. The key task sleeps at most 30 s between looks; a key
// that a refused model request renewed meanwhile may live shorter than that sleep, and must still be
// renewed before it runs out.
TEST(KeyLifetimeProductionTimes, AKeyRenewedByARefusedRequestIsRenewedAgainBeforeItExpires) {
  auto time = std::make_shared<runtime::VirtualTime>();
  auto events = runtime::unbounded_channel<proxy::GatewayEvent>();
  std::mutex m;
  std::vector<base::SteadyTime> calls;
  auto config = config_with(time, events.sender);
  config.sleeper = time;
  config.renewer = [&]() -> runtime::Task<proxy::RenewResult> {
    std::size_t n;
    {
      std::lock_guard lock(m);
      calls.push_back(time->steady_now());
      n = calls.size();
    }
    co_return credential("short-" + std::to_string(n), time->wall_now() + 40s, time->wall_now() + 10h);
  };
  auto created = proxy::ProxyState::create(std::move(config),
                                           credential("key-1", time->wall_now() + 1h, time->wall_now() + 10h),
                                           "127.0.0.1:1", base::Secret("local"));
  ASSERT_TRUE(created);
  auto state = *created;
  runtime::Runtime rt;
  auto task = runtime::spawn(rt, proxy::run(state));
  ASSERT_TRUE(time->wait_for_pending(30s));  // the hour-long key: the task's longest sleep

  time->advance(1s);
  // A model request refused for the key renews it through the same renewer: a key of 40 s.
  auto decision = runtime::block_on(rt, proxy::rejection_renewal(*state, 0, 0));
  ASSERT_TRUE(decision);
  ASSERT_EQ(decision->kind, proxy::RenewalDecision::retry);
  EXPECT_EQ(decision->key->expose(), "short-1");
  const base::SteadyTime arrived = time->steady_now();

  // Once the task has looked at the new key (or given up waiting for it to), time runs on by itself.
  (void)time->wait_for_pending(30s, 3s);
  time->set_auto_advance(true);
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(m);
      if (calls.size() >= 2)
        break;
    }
    std::this_thread::sleep_for(5ms);
  }
  time->set_auto_advance(false);
  task.abort();
  (void)task.wait();
  std::lock_guard lock(m);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_LT(calls[1] - arrived, 40s)
      << "the 40 s key was renewed "
      << std::chrono::duration_cast<std::chrono::seconds>(calls[1] - arrived).count()
      << " s after it came, when it had expired";
  EXPECT_GE(calls[1] - arrived, 30s);  // still no sooner than a schedule's minimum
}

}  // namespace

namespace {

// A signed-in start as the session makes it, on the production durations and a virtual clock: the
// proxy starts with the first credential (revision 0), and the session then sets the student's session
// token (revision 1), which does not wake the key lifetime task. A key with 40 s to live must still be
// renewed at the schedule's minimum of 30 s, before it expires, and not a schedule later.
TEST(KeyLifetimeProductionTimes, AShortKeyIsRenewedBeforeItExpiresAfterTheSessionSetsItsToken) {
  auto time = std::make_shared<runtime::VirtualTime>();
  auto events = runtime::unbounded_channel<proxy::GatewayEvent>();
  std::mutex m;
  std::vector<base::SteadyTime> calls;
  auto config = config_with(time, events.sender);
  config.sleeper = time;
  config.renewer = [&]() -> runtime::Task<proxy::RenewResult> {
    {
      std::lock_guard lock(m);
      calls.push_back(time->steady_now());
    }
    co_return credential("renewed", time->wall_now() + 1h, time->wall_now() + 7 * 24h);
  };
  runtime::Runtime rt;
  const base::SteadyTime started = time->steady_now();
  auto handle = proxy::start(rt, std::move(config),
                             credential("key-1", time->wall_now() + 40s, time->wall_now() + 7 * 24h));
  ASSERT_TRUE(handle) << handle.error();
  // The task has made its first schedule (its first sleep is the schedule's minimum) before the
  // session's next call, as on a real start.
  ASSERT_TRUE(time->wait_for_pending(30s));
  handle->replace_token(base::Secret("session-token"));
  EXPECT_EQ(handle->revision(), 1u);

  auto renewed_after = [&]() -> std::optional<std::chrono::nanoseconds> {
    std::lock_guard lock(m);
    if (calls.empty())
      return std::nullopt;
    return calls.front() - started;
  };
  // Time moves only from one sleeper's deadline to the next, up to two minutes in all.
  while (!renewed_after() && time->steady_now() - started < 120s) {
    if (!time->wait_for_sleepers(1, 3s))
      break;
    if (time->advance_to_next() == runtime::Duration::zero())
      break;
  }
  for (int i = 0; i < 200 && !renewed_after(); ++i)
    std::this_thread::sleep_for(5ms);
  const auto first = renewed_after();
  ASSERT_TRUE(first) << "no renewal within two minutes";
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*first), 30s)
      << "the 40 s key was first renewed "
      << std::chrono::duration_cast<std::chrono::milliseconds>(*first).count() << " ms after the start";
  ASSERT_TRUE(runtime::block_on(rt, [&]() -> runtime::Task<bool> {
                auto got = co_await runtime::timeout(std::chrono::milliseconds(3000), events.receiver.recv());
                co_return got&&* got&& std::holds_alternative<proxy::events::Renewed>(**got);
              }).value_or(false));
  EXPECT_EQ(handle->state()->gateway_key()->key->expose(), "renewed");
  EXPECT_EQ(handle->revision(), 1u);  // the renewal changed the key, not the student's credentials
}

}  // namespace
