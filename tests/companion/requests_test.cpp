// The pet's requests: every action passing and failing, delivery into the main window as a page event,
// the focus and hide requests, the close request on the pet window, the companion clean-up, and the
// lease watchdog on virtual time.

#include "pet_rig.hpp"

#include <algorithm>

#include "companion/pet_requests.hpp"
#include "companion/voice_handoff.hpp"
#include "png_fixture.hpp"

namespace {

using namespace pettest;
using namespace companion_window;
using ipctest::err;
using ipctest::ok;

const std::string voice_payload =
    R"({"selected":"tansy","name":"Tansy","size":80,"tasks":[{"id":"t1","title":"Essay","state":"working","label":"Draft"}],)"
    R"("voice":{"token":"v1","label":"Voice","active":true,"attention":"Review me","screen":true},)"
    R"("context":[{"token":"c1","kind":"project","label":"Thesis"},{"token":"c2","kind":"tool","label":"Search"}]})";

struct Shown {
  PetRig rig;
  std::string lease;
  Shown() {
    lease = rig.claim();
    EXPECT_EQ(rig.sync(lease, voice_payload), ok(nullptr));
  }
};

TEST(PetActions, EveryActionPassesAndFails) {
  Shown s;
  auto& rig = s.rig;
  const std::string nine = R"(["c1","c2","c3","c4","c5","c6","c7","c8","c9"])";
  struct Case {
    std::string action;
    std::string answer;  // empty: null
    bool delivered;
  };
  // Failing cases first: none of them changes the state.
  const std::vector<Case> cases = {
      {R"({"type":"open","taskID":"T1"})", "That pet task is no longer available", false},
      {R"({"type":"voice","token":"v2","active":true})", "That pet voice control is no longer available",
       false},
      {R"({"type":"mute","token":"","muted":true})", "That pet voice control is no longer available", false},
      {R"({"type":"output","token":"v2","muted":true})", "That pet voice control is no longer available",
       false},
      {R"({"type":"review","token":"v2"})", "There is no current voice request to review", false},
      {R"({"type":"screen","token":"v2"})", "Screen sharing is unavailable for this voice conversation",
       false},
      {R"({"type":"submit","token":"v1","text":"hi","context":)" + nine + "}",
       "That pet instruction is no longer available", false},
      {R"({"type":"submit","token":"v1","text":"hi","context":["c1","c1"]})",
       "That pet instruction is no longer available", false},
      {R"({"type":"submit","token":"v1","text":"hi","context":["c9"]})",
       "That pet instruction is no longer available", false},
      {R"({"type":"submit","token":"v1","text":"   "})", "That pet instruction is no longer available",
       false},
      {R"({"type":"submit","token":"v1","text":"hi","id":")" + std::string(129, 'i') + "\"}",
       "That pet instruction is no longer available", false},
      {R"({"type":"layout","height":143})", "The pet card height is invalid", false},
      {R"({"type":"layout","height":385})", "The pet card height is invalid", false},
      {R"({"type":"paint","image":"data:image/jpeg;base64,AAAA"})", "Custom pets must be local PNG data",
       false},
      // Passing cases.
      {R"({"type":"open","taskID":"t1"})", "", true},
      {R"({"type":"voice","token":"v1","active":false})", "", true},
      {R"({"type":"mute","token":"v1","muted":true})", "", true},
      {R"({"type":"output","token":"v1","muted":true})", "", true},
      {R"({"type":"review","token":"v1"})", "", true},
      {R"({"type":"screen","token":"v1"})", "", true},
      {R"({"type":"submit","token":"v1","text":"a <b> \u2028 line","context":["c2"],"id":"s1"})", "", true},
      {R"({"type":"submit","token":"v1","text":"no context","context":[]})", "", true},
      {R"({"type":"layout","height":144})", "", false},
      {R"({"type":"layout","height":384})", "", false},
      {R"({"type":"paint","image":")" + Png{}.url() + "\"}", "", false},
      {R"({"type":"drag"})", "", false},
      {R"({"type":"expand","expanded":true})", "", false},
  };
  std::size_t delivered = rig.count_in("main", "brevaro:companion-window-requested");
  for (const auto& c : cases) {
    EXPECT_EQ(rig.act(s.lease, c.action), c.answer.empty() ? ok(nullptr) : err(c.answer)) << c.action;
    const std::size_t now = rig.count_in("main", "brevaro:companion-window-requested");
    EXPECT_EQ(now - delivered, c.delivered ? 1u : 0u) << c.action;
    delivered = now;
    // A request with any other lease is refused before anything else, whatever the action.
    EXPECT_EQ(rig.act("not-the-lease", c.action), err("The pet belongs to an expired conversation scope"))
        << c.action;
  }
  // The page reads the submitted text unchanged; the script carries it escaped.
  const auto scripts = rig.scripts("main");
  const auto submit = std::find_if(scripts.begin(), scripts.end(), [](const std::string& t) {
    return t.find("\"id\":\"s1\"") != std::string::npos;
  });
  ASSERT_NE(submit, scripts.end());
  EXPECT_NE(submit->find(R"(a \u003cb\u003e \u2028 line)"), std::string::npos) << *submit;
  EXPECT_TRUE(submit->starts_with(
      R"(window.dispatchEvent(new CustomEvent("brevaro:companion-window-requested",{detail:{"lease":")"));
  // The expand action enlarged the pet around its corner and told the page.
  EXPECT_TRUE(rig.state().expanded);
  EXPECT_EQ(rig.h.get_window(pet_label)->snapshot()->size, (framework::Size{324, 420}));
  EXPECT_EQ(rig.h.get_window(pet_label)->snapshot()->position, (framework::Position{1576, 600}));
  EXPECT_NE(rig.scripts(pet_label).back().find("\"expanded\":true"), std::string::npos);

  // Review with a main window that cannot take the focus: the page has the event all the same.
  rig.backend->refuse(framework::WindowRequest::set_focus, "main");
  EXPECT_EQ(rig.act(s.lease, R"({"type":"review","token":"v1"})"),
            err("The voice request could not be shown"));
  EXPECT_EQ(rig.count_in("main", "brevaro:companion-window-requested"), delivered + 1);

  // Hide: delivered, then the pet is hidden and the lease ended.
  EXPECT_EQ(rig.act(s.lease, R"({"type":"hide"})"), ok(nullptr));
  EXPECT_EQ(rig.count_in("main", "\"action\":{\"type\":\"hide\"}"), 1u);
  EXPECT_FALSE(rig.h.get_window(pet_label)->snapshot()->visible);
  EXPECT_TRUE(rig.state().lease.empty());
  EXPECT_EQ(rig.logged().back(), "UserHide");
  // Actions come only from the pet window.
  EXPECT_EQ(rig.app.call("companion_window_action",
                         json::object{{"request", {{"lease", s.lease}, {"action", {{"type", "drag"}}}}}}),
            err("This window cannot access the desktop pet"));
}

