// The session record's rules: the error table, the signed-in credential, the reset, the key expiry
// text, the set-up from the settings store, and the sign-outs at quit.

#include "lyceo/session.hpp"

#include <gtest/gtest.h>

#include "account_service_process.hpp"
#include "gateway/proxy_state.hpp"
#include "gateway/sign_out.hpp"
#include "lyceo/session_install.hpp"
#include "session_rig.hpp"

namespace {

using namespace lyceotest;
using session::LyceoNotice;
using session::LyceoPhase;

TEST(ErrorCode, TableEndsAndSharedRows) {
  const std::pair<int, std::string_view> rows[] = {
      {0, "LYCEO_INVALID_INPUT"},   {4, "LYCEO_ACCOUNT_DISABLED"}, {8, "LYCEO_TRY_AGAIN"},
      {9, "LYCEO_TRY_AGAIN"},       {13, "LYCEO_SIGNED_OUT"},      {38, "LYCEO_PROVIDER_PROXY_UNAVAILABLE"},
      {39, "LYCEO_TERMS_REQUIRED"}, {41, "LYCEO_INTERNAL"},        {200, "LYCEO_INTERNAL"}};
  for (auto [index, code] : rows)
    EXPECT_EQ(session::error_code(static_cast<std::uint8_t>(index)), code) << index;
}

TEST(KeyExpiryText, FractionsOnlyWhenNotZeroInGroupsOfThree) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / 12 / 16} + 5h + 6min + 7s;
  const std::pair<system_clock::time_point, std::string_view> rows[] = {
      {t, "2026-12-16T05:06:07+00:00"},
      {t + 500ms, "2026-12-16T05:06:07.500+00:00"},
      {t + 1500us, "2026-12-16T05:06:07.001500+00:00"},
      {t + 120us, "2026-12-16T05:06:07.000120+00:00"},
      {t + 7ns * 100, "2026-12-16T05:06:07.000000700+00:00"},
  };
  for (const auto& [time, text] : rows)
    EXPECT_EQ(session::key_expiry_text(time), text);
}

// The five conditions of a signed-in credential, each broken on its own.
TEST(Credential, SignedInOnlyWhileEveryConditionHolds) {
  Rig rig;
  ASSERT_TRUE(rig.install(credential_for()));
  struct Case {
    const char* name;
    std::function<void(session::Session&)> breaks;
  };
  const Case cases[] = {
      {"phase", [](session::Session& r) { r.phase = LyceoPhase::Expired; }},
      {"token", [](session::Session& r) { r.session_token.reset(); }},
      {"revoked gateway", [](session::Session& r) { r.gateway->revoke(); }},
      {"other root", [](session::Session& r) { r.student_root = *r.student_root / "x"; }},
      {"empty user id", [](session::Session& r) { r.credential->user_id.clear(); }},
      {"wall clock past",
       [](session::Session& r) { r.credential->expires_at = std::chrono::system_clock::now(); }},
      {"monotonic past",
       [](session::Session& r) { r.credential->deadline = std::chrono::steady_clock::now(); }},
  };
  auto r = session::lock_state(*rig.g);
  ASSERT_TRUE(session::credential_if_signed_in(*r));
  for (const auto& c : cases) {
    session::Session copy = *r;
    c.breaks(copy);
    auto got = session::credential_if_signed_in(copy);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), "LYCEO_SIGNED_OUT") << c.name;
    if (copy.gateway && copy.gateway->is_revoked())
      r->gateway->install(credential_for());  // copies share the handle: undo for the next case
  }
}

TEST(Credential, UnavailableBeforeInstall) {
  session::testing::uninstall_state();
  EXPECT_EQ(session::credential().error(), "LYCEO_UNAVAILABLE");
  EXPECT_FALSE(session::student_data_dir());
  EXPECT_EQ(session::cancel_oauth().error(), "LYCEO_UNAVAILABLE");
  session::announce(framework::AppHandle());  // nothing to announce, and no crash
}

