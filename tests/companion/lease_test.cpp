// The lease protocol through the companion's commands: the claim's fixed answer, syncs refused and
// accepted with their pet log codes, the 45-second life on virtual time, the pet window's creation,
// placement, update and read, the image rule, failed window steps, and the failed pet state lock.

#include "pet_rig.hpp"

#include <cctype>

#include "png_fixture.hpp"

namespace {

using namespace pettest;
using namespace companion_window;
using ipctest::err;
using ipctest::ok;

TEST(PetClaim, TheCommandAnswersTheMacosSentenceAndTouchesNothing) {
  PetRig rig;
  ASSERT_TRUE(rig.h.create_window("main-2", framework::WebviewUrl::app("/index.html")));
  EXPECT_EQ(rig.app.call("companion_window_claim"), err("Desktop pets currently require macOS"));
  EXPECT_EQ(rig.app.call("companion_window_claim", json::object{}, "main-2"),
            err("This window cannot access the desktop pet"));
  EXPECT_TRUE(rig.state().lease.empty());
  EXPECT_TRUE(rig.logged().empty());
  EXPECT_FALSE(rig.h.get_window(pet_label));
}

TEST(PetSync, WithoutALeaseEverySyncIsRefusedAndLogged) {
  PetRig rig;
  ASSERT_TRUE(rig.h.create_window("main-2", framework::WebviewUrl::app("/index.html")));
  for (std::string lease : {"", "00000000-0000-4000-8000-000000000000"}) {
    EXPECT_EQ(rig.sync(lease, basic_payload), err("The pet belongs to an expired conversation scope"));
    rig.pass_throttle();
  }
  EXPECT_EQ(rig.logged(),
            (std::vector<std::string>{"SyncLease", "SyncDispatch", "SyncLease", "SyncDispatch"}));
  // No lease held: every flag of the refused sync's entry is false.
  EXPECT_NE(rig.log_text().find("event=SyncLease lease=false payload=false voice=false expanded=false\n"),
            std::string::npos);
  EXPECT_EQ(rig.sync("", R"({"selected":"tansy","name":"Tansy","size":47,"tasks":[]})"),
            err("The desktop pet presentation is invalid"));
  EXPECT_EQ(rig.app.call("companion_window_sync",
                         json::object{{"lease", ""}, {"payload", json::parse(basic_payload)}}, "main-2"),
            err("This window cannot access the desktop pet"));
  EXPECT_EQ(rig.logged(), (std::vector<std::string>{"SyncLease", "SyncDispatch", "SyncLease", "SyncDispatch",
                                                    "SyncPayload", "SyncCaller"}));
  EXPECT_FALSE(rig.h.get_window(pet_label));
  EXPECT_EQ(rig.app.call("companion_window_read"), err("This window cannot access the desktop pet"));
}

TEST(PetSync, AClaimedLeaseShowsThePetAndLivesFortyFiveSeconds) {
  PetRig rig;
  const std::string lease = rig.claim();
  EXPECT_EQ(lease.size(), 36u);
  EXPECT_EQ(lease[14], '4');
  EXPECT_EQ(rig.logged(), (std::vector<std::string>{"Replaced", "Claimed"}));

  ASSERT_EQ(rig.sync(lease, basic_payload), ok(nullptr));
  auto pet = rig.h.get_window(pet_label);
  ASSERT_TRUE(pet);
  auto snap = pet->snapshot();
  EXPECT_TRUE(snap->visible);
  EXPECT_FALSE(snap->decorations);
  EXPECT_EQ(snap->title, "Brevaro Pet");
  EXPECT_EQ(snap->url, "http://app.localhost/companion-window.html");
  // Size 80 on the 1920 x 1080 display: 96 x 96, a margin from the right, three from the bottom.
  EXPECT_EQ(snap->size, (framework::Size{96, 96}));
  EXPECT_EQ(snap->position, (framework::Position{1804, 924}));
  EXPECT_EQ(rig.count_in(pet_label, "brevaro:companion-window-changed"), 1u);
  EXPECT_EQ(rig.count_in(pet_label, lease), 1u);
  EXPECT_EQ(rig.logged(), (std::vector<std::string>{"Replaced", "Claimed", "Shown"}));
  // The pet's page never leaves it.
  ASSERT_TRUE(
      rig.h.get_webview(pet_label)->navigate(framework::WebviewUrl::external("https://example.com/")));
  EXPECT_EQ(rig.h.get_webview(pet_label)->url(), "http://app.localhost/companion-window.html");

  // The pet reads what it shows.
  auto read = rig.app.call("companion_window_read", json::object{}, pet_label);
  ASSERT_TRUE(read.ok) << read;
  EXPECT_EQ(read.value.at("lease"), json::value(lease));
  EXPECT_EQ(read.value.at("payload").at("tasks").at(0).at("id"), json::value("t1"));
  EXPECT_EQ(read.value.at("expanded"), json::value(false));

  // 44.9 s after the last renewal the lease still holds and the sync renews it; 45.0 s after that it
  // has expired.
  rig.time->advance(44900ms);
  EXPECT_EQ(rig.sync(lease, basic_payload), ok(nullptr));
  rig.time->advance(45s);
  EXPECT_EQ(rig.sync(lease, basic_payload), err("The pet belongs to an expired conversation scope"));
  EXPECT_EQ(rig.on_main([&] { return check_lease(rig.h, lease); }),
            std::unexpected(std::string(expired_scope_text)));

  // The pet's read finds it expired: the pet is hidden and the snapshot is the empty one.
  read = rig.app.call("companion_window_read", json::object{}, pet_label);
  EXPECT_EQ(read, ok(json::parse(R"({"lease":"","payload":null,"expanded":false})")));
  EXPECT_FALSE(rig.h.get_window(pet_label)->snapshot()->visible);
  const auto events = rig.logged();
  EXPECT_EQ(events.back(), "ReadExpired");
  // Just before it disappeared, the page received the cleared snapshot.
  EXPECT_NE(rig.scripts(pet_label).back().find(R"({"lease":"","payload":null,"expanded":false})"),
            std::string::npos);
}

TEST(PetSync, TheImageRuleAndTheLeaseCheckKeepTheStoredPayload) {
  PetRig rig;
  const std::string lease = rig.claim();
  ASSERT_EQ(rig.sync(lease, basic_payload), ok(nullptr));
  const std::string custom =
      R"({"selected":"custom","name":"Mine","size":80,"tasks":[],"image":")" + Png{}.url() + "\"}";
  rig.pass_throttle();
  rig.time->advance(10s);
  EXPECT_EQ(rig.sync(lease, custom), err("Desktop pets currently require macOS"));
  EXPECT_EQ(rig.state().payload->selected, "tansy");
  EXPECT_EQ(rig.logged().back(), "SyncDispatch");
  EXPECT_EQ(rig.logged()[rig.logged().size() - 2], "SyncImage");
  // Not renewed by the refused sync: 35 s more ends the lease.
  rig.time->advance(35s);
  EXPECT_EQ(rig.sync(lease, basic_payload), err("The pet belongs to an expired conversation scope"));
  // A lease in other letter case is another lease.
  const std::string fresh = rig.claim();
  std::string upper = fresh;
  for (auto& c : upper)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(rig.sync(upper, basic_payload), err("The pet belongs to an expired conversation scope"));
}