TEST(PetActions, ExpandWithoutContentKeepsTheChoice) {
  PetRig rig;
  const std::string lease = rig.claim();
  ASSERT_TRUE(rig.on_main([&] { return ensure_window(rig.h); }));
  EXPECT_EQ(rig.act(lease, R"({"type":"expand","expanded":true})"), err("The pet has no current content"));
  EXPECT_TRUE(rig.state().expanded);
  // Without a pet window no action runs.
  rig.on_main([&] { (void)rig.h.get_window(pet_label)->destroy(); });
  EXPECT_TRUE(fwtest::eventually([&] { return !rig.h.get_window(pet_label); }));
  EXPECT_EQ(rig.on_main([&] { return check_lease(rig.h, lease); }),
            std::unexpected(std::string(expired_scope_text)));  // destroyed: the state is cleared
}

TEST(PetRequests, FocusAndHideFromTheMainWindow) {
  Shown s;
  auto& rig = s.rig;
  EXPECT_EQ(rig.app.call("companion_window_focus", json::object{{"lease", s.lease}, {"taskId", "t1"}}),
            ok(nullptr));
  EXPECT_EQ(rig.app.call("companion_window_focus", json::object{{"lease", s.lease}, {"taskId", "t9"}}),
            err("That pet task is no longer available"));
  EXPECT_EQ(
      rig.app.call("companion_window_focus", json::object{{"lease", s.lease}, {"taskId", "t1"}}, pet_label),
      err("This window cannot access the desktop pet"));
  rig.backend->refuse(framework::WindowRequest::unminimize, "main");
  EXPECT_EQ(rig.app.call("companion_window_focus", json::object{{"lease", s.lease}, {"taskId", "t1"}}),
            err("Brevaro could not be focused"));
  // A wrong lease is no error and hides nothing; the held one hides the pet.
  EXPECT_EQ(rig.app.call("companion_window_hide", json::object{{"lease", "other"}}), ok(nullptr));
  EXPECT_TRUE(rig.h.get_window(pet_label)->snapshot()->visible);
  EXPECT_EQ(rig.app.call("companion_window_hide", json::object{{"lease", s.lease}}), ok(nullptr));
  EXPECT_FALSE(rig.h.get_window(pet_label)->snapshot()->visible);
  EXPECT_EQ(rig.logged().back(), "RendererHide");
  // With no lease held, the empty lease equals the stored one: the hiding runs and finds little to do.
  rig.pass_throttle();
  EXPECT_EQ(rig.app.call("companion_window_hide", json::object{{"lease", ""}}), ok(nullptr));
  EXPECT_EQ(rig.logged().back(), "RendererHide");
}

