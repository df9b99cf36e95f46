// Gateway key renewal against the stand-in account service over TLS, and the renewal task's reports.

#include "lyceo/session_renewal.hpp"

#include <gtest/gtest.h>

#include "account_paths.hpp"
#include "account_service_process.hpp"
#include "gateway/proxy_state.hpp"
#include "session_rig.hpp"

namespace {

using namespace lyceotest;
using session::LyceoNotice;
using session::LyceoPhase;
namespace proxy = lyceo_gateway::proxy;

test_account::AccountService::Options renewal_service() {
  test_account::AccountService::Options o;
  o.gateway_origin = "https://gateway.test";
  o.data_json =
      R"({"accounts":[{"username":"alice_01","email":"alice@example.test","password":"correct horse",
    "id":"u-1","inviteCode":"INV-9","invitesLeft":7,"models":["m1"],"defaultModel":"m1"}],
    "sessions":{"tok-1":"alice_01"}})";
  return o;
}

RigOptions renewal_rig(const test_account::AccountService& service) {
  RigOptions o = reaching(service);
  o.session.renewal_retry_delay = 10ms;
  return o;
}

void sign_in(Rig& rig, std::string token = "tok-1") {
  auto r = session::lock_state(*rig.g);
  r->phase = LyceoPhase::SignedIn;
  r->username = "alice_01";
  r->remembered = true;
  r->has_password = true;
  r->session_token = lyceo_gateway::make_shared_secret(base::Secret(token));
}

proxy::RenewResult renew(Rig& rig) {
  auto done = runtime::block_on(rig.rt, session::renew_key(rig.handle));
  EXPECT_TRUE(done);
  return done ? std::move(*done)
              : proxy::RenewResult(std::unexpected(lyceo_gateway::account::AccountFailure{}));
}

TEST(Renewal, AnswersOfTheServiceAndWhatTheSessionBecomes) {
  test_account::AccountService service(renewal_service());
  struct Case {
    const char* name;
    const char* scenario;
    std::optional<std::uint8_t> failure;  // none: success
    std::size_t requests;
    LyceoPhase phase;
    std::optional<LyceoNotice> notice;
  };
  const Case cases[] = {
      {"success", "{}", std::nullopt, 1, LyceoPhase::SignedIn, std::nullopt},
      {"retry then success", R"({"/api/auth/lyceo/desktop/credential":[{"status":409,"code":"RETRY"},null]})",
       std::nullopt, 2, LyceoPhase::SignedIn, std::nullopt},
      {"retry twice", R"({"/api/auth/lyceo/desktop/credential":{"status":409,"code":"RETRY"}})", 8, 2,
       LyceoPhase::SignedIn, std::nullopt},
      {"service down", R"({"/api/auth/lyceo/desktop/credential":{"status":502}})", 10, 1,
       LyceoPhase::SignedIn, std::nullopt},
      {"signed out", R"({"/api/auth/lyceo/desktop/credential":{"status":401}})", 13, 1, LyceoPhase::Expired,
       LyceoNotice::SessionExpired},
      {"disabled", R"({"/api/auth/lyceo/desktop/credential":{"status":403,"code":"BANNED_USER"}})", 4, 1,
       LyceoPhase::Expired, LyceoNotice::AccountDisabled},
      {"not allowed", R"({"/api/auth/lyceo/desktop/credential":{"status":403}})", 6, 1, LyceoPhase::Expired,
       LyceoNotice::AccountDisabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(renewal_rig(service));
    sign_in(rig);
    service.set_scenario(c.scenario);
    const auto before = service.requests(kCredentialPath).size();
    auto result = renew(rig);
    EXPECT_EQ(service.requests(kCredentialPath).size() - before, c.requests);
    auto s = rig.status();
    EXPECT_EQ(s.phase, c.phase);
    if (c.failure) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().error_index, *c.failure);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(s.invite_code, "INV-9");
      EXPECT_EQ(s.invites_left, 7u);
      EXPECT_TRUE(fwtest::eventually([&] { return rig.announcements() == 1; }));
    }
    std::lock_guard l(rig.stores.m);
    EXPECT_EQ(rig.stores.notice, c.notice);
    if (c.phase == LyceoPhase::Expired) {
      EXPECT_FALSE(s.remembered);
      EXPECT_FALSE(s.has_password);
      EXPECT_EQ(rig.stores.deletes, 1) << "the remembered entry goes";
      EXPECT_FALSE(session::lock_state(*rig.g)->session_token);
      EXPECT_EQ(s.username, "alice_01");
    }
    service.set_scenario("{}");
  }
}

TEST(Renewal, WithoutASessionNothingIsAsked) {
  test_account::AccountService service(renewal_service());
  Rig rig(renewal_rig(service));
  auto result = renew(rig);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_index, lyceo_gateway::account::kSignedOut);
  EXPECT_TRUE(service.requests(kCredentialPath).empty());
  EXPECT_EQ(rig.status().phase, LyceoPhase::SignedOut);
}