TEST(Reset, KeepsWhatTheSignInPageShows) {
  Rig rig;
  ASSERT_TRUE(rig.install(credential_for()));
  std::optional<lyceo_gateway::GatewayHandle> gateway;
  {
    auto r = session::lock_state(*rig.g);
    r->providers = {session::LyceoProvider::Github};
    r->pending_terms = session::PendingTerms{lyceo_gateway::make_shared_secret(base::Secret("p")), "x", true};
    gateway = r->gateway;
    session::reset_signed_out(*r, LyceoNotice::SignedOut, false);
  }
  auto s = rig.status();
  EXPECT_EQ(s.phase, LyceoPhase::SignedOut);
  EXPECT_EQ(s.notice, LyceoNotice::SignedOut);
  EXPECT_EQ(s.username, "alice_01");
  EXPECT_EQ(s.providers, (std::vector{session::LyceoProvider::Github}));
  EXPECT_TRUE(s.remember_available);
  EXPECT_EQ(s.invites_left, 0u);
  EXPECT_FALSE(s.key_expires_at);
  EXPECT_TRUE(s.models.empty());
  EXPECT_FALSE(session::student_data_dir());
  auto r = session::lock_state(*rig.g);
  EXPECT_FALSE(r->pending_terms);
  ASSERT_TRUE(r->gateway) << "the handle stays for the next install";
  EXPECT_TRUE(gateway->is_revoked());
  EXPECT_FALSE(gateway->state()->session_token());
}

TEST(InstallState, StoredNoticeDecidesWhetherTheUserNameShows) {
  const std::tuple<std::optional<LyceoNotice>, std::optional<std::string>> rows[] = {
      {LyceoNotice::SessionExpired, "alice_01"},
      {LyceoNotice::PasswordChanged, "alice_01"},
      {LyceoNotice::SignedOut, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [notice, shown] : rows) {
    // The stores are read at install: give the rig's tables their values first.
    Stores stores;
    stores.notice = notice;
    stores.username = "alice_01";
    RigOptions options;
    options.session.stores = stores.make();
    session::testing::uninstall_state();
    testrig::App app;
    session::install_state(app.handle, std::move(options.session));
    auto s = session::status(*session::globals());
    EXPECT_EQ(s.notice, notice);
    EXPECT_EQ(s.username, shown);
    EXPECT_EQ(s.phase, LyceoPhase::SignedOut);
    EXPECT_TRUE(s.remember_available);
    auto* first = session::globals();
    session::install_state(app.handle);
    EXPECT_EQ(session::globals(), first) << "a second install changes nothing";
    session::testing::uninstall_state();
  }
}

// Quitting revokes the key; only a session that is not remembered is ended at the service, within
// the quit limit.
TEST(SignOutAtQuit, RememberedSessionsStay) {
  test_account::AccountService::Options so;
  so.data_json = R"({"accounts":[{"username":"alice_01","password":"correct horse","id":"u-1"}],
                     "sessions":{"tok-q":"alice_01"}})";
  test_account::AccountService service(so);
  for (bool remembered : {true, false}) {
    SCOPED_TRACE(remembered);
    Rig rig(reaching(service));
    ASSERT_TRUE(rig.install(credential_for(), remembered, std::nullopt, "tok-q"));
    const auto before = service.requests("/api/auth/sign-out").size();
    session::sign_out_at_quit(rig.handle);
    auto r = session::lock_state(*rig.g);
    EXPECT_TRUE(r->gateway->is_revoked());
    EXPECT_FALSE(r->session_token);
    EXPECT_EQ(r->phase, LyceoPhase::SignedIn) << "the process is ending: the phase stays";
    r.unlock();
    auto sent = service.requests("/api/auth/sign-out");
    ASSERT_EQ(sent.size() - before, remembered ? 0u : 1u);
    if (!remembered)
      EXPECT_EQ(sent.back().header("authorization"), "Bearer tok-q");
  }
}

// An account service that never answers holds the exit for the quit limit, not longer.
TEST(SignOutAtQuit, UnreachableServiceIsAbandonedAtTheLimit) {
  RigOptions options;
  options.session.web_app_origin = "https://account.test:9";
  lyceo_gateway::account::TransportSettings transport;
  transport.resolve = {"account.test:9:10.255.255.1"};  // a connection that never completes
  options.session.account_transport = transport;
  options.session.quit_sign_out_limit = 300ms;
  Rig rig(std::move(options));
  ASSERT_TRUE(rig.install(credential_for(), false));
  const auto start = std::chrono::steady_clock::now();
  session::sign_out_at_quit(rig.handle);
  const auto took = std::chrono::steady_clock::now() - start;
  // A wait for the connection itself would end only at its own time-out (10 s): the bound sits far
  // below it, with room for a loaded machine's scheduling.
  static_assert(300ms + lyceo_gateway::account::kSignOutAnswerGrace + 2s <
                lyceo_gateway::account::kConnectTimeout / 3);
  EXPECT_LT(took, 300ms + lyceo_gateway::account::kSignOutAnswerGrace + 2s);
  EXPECT_TRUE(session::lock_state(*rig.g)->gateway->is_revoked());
}

}  // namespace