TEST(PetSync, AFailedWindowStepHidesThePetAndEndsTheLease) {
  PetRig rig;
  std::string lease = rig.claim();
  rig.backend->refuse(framework::WindowRequest::show, std::string(pet_label));
  EXPECT_EQ(rig.sync(lease, basic_payload), err("The desktop pet could not be shown"));
  EXPECT_TRUE(rig.state().lease.empty());
  EXPECT_FALSE(rig.state().payload);
  auto events = rig.logged();
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"SyncShow", "SyncDispatch"}));
  EXPECT_EQ(rig.sync(lease, basic_payload), err("The pet belongs to an expired conversation scope"));

  // The window cannot tell whether it shows: step 22.
  rig.backend->allow_all();
  rig.pass_throttle();
  lease = rig.claim();
  rig.backend->refuse(framework::WindowRequest::is_visible, std::string(pet_label));
  EXPECT_EQ(rig.sync(lease, basic_payload), err("The desktop pet is not visible"));
  EXPECT_TRUE(rig.state().lease.empty());
  EXPECT_NE(rig.log_text().find("event=SyncVisibility"), std::string::npos);
}

TEST(PetState, AFailedLockAnswersUnavailableAndTheLogStillWrites) {
  PetRig rig;
  {
    auto guard = states(rig.h).pet.lock();
    ASSERT_TRUE(guard);
    guard->poison();
  }
  EXPECT_EQ(rig.on_main([&] { return claim_on_main_thread(rig.h, rig.webview("main")); }),
            std::unexpected(std::string(state_unavailable_text)));
  EXPECT_EQ(rig.sync("x", basic_payload), err("The pet state is unavailable"));
  EXPECT_EQ(rig.on_main([&] { return hide_window(rig.h, PetLogEvent::RendererHide); }),
            std::unexpected(std::string(state_unavailable_text)));
  // The claim's hiding, the sync's lease check and the hiding each wrote their entry, flags false.
  EXPECT_EQ(rig.logged(),
            (std::vector<std::string>{"Replaced", "SyncLease", "SyncDispatch", "RendererHide"}));
  EXPECT_EQ(rig.log_text().find("lease=true"), std::string::npos);
}

