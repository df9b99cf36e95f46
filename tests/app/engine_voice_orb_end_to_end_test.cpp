// The voice orb in the page engine under a window manager, as the desktop shows it: a 272 x 76 bar
// at the bottom-right of the work area, drawn with the screen's translucent visual so that its page's
// transparent margin shows what lies below, on every workspace, and never the active window: a click
// on it leaves the keyboard with the window the user was typing in.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine_rig.hpp"
#include "os_x11/x_client.hpp"

namespace engine_voice_orb_end_to_end {

using namespace apptest;

// A line's value from xwininfo's answer ("  Depth: 24" → "24"); empty when it is not there.
std::string field(const std::string& info, const std::string& name) {
  const auto at = info.find("  " + name + ": ");
  if (at == std::string::npos)
    return {};
  const auto from = at + name.size() + 4;
  return info.substr(from, info.find('\n', from) - from);
}

TEST(EngineVoiceOrb, TheOrbIsASmallTranslucentBarOnEveryWorkspaceThatAClickDoesNotActivate) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = true, .window_manager = true);
  LYCEO_REQUIRE_TOOL("xdotool");
  LYCEO_REQUIRE_TOOL("xwininfo");
  EngineProgram engine(display);
  ASSERT_TRUE(engine.failure.empty()) << engine.failure;
  ASSERT_TRUE(main_window_shows(*engine.driver)) << engine.rig.errors();
  auto x = xtest::Client::connect(display.name());
  ASSERT_TRUE(x) << x.error();

  // The window the user is typing in: another client's, active.
  auto other = xtest::App::start(display.name(), {{.net_name = "Typing here", .input = true}});
  ASSERT_TRUE(other) << other.error();
  const std::uint32_t typing = other->windows().at(0);
  ASSERT_TRUE(xtest::Client::eventually([&] { return x->managed(typing); }, 20s));
  // The main window, mapped and focused a moment after it shows, may take the focus back meanwhile.
  auto make_typing_active = [&] {
    return xtest::Client::eventually(
        [&] {
          if (x->active_window() == typing)
            return true;
          x->activate(typing);
          return false;
        },
        20s);
  };
  ASSERT_TRUE(make_typing_active());

  EXPECT_EQ(ok(*engine.driver, "main", "voice_orb_show"), nullptr);
  const std::string orb = window_titled(display, "Voice");
  ASSERT_FALSE(orb.empty()) << "the orb was never mapped";
  const std::uint32_t orb_id = std::stoul(orb);

  // Its size and place: 272 x 76 (scale 1), 16 px from the right and bottom of the work area. The
  // window manager may place it first and take the program's move a moment later.
  const auto area = x->cards(x->root(), "_NET_WORKAREA");
  ASSERT_GE(area.size(), 4u);
  const std::int32_t want_x = std::int32_t(area[0] + area[2]) - 272 - 16;
  const std::int32_t want_y = std::int32_t(area[1] + area[3]) - 76 - 16;
  xtest::Geometry at;
  EXPECT_TRUE(xtest::Client::eventually(
      [&] {
        at = x->geometry(orb_id);
        return at.width == 272 && at.height == 76 && at.x == want_x && at.y == want_y;
      },
      20s))
      << at.width << "x" << at.height << " at " << at.x << "," << at.y << "; wanted 272x76 at " << want_x
      << "," << want_y;

  // The driver lists it, and its webview, at the size shown.
  {
    const auto listed = windows_of(*engine.driver).at("voice-orb");
    EXPECT_EQ(listed.at("width").to_number<int>(), 272);
    EXPECT_EQ(listed.at("height").to_number<int>(), 76);
    const auto& webview = listed.at("webviews").as_array().at(0).as_object();
    EXPECT_EQ(webview.at("width").to_number<int>(), 272);
    EXPECT_EQ(webview.at("height").to_number<int>(), 76);
  }

  // Drawn with the screen's 32-bit visual, the one a compositor blends.
  auto info = displaytest::run_tool({"xwininfo", "-id", orb}, display.environment(), 10s);
  ASSERT_TRUE(info && info->exit_code == 0) << (info ? info->err : info.error());
  EXPECT_EQ(field(info->out, "Depth"), "32") << info->out;

  // On every workspace.
  EXPECT_TRUE(xtest::Client::eventually(
      [&] {
        const auto desktop = x->cards(orb_id, "_NET_WM_DESKTOP");
        return desktop.size() == 1 && desktop[0] == 0xFFFFFFFFu;
      },
      20s))
      << "the orb's workspace: " << ::testing::PrintToString(x->cards(orb_id, "_NET_WM_DESKTOP"));

  // A click on it, in its transparent margin (the page has nothing there to answer it), leaves the
  // other client's window active. (Not "mousemove --sync": it waits for ever where the pointer is
  // there already.)
  EXPECT_NE(x->active_window(), orb_id) << "the orb took the focus when shown";
  ASSERT_TRUE(make_typing_active());
  auto clicked = displaytest::run_tool(
      {"xdotool", "mousemove", std::to_string(at.x + 2), std::to_string(at.y + 2), "click", "1"},
      display.environment(), 10s);
  ASSERT_TRUE(clicked && clicked->exit_code == 0) << (clicked ? clicked->err : clicked.error());
  // Once the window manager has answered a question asked after the click, it has handled the click.
  ASSERT_TRUE(x->window_manager_answers(10s));
  x->sync();
  EXPECT_NE(x->active_window(), orb_id) << "the click made the orb the active window";
  EXPECT_EQ(x->active_window(), typing)
      << "the active window after the click: " << x->active_window() << "; the orb is " << orb_id;
  const auto hints = x->cards(orb_id, "WM_HINTS");
  ASSERT_GE(hints.size(), 2u);
  EXPECT_TRUE((hints[0] & 1u) && hints[1] == 0) << "the orb asks for the keyboard (WM_HINTS input)";
  const auto protocols = x->cards(orb_id, "WM_PROTOCOLS");
  EXPECT_EQ(std::count(protocols.begin(), protocols.end(), x->atom("WM_TAKE_FOCUS")), 0)
      << "the orb offers to take the focus (WM_TAKE_FOCUS)";
}

}  // namespace engine_voice_orb_end_to_end
