// The voice orb in the page engine under a window manager, as the desktop shows it: a 272 x 76 bar
// at the bottom-right of the work area, drawn with the screen's translucent visual so that its page's
// transparent margin shows what lies below, on every workspace, and never the active window: a click
// on it leaves the keyboard with the window the user was typing in. With a compositing manager, what
// the screen shows in the orb's place is checked pixel by pixel.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine_rig.hpp"
#include "os_x11/x_client.hpp"
#include "support/png.hpp"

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

// A rectangle of the screen, in root coordinates.
struct Box {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool holds(std::int32_t px, std::int32_t py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
};

std::string hex(std::uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", rgb);
  return text;
}

// How much of `inside` (less `except`) a screenshot shows in `colour`, and the most common other
// colour there, for the message.
struct Share {
  std::size_t pixels = 0;
  std::size_t matching = 0;
  std::uint32_t other = 0;
  std::size_t other_count = 0;
  double fraction() const { return pixels ? double(matching) / double(pixels) : 0.0; }
  std::string text() const {
    return std::to_string(matching) + " of " + std::to_string(pixels) + " pixels" +
           (other_count ? ", the most common other " + hex(other) + " (" + std::to_string(other_count) + ")"
                        : std::string());
  }
};

Share share_of(const testpng::Decoded& shot, const Box& inside, std::uint32_t colour,
               const Box& except = {}) {
  Share share;
  std::map<std::uint32_t, std::size_t> others;
  const auto width = std::int32_t(shot.ihdr.width), height = std::int32_t(shot.ihdr.height);
  for (std::int32_t y = std::max(inside.y, 0); y < std::min(inside.y + inside.height, height); ++y)
    for (std::int32_t x = std::max(inside.x, 0); x < std::min(inside.x + inside.width, width); ++x) {
      if (except.holds(x, y))
        continue;
      const std::uint8_t* p = &shot.pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
      const std::uint32_t rgb = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      ++share.pixels;
      if (rgb == colour)
        ++share.matching;
      else
        ++others[rgb];
    }
  for (const auto& [rgb, count] : others)
    if (count > share.other_count) {
      share.other = rgb;
      share.other_count = count;
    }
  return share;
}

// With a compositing manager, the orb's place on the screen shows the window below it wherever the
// page draws nothing, and the page's own colour where it draws (a depth-24 window would cover the
// window below with an opaque box).
TEST(EngineVoiceOrb, WithACompositorTheWindowBelowShowsThroughWhereTheOrbsPageDrawsNothing) {
  LYCEO_REQUIRE_OWN_DISPLAY(display, .session_bus = true, .window_manager = true, .compositor = true);
  LYCEO_REQUIRE_TOOL("xdotool");
  LYCEO_REQUIRE_TOOL("import");
  auto x = xtest::Client::connect(display.name());
  ASSERT_TRUE(x) << x.error();

  // Where the orb goes: 272 x 76, 16 px from the right and bottom of the work area.
  const auto area = x->cards(x->root(), "_NET_WORKAREA");
  ASSERT_GE(area.size(), 4u);
  const Box orb_box{std::int32_t(area[0] + area[2]) - 272 - 16, std::int32_t(area[1] + area[3]) - 76 - 16,
                    272, 76};

  // Below it, another client's window of one colour, larger than the orb all round, kept above the
  // program's main window (the orb is shown later, so it is above this one).
  constexpr std::uint32_t below = 0x1f8a4c;
  constexpr std::int16_t margin = 40;
  const xtest::NewWindow under{.net_name = "Below the orb",
                               .states = {"_NET_WM_STATE_ABOVE"},
                               .input = false,
                               .background = below,
                               .x = std::int16_t(orb_box.x - margin),
                               .y = std::int16_t(orb_box.y - margin),
                               .width = std::uint16_t(orb_box.width + 2 * margin),
                               .height = std::uint16_t(orb_box.height + 2 * margin)};
  const std::uint32_t under_id = x->make(under, false);
  // Placed where it asks to be (USPosition | USSize), not where the window manager would put it.
  x->set_property(under_id, "WM_NORMAL_HINTS",
                  {3u, std::uint32_t(under.x), std::uint32_t(under.y), under.width, under.height, 0, 0, 0, 0,
                   0, 0, 0, 0, 0, 0, 0, 0, 1u /* NorthWest */},
                  "WM_SIZE_HINTS");
  x->map(under_id);
  ASSERT_TRUE(xtest::Client::eventually([&] { return x->managed(under_id); }, 20s));
  xtest::Geometry placed;
  ASSERT_TRUE(xtest::Client::eventually(
      [&] {
        placed = x->geometry(under_id);
        return placed.x <= orb_box.x && placed.y <= orb_box.y &&
               placed.x + std::int32_t(placed.width) >= orb_box.x + orb_box.width &&
               placed.y + std::int32_t(placed.height) >= orb_box.y + orb_box.height;
      },
      20s))
      << "the window below is at " << placed.x << "," << placed.y << " " << placed.width << "x"
      << placed.height << "; it should cover " << orb_box.x << "," << orb_box.y << " " << orb_box.width << "x"
      << orb_box.height;

  EngineProgram engine(display);
  ASSERT_TRUE(engine.failure.empty()) << engine.failure;
  ASSERT_TRUE(main_window_shows(*engine.driver)) << engine.rig.errors();
  EXPECT_EQ(ok(*engine.driver, "main", "voice_orb_show"), nullptr);
  const std::string orb = window_titled(display, "Voice");
  ASSERT_FALSE(orb.empty()) << "the orb was never mapped";
  const std::uint32_t orb_id = std::stoul(orb);
  xtest::Geometry at;
  ASSERT_TRUE(xtest::Client::eventually(
      [&] {
        at = x->geometry(orb_id);
        return at.width == 272 && at.height == 76 && at.x == orb_box.x && at.y == orb_box.y;
      },
      20s))
      << at.width << "x" << at.height << " at " << at.x << "," << at.y;

  // The orb's page draws nothing itself (an empty element on a transparent page): a block of one
  // opaque colour in it stands for what it draws, so that the check also sees the orb itself on the
  // screen, above the window below.
  constexpr std::uint32_t drawn = 0xdc1e28;
  const Box block{orb_box.x + 120, orb_box.y + 20, 40, 36};
  const std::string draw =
      "(() => { let block = document.getElementById('drawn-by-the-test');"
      " if (!block) { block = document.createElement('div'); block.id = 'drawn-by-the-test';"
      " (document.body || document.documentElement).appendChild(block); }"
      " Object.assign(block.style, {position: 'fixed', left: '120px', top: '20px', width: '40px',"
      " height: '36px', margin: '0', background: '" +
      hex(drawn) + "'}); return 'drawn'; })()";

  // The compositor paints a moment after the page does: the screen is looked at until it shows both
  // (the block inset by 2 px, the rest of the orb's place 2 px clear of the block). The block is
  // drawn again before each look: the first document the web view answers from may be replaced by
  // the page's own once it has loaded.
  const Box block_inside{block.x + 2, block.y + 2, block.width - 4, block.height - 4};
  const Box around_block{block.x - 2, block.y - 2, block.width + 4, block.height + 4};
  Share through, covered;
  std::string problem = "no screenshot taken";
  const auto end = std::chrono::steady_clock::now() + 30s;
  json::value answered;
  do {
    answered = answer_of(*engine.driver, "voice-orb", draw);
    auto png = display.screenshot();
    if (answered != json::value("drawn")) {
      problem = "the orb's page did not take the block: " + json::serialize(answered);
    } else if (!png) {
      problem = png.error();
    } else if (auto shot = testpng::decode(*png, SPNG_FMT_RGB8); !shot) {
      problem = "the screenshot is no PNG: " + shot.error();
    } else {
      problem.clear();
      through = share_of(*shot, orb_box, below, around_block);
      covered = share_of(*shot, block_inside, drawn);
      if (through.matching == through.pixels && covered.matching == covered.pixels)
        break;
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_TRUE(problem.empty()) << problem;
  EXPECT_EQ(through.matching, through.pixels) << "where the orb's page draws nothing, the screen shows "
                                              << hex(below) << " (the window below) in " << through.text();
  EXPECT_GT(through.pixels, 0u);
  EXPECT_EQ(covered.matching, covered.pixels)
      << "where the orb's page draws, the screen shows its " << hex(drawn) << " in " << covered.text();
  EXPECT_GT(covered.pixels, 0u);
}

}  // namespace engine_voice_orb_end_to_end