TEST(PetWindow, ACloseRequestHidesAndTellsTheMainWindow) {
  Shown s;
  auto& rig = s.rig;
  ASSERT_TRUE(rig.h.get_window(pet_label)->request_close());
  EXPECT_TRUE(fwtest::eventually([&] { return rig.state().lease.empty(); }));
  ASSERT_TRUE(rig.h.get_window(pet_label));
  // The hiding comes after the cleared lease, still on the main thread.
  EXPECT_TRUE(fwtest::eventually([&] { return !rig.h.get_window(pet_label)->snapshot()->visible; }));
  EXPECT_EQ(rig.count_in("main", R"({"lease":")" + s.lease + R"(","action":{"type":"hide"}})"), 1u);
  EXPECT_EQ(rig.logged().back(), "UserHide");
}

TEST(PetWindow, TheCleanUpForgetsTheVoiceAndDestroysThePet) {
  Shown s;
  auto& rig = s.rig;
  ASSERT_TRUE(rig.on_main([&] { return voice_claim_on_main_thread(rig.h, rig.webview("main")); }));
  ASSERT_TRUE(rig.on_main(
      [&] { return voice_intent_on_main_thread(rig.h, rig.webview("main"), "acct@server", true); }));
  rig.on_main([&] { hide_pet(rig.h); });
  EXPECT_TRUE(fwtest::eventually([&] { return !rig.h.get_window(pet_label); }));
  EXPECT_TRUE(fwtest::eventually([&] {
    const auto events = rig.logged();
    return !events.empty() && events.back() == "WindowDestroyed";
  }));
  EXPECT_TRUE((*states(rig.h).voice_background.lock())->lease.empty());
  EXPECT_FALSE((*states(rig.h).voice_intent.lock())->scope);
  const auto events = rig.logged();
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"Shutdown", "WindowDestroyed"}));
  EXPECT_TRUE(rig.log_text().find("event=Shutdown lease=true payload=true voice=true expanded=false") !=
              std::string::npos);
}

// Waits for the watchdog to sleep, then moves time on by one period.
void next_check(PetRig& rig, std::size_t sleepers = 1) {
  ASSERT_TRUE(rig.time->wait_for_sleepers(sleepers));
  rig.time->advance(watch_period);
}

