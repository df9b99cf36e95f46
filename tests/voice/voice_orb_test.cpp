// The voice orb: where it is placed on each kind of screen, and its show, hide and update on a
// headless application.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "voice/voice_orb.hpp"
#include "voice_rig.hpp"

namespace {

using namespace voicetest;
using framework::Monitor;
using voice_orb::Target;

Monitor screen(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t work_h,
               double s) {
  return {.name = "m", .area = {x, y, w, h}, .work_area = {x, y, w, work_h}, .scale_factor = s};
}

TEST(VoiceOrb, PlacementOnEachKindOfScreen) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::string name;
    Monitor monitor;
    std::int32_t cx, cy;
    bool force;
    Target target;
  };
  const std::vector<Row> rows = {
      {"a new orb at scale 1", screen(0, 0, 1920, 1080, 1040, 1), 0, 0, true, {1632, 948, 272, 76, true}},
      {"a new orb at scale 1.5",
       screen(0, 0, 2560, 1440, 1400, 1.5),
       0,
       0,
       true,
       {2128, 1262, 408, 114, true}},
      {"inside the box it stays",
       screen(0, 0, 1920, 1080, 1040, 1),
       700,
       500,
       false,
       {700, 500, 272, 76, false}},
      {"forced, it goes back", screen(0, 0, 1920, 1080, 1040, 1), 700, 500, true, {1632, 948, 272, 76, true}},
      {"beyond the box it comes back",
       screen(0, 0, 1920, 1080, 1040, 1),
       1700,
       948,
       false,
       {1632, 948, 272, 76, true}},
      {"above the top margin", screen(0, 0, 1920, 1080, 1040, 1), 700, 15, false, {1632, 948, 272, 76, true}},
      {"on a second screen to the left",
       screen(-1280, 0, 1280, 1024, 984, 1),
       10,
       10,
       false,
       {-288, 892, 272, 76, true}},
      // A work area narrower than the orb and two margins: only the left margin counts as inside.
      {"a narrow work area", screen(100, 0, 250, 1080, 1040, 1), 100, 948, false, {116, 948, 272, 76, true}},
      {"a narrow work area, at the margin",
       screen(100, 0, 250, 1080, 1040, 1),
       116,
       948,
       false,
       {116, 948, 272, 76, false}},
      {"a low work area", screen(0, 0, 1920, 80, 80, 1), 1632, 16, false, {1632, 16, 272, 76, false}},
      // Without a scale, the orb has no size and no margin.
      {"a NaN scale", screen(0, 0, 1920, 1080, 1040, nan), 0, 0, true, {1920, 1040, 0, 0, true}},
      {"a huge scale saturates",
       screen(0, 0, 1920, 1080, 1040, 1e12),
       0,
       0,
       true,
       {2147483647, 2147483647, 4294967295u, 4294967295u, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(voice_orb::target_on(row.monitor, row.cx, row.cy, row.force), row.target);
  }
}

TEST(VoiceOrb, TheWindowIsAFloatingBarThatNeverTakesTheFocus) {
  const auto o = voice_orb::window_options();
  EXPECT_EQ(o.title, "Voice");
  EXPECT_EQ(o.inner_size, (framework::Size{272, 76}));
  EXPECT_FALSE(o.resizable || o.decorations || o.shadow || o.focus || o.focusable || o.visible);
  EXPECT_TRUE(o.always_on_top && o.skip_taskbar && o.visible_on_all_workspaces && o.webview.transparent);
  EXPECT_FALSE(o.webview.focused);
  // The application windows' engine settings are not the orb's.
  EXPECT_TRUE(o.webview.additional_browser_args.empty());
  EXPECT_FALSE(o.webview.data_directory);
}

struct OrbRig : Rig {
  std::expected<void, std::string> show() {
    auto r = runtime::block_on(rt, voice_orb::show(app.handle));
    return r ? *r : std::unexpected(std::string("join error"));
  }
  std::expected<void, std::string> hide() {
    auto r = runtime::block_on(rt, voice_orb::hide(app.handle));
    return r ? *r : std::unexpected(std::string("join error"));
  }
  framework::WindowSnapshot orb() const { return *framework::Window(app.handle, "voice-orb").snapshot(); }
};

TEST(VoiceOrb, ShowCreatesAndPlacesItHideKeepsIt) {
  OrbRig rig;
  EXPECT_TRUE(rig.hide());
  EXPECT_FALSE(rig.app.handle.get_window("voice-orb"));

  ASSERT_TRUE(rig.show());
  auto orb = rig.orb();
  EXPECT_TRUE(orb.visible);
  EXPECT_FALSE(orb.focused);
  EXPECT_EQ(orb.url, "http://app.localhost/voice-status.html");
  EXPECT_EQ(orb.position, (framework::Position{1632, 948}));
  EXPECT_TRUE(framework::Window(rig.app.handle, "main").is_focused().value_or(false));

  // Dragged inside the box, it keeps its place across hide and show.
  ASSERT_TRUE(framework::Window(rig.app.handle, "voice-orb").set_position({900, 600}));
  ASSERT_TRUE(rig.hide());
  EXPECT_FALSE(rig.orb().visible);
  ASSERT_TRUE(rig.show());
  EXPECT_EQ(rig.orb().position, (framework::Position{900, 600}));

  // The main window moved to another screen: the next show brings the orb there.
  framework::set_monitors(rig.app.handle,
                          {screen(0, 0, 1920, 1080, 1040, 1), screen(1920, 0, 2560, 1440, 1400, 1.5)});
  ASSERT_TRUE(framework::Window(rig.app.handle, "main").set_position({2200, 100}));
  ASSERT_TRUE(rig.show());
  EXPECT_EQ(rig.orb().position, (framework::Position{1920 + 2128, 1262}));
  EXPECT_EQ(rig.app.handle.windows().size(), 2u);
}

TEST(VoiceOrb, WithoutAMainWindowTheOrbsOwnScreenCounts) {
  OrbRig rig;
  // Another window keeps the application running once the main one is gone.
  ASSERT_TRUE(rig.app.handle.create_window("other", framework::WebviewUrl::app("index.html")));
  ASSERT_TRUE(framework::Window(rig.app.handle, "main").destroy());
  framework::set_monitors(rig.app.handle, {screen(0, 0, 1280, 720, 680, 1)});
  ASSERT_TRUE(rig.show());
  EXPECT_EQ(rig.orb().position, (framework::Position{1280 - 272 - 16, 680 - 76 - 16}));
  // No screen at all: shown where it is.
  framework::set_monitors(rig.app.handle, {});
  ASSERT_TRUE(framework::Window(rig.app.handle, "voice-orb").set_position({5, 5}));
  ASSERT_TRUE(rig.show());
  EXPECT_EQ(rig.orb().position, (framework::Position{5, 5}));
}

TEST(VoiceOrb, UpdateReachesTheOrbOnlyOnceItExists) {
  OrbRig rig;
  std::mutex m;
  std::vector<framework::Event> seen;
  rig.app.handle.listen("voice-orb-update", [&](const framework::Event& e) {
    std::lock_guard lock(m);
    seen.push_back(e);
  });
  EXPECT_TRUE(voice_orb::update(rig.app.handle, 0.5, "listening"));
  ASSERT_TRUE(fwtest::eventually([&] {
    std::lock_guard lock(m);
    return seen.size() == 1;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(seen[0].target, "voice-orb");
  const auto& payload = seen[0].payload.as_object();
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload.begin()->key(), "level");
  EXPECT_EQ(payload.at("level").as_double(), 0.5);
  EXPECT_EQ(payload.at("state"), "listening");
}

}  // namespace