TEST(Renewal, ExpiryWhileSigningOutKeepsThePhase) {
  Rig rig;
  sign_in(rig);
  session::lock_state(*rig.g)->phase = LyceoPhase::SigningOut;
  session::expire(rig.handle, *rig.g, LyceoNotice::SessionExpired);
  auto s = rig.status();
  EXPECT_EQ(s.phase, LyceoPhase::SigningOut);
  EXPECT_FALSE(s.remembered);
  auto r = session::lock_state(*rig.g);
  EXPECT_FALSE(r->session_token);
  EXPECT_FALSE(r->credential);
}

// The reports of the proxy's key task, fed straight into the renewal task.
TEST(RenewalTask, Reports) {
  Rig rig;
  ASSERT_TRUE(rig.install(credential_for()));
  std::uint64_t revision = 0;
  {
    auto r = session::lock_state(*rig.g);
    revision = r->gateway->revision();
  }
  auto reports = runtime::unbounded_channel<proxy::GatewayEvent>();
  auto task = runtime::spawn(rig.rt, session::renew_key_task(rig.handle, std::move(reports.receiver)));
  auto send = [&](proxy::GatewayEvent e) { ASSERT_TRUE(reports.sender.try_send(std::move(e))); };

  using std::chrono::sys_days;
  const auto whole = sys_days{std::chrono::year{2027} / 1 / 2} + 3h + 4min + 5s;
  send(proxy::events::Renewed{{}, whole});
  EXPECT_TRUE(fwtest::eventually([&] { return rig.status().key_expires_at == "2027-01-02T03:04:05+00:00"; }));
  send(proxy::events::Renewed{{}, whole + 500ms});
  EXPECT_TRUE(
      fwtest::eventually([&] { return rig.status().key_expires_at == "2027-01-02T03:04:05.500+00:00"; }));

  send(proxy::events::Failed{10, 0});
  send(proxy::events::Expired{revision - 1});  // late: a newer key is in place
  send(proxy::events::Renewed{{}, whole});
  EXPECT_TRUE(fwtest::eventually([&] { return rig.status().key_expires_at == "2027-01-02T03:04:05+00:00"; }));
  EXPECT_EQ(rig.status().phase, LyceoPhase::SignedIn);

  session::lock_state(*rig.g)->phase = LyceoPhase::TermsRequired;
  const auto seen = rig.announcements();
  send(proxy::events::Expired{revision});
  EXPECT_TRUE(fwtest::eventually([&] { return rig.announcements() > seen; }));
  EXPECT_EQ(rig.status().phase, LyceoPhase::TermsRequired) << "outside signedIn it only announces";

  session::lock_state(*rig.g)->phase = LyceoPhase::SignedIn;
  send(proxy::events::Expired{revision});
  EXPECT_TRUE(fwtest::eventually([&] { return rig.status().phase == LyceoPhase::Expired; }));
  {
    std::lock_guard l(rig.stores.m);
    EXPECT_EQ(rig.stores.notice, LyceoNotice::SessionExpired);
  }
  reports.sender = {};
  EXPECT_TRUE(task.wait()) << "the task ends when the proxy drops its side";
}

// The proxy's key task renews a key close to its end once, through the session's step, and the
// record gets the new expiry.
TEST(RenewalTask, KeyTaskRenewsOnceThroughTheSession) {
  test_account::AccountService service(renewal_service());
  auto options = renewal_rig(service);
  auto timings = std::make_shared<proxy::KeyTimings>();
  timings->renew_before = 2h;  // a key with 2 h and a second left is due a second after the install
  timings->min_delay = 0s;
  timings->spacing = 10min;
  timings->max_sleep = 50ms;
  options.session.key_timings = timings;
  Rig rig(std::move(options));
  {
    auto r = session::lock_state(*rig.g);
    r->phase = LyceoPhase::SigningIn;
  }
  auto credential = credential_for("u-1", "alice_01");
  credential.expires_at = std::chrono::system_clock::now() + 2h + 1s;
  ASSERT_TRUE(rig.install(std::move(credential), false, std::nullopt, "tok-1"));
  const auto first = rig.status().key_expires_at;
  ASSERT_TRUE(fwtest::eventually([&] { return !service.requests(kCredentialPath).empty(); }, 10s));
  EXPECT_TRUE(fwtest::eventually([&] { return rig.status().key_expires_at != first; }, 10s));
  std::this_thread::sleep_for(300ms);  // several looks of the key task: no second renewal is due
  EXPECT_EQ(service.requests(kCredentialPath).size(), 1u);
  auto sent = service.requests(kCredentialPath).front();
  EXPECT_EQ(sent.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(rig.status().phase, LyceoPhase::SignedIn);
}

}  // namespace
