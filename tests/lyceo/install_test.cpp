// Installing a signed-in session: the published record, the gateway started once and re-keyed, the
// remembered entry, and the roll-back of every failure.

#include "lyceo/session_install.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "account/account_state.hpp"
#include "gateway/proxy_state.hpp"
#include "local_service/server_state.hpp"
#include "session_rig.hpp"

namespace {

using namespace lyceotest;
using session::LyceoPhase;

TEST(Install, SignsInAndPublishesTheRecord) {
  Rig rig;
  {
    auto r = session::lock_state(*rig.g);
    r->phase = LyceoPhase::SigningIn;
    r->terms_version = "2026-09";
  }
  ASSERT_TRUE(rig.install(credential_for(), /*remember=*/true));

  auto s = rig.status();
  EXPECT_EQ(s.phase, LyceoPhase::SignedIn);
  EXPECT_EQ(s.username, "alice_01");
  EXPECT_TRUE(s.remembered);
  EXPECT_EQ(s.models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(s.invite_code, "INV-1");
  EXPECT_EQ(s.invites_left, 3u);
  EXPECT_TRUE(s.has_password);
  EXPECT_EQ(s.terms_version, "2026-09") << "the install leaves the terms version alone";
  ASSERT_TRUE(s.key_expires_at);
  EXPECT_TRUE(s.key_expires_at->ends_with("+00:00"));

  auto credential = session::credential();
  ASSERT_TRUE(credential) << credential.error();
  EXPECT_EQ(credential->user_id, "u-1");
  EXPECT_EQ(credential->task_identity.size(), 36u);
  EXPECT_TRUE(std::filesystem::is_directory(credential->root / "tmp"));
  EXPECT_EQ(session::student_data_dir(), credential->root / "data");
  // The student's own providers are ready for the local service, owner-only.
  for (const auto* file : {"config/lyceo/providers.json", "config/lyceo/zuduvodazad.json"}) {
    const auto path = credential->root / file;
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << file;
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  }

  {
    std::lock_guard l(rig.stores.m);
    ASSERT_TRUE(rig.stores.remembered);
    EXPECT_EQ(rig.stores.remembered->first, "alice_01");
    EXPECT_EQ(rig.stores.remembered->second, "session-token-1");
    EXPECT_FALSE(rig.stores.username) << "the saved user name is removed";
  }
  // Bound to the desktop account, handed over under that binding, recovery enabled, announced once.
  auto binding = desktop_account::current_binding();
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ(rig.handed_key, **binding);
  EXPECT_EQ(rig.recoveries, 1);
  EXPECT_TRUE(fwtest::eventually([&] { return rig.announcements() == 1; }));

  // The gateway serves the new key and token.
  auto r = session::lock_state(*rig.g);
  ASSERT_TRUE(r->gateway);
  EXPECT_FALSE(r->gateway->is_revoked());
  EXPECT_EQ(r->latex, true);
  EXPECT_EQ(r->citation, false);
}

TEST(Install, RememberRefusedOrNotAskedLeavesNoEntry) {
  for (bool refuse : {true, false}) {
    Rig rig;
    {
      std::lock_guard l(rig.stores.m);
      rig.stores.refuse_store = refuse;
      rig.stores.remembered.emplace("old", "old-token");  // left over from an earlier session
    }
    ASSERT_TRUE(rig.install(credential_for(), /*remember=*/refuse));
    EXPECT_EQ(rig.status().phase, LyceoPhase::SignedIn);
    EXPECT_FALSE(rig.status().remembered) << refuse;
    std::lock_guard l(rig.stores.m);
    EXPECT_FALSE(rig.stores.remembered) << refuse;
  }
}

TEST(Install, RecordIsPublishedOnlyAfterTheAccountBinding) {
  Rig rig;
  std::optional<LyceoPhase> at_binding;
  rig.handle.manage(desktop_account::SignInBindingHook{[&] { at_binding = session::status(*rig.g).phase; }});
  {
    auto r = session::lock_state(*rig.g);
    r->phase = LyceoPhase::SigningIn;
  }
  ASSERT_TRUE(rig.install(credential_for()));
  ASSERT_TRUE(at_binding);
  EXPECT_EQ(*at_binding, LyceoPhase::SigningIn) << "no reader may see signedIn before the binding holds";
  EXPECT_EQ(rig.phase_at_hand_over, LyceoPhase::SignedIn) << "the hand-over starts the local service";
}

// Every failure after the gateway has the new credential ends signed out, not remembered, with the
// remembered entry deleted, the binding undone and the token ended in the background.
TEST(Install, RollBackMatrix) {
  struct Case {
    const char* name;
    std::string expected;
    std::function<void(Rig&)> arrange;
    bool handed_over = false;
  };
  const std::vector<Case> cases = {
      {"local service already set up", "LYCEO_RESTART_REQUIRED",
       [](Rig& rig) {
         auto pair = runtime::shared_oneshot<server::ConnectionOutcome>();
         rig.handle.manage_with<server::ServerState>(pair.receiver);
       }},
      {"student folders cannot be made", "LYCEO_INTERNAL",
       [](Rig& rig) {
         auto base = rig.handle.path().app_local_data_dir();
         ASSERT_TRUE(base);
         std::filesystem::create_directories(*base / "lyceo");
         std::ofstream(*base / "lyceo" / "students") << "a file where the folder belongs";
       }},
      {"hand-over fails", "LYCEO_INTERNAL",
       [](Rig& rig) { rig.hand_over_answer = std::unexpected("window"); }, true},
      {"hand-over answers signed out", "LYCEO_SIGNED_OUT",
       [](Rig& rig) { rig.hand_over_answer = std::unexpected("LYCEO_SIGNED_OUT"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    {
      auto r = session::lock_state(*rig.g);
      r->phase = LyceoPhase::Restoring;
      r->username = "alice_01";
    }
    c.arrange(rig);
    auto done = rig.install(credential_for(), /*remember=*/true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.expected);
    auto s = rig.status();
    EXPECT_EQ(s.phase, LyceoPhase::SignedOut);
    EXPECT_FALSE(s.remembered);
    EXPECT_FALSE(s.notice);
    EXPECT_EQ(s.username, "alice_01") << "the user name stays for the sign-in form";
    EXPECT_FALSE(session::credential());
    {
      std::lock_guard l(rig.stores.m);
      EXPECT_FALSE(rig.stores.remembered);
    }
    auto binding = desktop_account::current_binding();
    ASSERT_TRUE(binding);
    EXPECT_FALSE(*binding) << "the sign-in is no longer bound to the desktop account";
    EXPECT_EQ(rig.reopened, c.handed_over ? 1 : 0) << "the sign-in window comes back after a hand-over";
    auto r = session::lock_state(*rig.g);
    ASSERT_TRUE(r->gateway) << "the gateway stays for the next install";
    EXPECT_TRUE(r->gateway->is_revoked());
  }
}

TEST(Install, GatewayStartFailureRollsBackToo) {
  RigOptions options;
  options.session.gateway_origin = "http://gateway.test";  // not an https origin: the start refuses
  Rig rig(std::move(options));
  {
    auto r = session::lock_state(*rig.g);
    r->phase = LyceoPhase::Restoring;
  }
  {
    std::lock_guard l(rig.stores.m);
    rig.stores.remembered.emplace("alice_01", "session-token-1");
  }
  auto done = rig.install(credential_for(), true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "LYCEO_INTERNAL");
  EXPECT_EQ(rig.status().phase, LyceoPhase::SignedOut) << "the phase never stays restoring";
  EXPECT_EQ(rig.hand_overs, 0);
  std::lock_guard l(rig.stores.m);
  EXPECT_FALSE(rig.stores.remembered);
  auto r = session::lock_state(*rig.g);
  EXPECT_FALSE(r->gateway);
}

TEST(Install, ForgottenRestoreChangesNothing) {
  Rig rig;
  {
    auto r = session::lock_state(*rig.g);
    r->phase = LyceoPhase::Restoring;
  }
  rig.g->restore_generation = 2;
  auto done = rig.install(credential_for(), true, /*generation=*/1);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "LYCEO_SIGNED_OUT");
  EXPECT_EQ(rig.status().phase, LyceoPhase::Restoring);
  std::lock_guard l(rig.stores.m);
  EXPECT_TRUE(rig.stores.calls.empty());
  auto r = session::lock_state(*rig.g);
  EXPECT_FALSE(r->gateway);
}

TEST(Install, SecondInstallReusesTheGateway) {
  Rig rig;
  rig.hand_over_answer = std::unexpected("window");
  ASSERT_FALSE(rig.install(credential_for()));
  std::uint16_t port = 0;
  std::string token;
  {
    auto r = session::lock_state(*rig.g);
    ASSERT_TRUE(r->gateway);
    port = r->gateway->port();
    token = std::string(r->gateway->local_token().expose());
  }
  rig.hand_over_answer = {};
  ASSERT_TRUE(rig.install(credential_for("u-2", "bob"), false, std::nullopt, "session-token-2"));
  auto r = session::lock_state(*rig.g);
  EXPECT_EQ(r->gateway->port(), port);
  EXPECT_EQ(r->gateway->local_token().expose(), token);
  EXPECT_FALSE(r->gateway->is_revoked());
  ASSERT_TRUE(r->session_token);
  EXPECT_EQ(r->session_token->expose(), "session-token-2");
  ASSERT_TRUE(r->gateway->state());
  auto served = r->gateway->state()->session_token();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->token->expose(), "session-token-2");
}

TEST(Install, PassedSessionExpiryGivesADeadlineOfNow) {
  Rig rig;
  auto c = credential_for();
  c.session_expires_at = std::chrono::system_clock::now() - 1h;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.install(std::move(c)));
  auto r = session::lock_state(*rig.g);
  ASSERT_TRUE(r->credential);
  EXPECT_GE(r->credential->deadline, before);
  EXPECT_LE(r->credential->deadline, std::chrono::steady_clock::now());
  EXPECT_FALSE(session::credential_if_signed_in(*r)) << "an expired session hands out no credential";
}

}  // namespace