TEST(PetWindow, PlacementWorkedExamples) {
  using framework::Monitor;
  struct Case {
    Monitor monitor;
    framework::Size outer;
    framework::Position at;
    std::uint16_t size;
    bool expanded, created;
    PetPlacement expected;
  };
  const Monitor hd{.area = {0, 0, 1920, 1080}, .scale_factor = 1.0};
  const Monitor hd15{.area = {0, 0, 1920, 1080}, .scale_factor = 1.5};
  const std::vector<Case> cases = {
      {hd, {96, 96}, {0, 0}, 80, false, true, {1804, 924, 96, 96}},
      {hd, {96, 96}, {0, 0}, 128, false, true, {1756, 876, 144, 144}},
      {hd, {96, 96}, {0, 0}, 48, false, true, {1804, 924, 96, 96}},  // 48 is drawn as 80
      {hd15, {96, 96}, {0, 0}, 80, true, true, {1404, 360, 486, 630}},
      // Expanding keeps the bottom-right corner; collapsing brings it back.
      {hd, {96, 96}, {1804, 924}, 80, true, false, {1576, 600, 324, 420}},
      {hd, {324, 420}, {1576, 600}, 80, false, false, {1804, 924, 96, 96}},
      // Dragged off the display: pulled back a margin inside.
      {hd, {96, 96}, {1900, 1070}, 80, false, false, {1804, 964, 96, 96}},
      {hd, {96, 96}, {-500, -500}, 80, false, false, {20, 20, 96, 96}},
      // Larger than the display less two margins: at the top-left margins.
      {Monitor{.area = {100, 50, 300, 300}, .scale_factor = 1.0},
       {96, 96},
       {0, 0},
       80,
       true,
       true,
       {120, 70, 324, 420}},
      // A second display to the right.
      {Monitor{.area = {1920, 0, 1280, 720}, .scale_factor = 1.0},
       {96, 96},
       {0, 0},
       80,
       false,
       true,
       {3084, 564, 96, 96}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pet_placement(c.monitor, c.outer, c.at, c.size, c.expanded, c.created), c.expected)
        << c.at.x << "," << c.at.y << " size " << c.size;
}

// The pet floats over every workspace, see-through, and takes no focus when shown.
TEST(PetWindow, TheWindowIsASeeThroughFloaterOnEveryWorkspace) {
  const auto o = pet_window_options();
  EXPECT_EQ(o.inner_size, (framework::Size{96, 96}));
  EXPECT_TRUE(o.always_on_top && o.skip_taskbar && o.visible_on_all_workspaces && o.webview.transparent);
  EXPECT_FALSE(o.resizable || o.decorations || o.shadow || o.focus || o.visible || o.webview.focused);
  EXPECT_TRUE(o.focusable);  // the framework's default: a click on the pet may give it the focus
}

}  // namespace