TEST(PetWatchdog, EndsWithTheLeaseItWatches) {
  Shown s;
  auto& rig = s.rig;
  (void)runtime::spawn(rig.app.rt, lease_watchdog(rig.h, s.lease));
  // Alive while renewed: 8 checks take 40 s.
  for (int i = 0; i < 8; ++i)
    next_check(rig);
  ASSERT_TRUE(rig.time->wait_for_sleepers(1));
  EXPECT_TRUE(rig.h.get_window(pet_label)->snapshot()->visible);
  // The check at 45 s after the last renewal hides the pet.
  next_check(rig);
  EXPECT_TRUE(fwtest::eventually([&] { return rig.state().lease.empty(); }));
  EXPECT_TRUE(fwtest::eventually([&] { return rig.logged().back() == "WatchExpired"; }));
  // The hiding comes after the log line and the cleared lease, still on the main thread.
  EXPECT_TRUE(fwtest::eventually([&] { return !rig.h.get_window(pet_label)->snapshot()->visible; }));
  EXPECT_TRUE(fwtest::eventually([&] { return rig.time->sleepers() == 0; }));
}

TEST(PetWatchdog, ASupersededLeaseOrAGoneMainWindow) {
  PetRig rig;
  const std::string first = rig.claim();
  (void)runtime::spawn(rig.app.rt, lease_watchdog(rig.h, first));
  ASSERT_TRUE(rig.time->wait_for_sleepers(1));
  const std::string second = rig.claim();
  (void)runtime::spawn(rig.app.rt, lease_watchdog(rig.h, second));
  next_check(rig, 2);  // both check: the first finds its lease replaced and ends without hiding
  EXPECT_TRUE(fwtest::eventually([&] { return rig.logged().back() == "WatchSuperseded"; }));
  EXPECT_EQ(rig.state().lease, second);
  // The second watchdog's check is over and it sleeps again before the main window leaves: a check
  // still running would already find the owner gone.
  ASSERT_TRUE(rig.time->wait_for_sleepers(1));
  // The main window leaves the application's origin: the pet's owner is gone.
  ASSERT_TRUE(rig.h.get_webview("main")->navigate(framework::WebviewUrl::external("https://example.com/")));
  next_check(rig);
  EXPECT_TRUE(fwtest::eventually([&] { return rig.logged().back() == "WatchOwnerUnavailable"; }));
  // The line is written first, with the state as it was; the lease is cleared after it.
  EXPECT_TRUE(fwtest::eventually([&] { return rig.state().lease.empty(); }));
}

TEST(PetWatchdog, ACheckThatCannotRunEndsTheWatchInTheLog) {
  PetRig rig;
  const std::string lease = rig.claim();
  {
    auto guard = states(rig.h).pet.lock();
    guard->poison();
  }
  rig.pass_throttle();
  (void)runtime::spawn(rig.app.rt, lease_watchdog(rig.h, lease));
  next_check(rig);
  EXPECT_TRUE(
      fwtest::eventually([&] { return !rig.logged().empty() && rig.logged().back() == "WatchFailed"; }));
}

TEST(PetWatchdog, AQuitWhileItSleepsEndsTheWatchWithoutAPanic) {
  PetRig rig;
  const std::string lease = rig.claim();
  auto watching = runtime::spawn(rig.app.rt, lease_watchdog(rig.h, lease));
  ASSERT_TRUE(rig.time->wait_for_sleepers(1));
  // The quit: the loop ends and the application's states go while the watchdog sleeps.
  rig.h.exit(0);
  ASSERT_NE(rig.app.app->wait(), -1);
  rig.time->advance(watch_period);
  // Its check can no longer run; the watch ends there, with nothing left to log the failure in.
  auto ended = watching.wait();
  EXPECT_TRUE(ended) << ended.error().message;
}

}  // namespace
