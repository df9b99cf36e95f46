// The voice hand-off: the voice lease's 90-second life on virtual time, release and supersession, the
// background watch that announces an expired lease once, the remembered intent, and the page-event
// script's escaping.

#include "pet_rig.hpp"

#include "companion/voice_handoff.hpp"

namespace {

using namespace pettest;
using namespace companion_window;
using ipctest::err;
using ipctest::ok;

TEST(VoiceLease, LivesNinetySecondsAfterItsLastRenewal) {
  PetRig rig;
  auto main = rig.webview("main");
  auto claim = [&] { return rig.on_main([&] { return voice_claim_on_main_thread(rig.h, main); }); };
  auto keepalive = [&](const std::string& lease, bool active) {
    return rig.on_main([&] { return voice_keepalive_on_main_thread(rig.h, main, lease, active); });
  };
  const Answer<void> expired = std::unexpected(std::string(voice_expired_text));
  auto lease = claim();
  ASSERT_TRUE(lease);
  rig.time->advance(89900ms);
  EXPECT_TRUE(keepalive(*lease, true));  // renewed now
  rig.time->advance(90s);
  EXPECT_EQ(keepalive(*lease, true), expired);
  EXPECT_EQ(keepalive(*lease, true), expired);  // and no keepalive revives it

  // A second claim supersedes the first; releasing needs the stored lease.
  auto first = claim();
  auto second = claim();
  EXPECT_EQ(keepalive(*first, true), expired);
  EXPECT_TRUE(keepalive(*second, true));
  EXPECT_TRUE(keepalive(*first, false));  // not stored: nothing happens
  EXPECT_TRUE(keepalive(*second, true));
  EXPECT_TRUE(keepalive(*second, false));
  EXPECT_EQ(keepalive(*second, true), expired);
  EXPECT_EQ(keepalive("", true), expired);
  EXPECT_EQ(rig.on_main([&] { return voice_claim_on_main_thread(rig.h, rig.webview("gone")); }),
            std::unexpected(std::string(unverified_text)));
}

TEST(VoiceLease, TheWatchAnnouncesAnExpiredLeaseOnce) {
  PetRig rig;
  auto claimed = rig.app.call("companion_voice_claim");
  ASSERT_TRUE(claimed.ok) << claimed;
  const std::string lease(claimed.value.as_string());
  const std::string expected =
      R"(window.dispatchEvent(new CustomEvent("brevaro:voice-background-expired",{detail:{"lease":")" +
      lease + R"("}}));)";
  // Checks every 5 s; the one at 90 s revokes and announces.
  for (int i = 0; i < 18; ++i) {
    ASSERT_TRUE(rig.time->wait_for_sleepers(1)) << i;
    EXPECT_EQ(rig.count_in("main", "voice-background-expired"), 0u);
    rig.time->advance(watch_period);
  }
  EXPECT_TRUE(fwtest::eventually([&] { return rig.count_in("main", expected) == 1; }));
  EXPECT_TRUE(fwtest::eventually([&] { return rig.time->sleepers() == 0; }));
  EXPECT_EQ(rig.app.call("companion_voice_keepalive", json::object{{"lease", lease}, {"active", true}}),
            err(voice_expired_text));
  EXPECT_EQ(rig.count_in("main", "voice-background-expired"), 1u);
}

TEST(VoiceLease, AMainWindowThatLeftRevokesWithoutAnnouncing) {
  PetRig rig;
  auto claimed = rig.app.call("companion_voice_claim");
  ASSERT_TRUE(claimed.ok);
  ASSERT_TRUE(rig.h.get_webview("main")->navigate(framework::WebviewUrl::external("https://example.com/")));
  ASSERT_TRUE(rig.time->wait_for_sleepers(1));
  rig.time->advance(watch_period);
  EXPECT_TRUE(fwtest::eventually([&] { return (*states(rig.h).voice_background.lock())->lease.empty(); }));
  EXPECT_EQ(rig.count_in("main", "voice-background-expired"), 0u);
}

TEST(VoiceIntent, RemembersOneScopeForTheProcess) {
  PetRig rig;
  auto intent = [&](json::object args) { return rig.app.call("companion_voice_intent", std::move(args)); };
  const std::string incomplete(intent_incomplete_text), invalid(intent_invalid_text);
  EXPECT_EQ(intent({}), ok(nullptr));
  EXPECT_EQ(intent({{"scope", " acct@server "}, {"enabled", true}}), ok(" acct@server "));
  EXPECT_EQ(intent({}), ok(" acct@server "));
  EXPECT_EQ(intent({{"scope", "other"}, {"enabled", false}}), ok(" acct@server "));
  EXPECT_EQ(intent({{"scope", "acct@server"}}), err(incomplete));
  EXPECT_EQ(intent({{"enabled", true}}), err(incomplete));
  EXPECT_EQ(intent({{"scope", nullptr}, {"enabled", true}}), err(incomplete));
  for (std::string bad : {std::string("   "), std::string("\xc2\xa0"), std::string(2049, 's'),
                          std::string("a\tb"), std::string("a\xc2\x85")})
    EXPECT_EQ(intent({{"scope", bad}, {"enabled", true}}), err(invalid)) << bad.size();
  const std::string longest(2048, 's');
  EXPECT_EQ(intent({{"scope", longest}, {"enabled", true}}), ok(json::value(std::string_view(longest))));
  EXPECT_EQ(intent({{"scope",
                     "a\xc2\xa0"
                     "b"},
                    {"enabled", true}}),
            ok("a\xc2\xa0"
               "b"));
  EXPECT_EQ(intent({{"scope",
                     "a\xc2\xa0"
                     "b"},
                    {"enabled", false}}),
            ok(nullptr));
  EXPECT_EQ(intent({}), ok(nullptr));
  EXPECT_EQ(rig.app.call("companion_voice_intent", json::object{}, "companion-window"),
            err("The pet window could not be verified"));
}

TEST(PageEventScript, EscapesWhatCouldEndTheScript) {
  CompanionWindowRequest request{
      "L", policy::action::Submit{"v", "\"));alert(1)//</script>\xe2\x80\xa8\xe2\x80\xa9", std::nullopt,
                                  std::nullopt}};
  auto script = page_event_script("brevaro:<name>", request);
  ASSERT_TRUE(script);
  EXPECT_EQ(
      *script,
      R"(window.dispatchEvent(new CustomEvent("brevaro:<name>",{detail:{"lease":"L","action":{"type":"submit",)"
      R"("token":"v","text":"\"));alert(1)//\u003c/script\u003e\u2028\u2029"}}}));)");
}

}  // namespace
