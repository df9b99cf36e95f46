// The development pages in the page engine, through the real program on a private display: a person
// types into the sign-in window's form (the keys go to the X server, as a keyboard's would), a wrong
// password is refused with the error shown under the form, the right one signs the student in and
// the main window opens; screenshots of both windows are checked for what they show.

#include <signal.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "engine_rig.hpp"
#include "support/png.hpp"

namespace engine_front_end {

using namespace apptest;
using displaytest::run_tool;

constexpr std::string_view kFirstPaintOfSignIn = "first paint of lyceo-sign-in after ";

// The visible top-level windows whose role (the program's window label) is `label`.
std::vector<std::string> windows_with_role(std::string_view label) {
  std::vector<std::string> out;
  auto listed = run_tool({"xdotool", "search", "--onlyvisible", "--name", "."});
  if (!listed || listed->exit_code != 0)
    return out;
  std::istringstream ids(listed->out);
  for (std::string id; std::getline(ids, id);) {
    auto role = run_tool({"xprop", "-id", id, "WM_WINDOW_ROLE"});
    if (role && role->exit_code == 0 && role->out.find("\"" + std::string(label) + "\"") != std::string::npos)
      out.push_back(id);
  }
  return out;
}

std::optional<std::string> wait_for_window(std::string_view label, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto found = windows_with_role(label); !found.empty())
      return found.front();
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// The pixels of the error line's colour (a clear red, as anti-aliased text leaves it).
std::size_t red_pixels(const std::vector<std::uint8_t>& png) {
  auto decoded = testpng::decode(png, SPNG_FMT_RGB8);
  if (!decoded)
    return 0;
  std::size_t red = 0;
  for (std::size_t i = 0; i + 2 < decoded->pixels.size(); i += 3) {
    const int r = decoded->pixels[i], g = decoded->pixels[i + 1], b = decoded->pixels[i + 2];
    if (r > 140 && g < 100 && b < 100)
      ++red;
  }
  return red;
}

bool type(const std::string& window, const std::vector<std::vector<std::string>>& steps) {
  auto activated = run_tool({"xdotool", "windowactivate", "--sync", window});
  if (!activated || activated->exit_code != 0)
    return false;
  for (const auto& step : steps) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), step.begin(), step.end());
    auto done = run_tool(argv);
    if (!done || done->exit_code != 0)
      return false;
  }
  return true;
}

template <typename Check>
bool eventually(Check check, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check())
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

TEST(EngineFrontEnd, APersonSignsInOnTheSignInPageAndTheWorkspaceOpens) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = true, .window_manager = true);
  SignInRig rig;
  run_in_the_engine(rig.vars, display);
  rig.vars.erase("BREVARO_DRIVER_SOCKET");
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());

  ASSERT_TRUE(eventually([&] {
    return log_text_with(rig.dir, kFirstPaintOfSignIn).find(kFirstPaintOfSignIn) != std::string::npos;
  })) << rig.errors();
  auto sign_in = wait_for_window("lyceo-sign-in", 60s);
  ASSERT_TRUE(sign_in) << rig.errors();

  // The page has painted its first frame; the window shows it once the engine's process has drawn
  // that frame into it, a moment later (seconds on a busy machine).
  std::expected<std::vector<std::uint8_t>, std::string> before;
  EXPECT_TRUE(eventually([&] {
    before = display.screenshot(*sign_in);
    return before && displaytest::NotBlank(*before);
  }));
  ASSERT_TRUE(before) << before.error();
  EXPECT_TRUE(displaytest::NotBlank(*before));
  EXPECT_EQ(red_pixels(*before), 0u);

  // The user name field has the focus when the page comes; a wrong password first.
  ASSERT_TRUE(type(*sign_in, {{"type", "--delay", "15", "alice_01"},
                              {"key", "Tab"},
                              {"type", "--delay", "15", "not the password"},
                              {"key", "Return"}}));
  ASSERT_TRUE(eventually([&] { return rig.account.requests("/api/auth/sign-in/username").size() == 1; }))
      << rig.errors();
  // The refusal is shown under the form, and the program stays at the gate.
  EXPECT_TRUE(eventually(
      [&] {
        auto shot = display.screenshot(*sign_in);
        return shot && red_pixels(*shot) > 20;
      },
      60s));
  EXPECT_TRUE(windows_with_role("main").empty());

  // The password field has the focus again: the right password signs the student in.
  ASSERT_TRUE(type(*sign_in, {{"type", "--delay", "15", "correct horse"}, {"key", "Return"}}));
  auto main_window = wait_for_window("main", 60s);
  ASSERT_TRUE(main_window) << rig.errors();
  EXPECT_EQ(rig.account.requests("/api/auth/sign-in/username").size(), 2u);

  // The workspace page shows the signed-in session and the connected local service (it logs what it
  // shows), and its window is painted.
  for (const char* line : {"workspace page: session signedIn", "workspace page: local service connected"})
    EXPECT_TRUE(eventually([&] { return log_text_with(rig.dir, line).find(line) != std::string::npos; }))
        << line << "\n"
        << log_text_with(rig.dir, line);
  EXPECT_TRUE(eventually(
      [&] {
        auto shot = display.screenshot(*main_window);
        return shot && static_cast<bool>(displaytest::NotBlank(*shot));
      },
      60s));
  // The window manager maximises the main window on the 1280 x 800 screen, and the page fills it to
  // its far corner: the corner shows the page's own background, not the window's.
  auto shot = display.screenshot(*main_window);
  ASSERT_TRUE(shot) << shot.error();
  auto whole = displaytest::inspect_png(*shot);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->width, 1280u);
  auto near = displaytest::inspect_png(*shot, {10, 10, 40, 40});
  auto corner = displaytest::inspect_png(*shot, {whole->width - 40, whole->height - 40, 30, 30});
  ASSERT_TRUE(near && corner);
  EXPECT_EQ(corner->dominant, near->dominant) << std::hex << corner->dominant << " " << near->dominant;
  EXPECT_EQ(corner->colours, 1u);
  program.signal(SIGTERM);
  program.wait(20s);
}

}  // namespace engine_front_end
