// The display harness itself: the server takes only clients with its cookie, the buses answer, the
// window manager sets the root properties, screenshots are the screen's PNG, and stopping it leaves
// no process behind.

#include "support/display.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/png.hpp"

namespace {

using namespace std::chrono_literals;
using displaytest::run_tool;

// Every live process whose session is `sid` (zombies excepted: they hold nothing).
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0, session = -1;
    rest >> state >> ppid >> pgrp >> session;
    if (session == sid && state != "Z")
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

TEST(Display, AcceptsOnlyClientsWithItsCookie) {
  LYCEO_REQUIRE_DISPLAY(display);
  ASSERT_EQ(display.name(), ":" + std::to_string(display.number()));
  const char* set = ::getenv("DISPLAY");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(std::string(set), display.name());

  auto info = run_tool({"xdpyinfo", "-display", display.name()});
  ASSERT_TRUE(info) << info.error();
  ASSERT_EQ(info->exit_code, 0) << info->err;
  EXPECT_NE(info->out.find("1280x800 pixels"), std::string::npos) << info->out.substr(0, 2000);

  // Another local user's program, without the cookie, is turned away.
  auto stranger = run_tool({"xdpyinfo", "-display", display.name()}, {{"XAUTHORITY", "/dev/null"}});
  ASSERT_TRUE(stranger) << stranger.error();
  EXPECT_NE(stranger->exit_code, 0) << stranger->out.substr(0, 500);
}

TEST(Display, SessionBusAnswers) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = true);
  auto id = run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->exit_code, 0) << id->err;
  // It is ours, never the desktop's the tests were started from.
  bool ours = false;
  for (const auto& [name, value] : display.environment())
    if (name == "DBUS_SESSION_BUS_ADDRESS")
      ours = value == ::getenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(ours);
}

TEST(Display, SessionBusStartsNoServiceByItself) {
  LYCEO_REQUIRE_OWN_DISPLAY(display, .session_bus = true);
  // The desktop's services (here the accessibility bus, which the engine asks for) are not activated
  // behind a test's back: the name is simply unknown.
  auto asked = run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                         "org.a11y.Bus.GetAddress"},
                        display.environment());
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_NE(asked->exit_code, 0);
  EXPECT_NE(asked->err.find("ServiceUnknown"), std::string::npos) << asked->err;
  display.stop();
  // The shared display's environment again for the tests after this one.
  LYCEO_REQUIRE_DISPLAY(shared);
  shared.apply_environment();
}

TEST(Display, AccessibilityBusAndItsRegistryAnswer) {
  LYCEO_REQUIRE_DISPLAY(display, .accessibility = true);
  ASSERT_FALSE(display.accessibility_bus().empty());
  EXPECT_EQ(::getenv("NO_AT_BRIDGE"), nullptr);
  const char* address = ::getenv("AT_SPI_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(std::string(address), display.accessibility_bus());
  auto children = run_tool({"dbus-send", std::string("--bus=") + address, "--print-reply",
                            "--dest=org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                            "org.freedesktop.DBus.Properties.Get", "string:org.a11y.atspi.Accessible",
                            "string:ChildCount"});
  ASSERT_TRUE(children) << children.error();
  EXPECT_EQ(children->exit_code, 0) << children->err;
  EXPECT_NE(children->out.find("int32"), std::string::npos) << children->out;
}

TEST(Display, WindowManagerPublishesTheStackingList) {
  LYCEO_REQUIRE_DISPLAY(display, .window_manager = true);
  auto supported = run_tool({"xprop", "-display", display.name(), "-root", "_NET_SUPPORTED"});
  ASSERT_TRUE(supported) << supported.error();
  ASSERT_EQ(supported->exit_code, 0) << supported->err;
  EXPECT_NE(supported->out.find("_NET_CLIENT_LIST_STACKING"), std::string::npos) << supported->out;
  EXPECT_NE(supported->out.find("_NET_ACTIVE_WINDOW"), std::string::npos);
}

TEST(Display, ScreenshotOfTheRootIsThePngOfTheScreen) {
  LYCEO_REQUIRE_DISPLAY(display);
  auto shot = display.screenshot();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_TRUE(displaytest::PngOfSize(*shot, 1280, 800));
  // An empty screen is one colour, and the check says so.
  EXPECT_FALSE(displaytest::NotBlank(*shot));

  auto missing = display.screenshot("0x7ffffff0");
  EXPECT_FALSE(missing);
}

// A 100 x 50 grey image with `marks` dark pixels along the first rows, as text on a page would be.
std::vector<std::uint8_t> page_with_marks(int marks) {
  std::vector<std::uint8_t> raw(100 * 50 * 3, 0xee);
  for (int i = 0; i < marks; ++i) {
    const int x = 10 + (i % 80), y = 10 + (i / 80);
    for (int c = 0; c < 3; ++c)
      raw[(y * 100 + x) * 3 + c] = 0x20;
  }
  return testpng::encode(100, 50, SPNG_COLOR_TYPE_TRUECOLOR, 8, raw);
}

TEST(Display, NotBlankNeedsMoreThanOneColourInTheRegion) {
  struct Case {
    const char* what;
    int marks;
    displaytest::Region region;
    bool not_blank;
  } cases[] = {
      {"one colour", 0, {}, false},
      {"a few marks (under the share)", 2, {}, false},
      {"a line of text", 160, {}, true},
      {"the same line, outside the region looked at", 160, {0, 30, 100, 20}, false},
      {"the same line, inside the region", 160, {0, 0, 100, 20}, true},
      {"a region past the edge is empty", 160, {200, 200, 10, 10}, false},
  };
  for (const auto& c : cases) {
    const auto png = page_with_marks(c.marks);
    EXPECT_EQ(static_cast<bool>(displaytest::NotBlank(png, c.region)), c.not_blank) << c.what;
  }
  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(displaytest::NotBlank(junk));
  EXPECT_FALSE(displaytest::inspect_png(junk));
}

TEST(Display, PngOfSizeHoldsForItsOwnSizeOnly) {
  const auto png = page_with_marks(0);
  EXPECT_TRUE(displaytest::PngOfSize(png, 100, 50));
  // Width and height swapped, as a mixed-up capture would give them.
  const auto swapped = displaytest::PngOfSize(png, 50, 100);
  EXPECT_FALSE(swapped);
  EXPECT_STREQ(swapped.message(), "the image is 100x50, not 50x100");
  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(displaytest::PngOfSize(junk, 100, 50));
}

TEST(Display, StopEndsEveryProcessItStarted) {
  LYCEO_REQUIRE_OWN_DISPLAY(display, .accessibility = true, .window_manager = true);
  const auto leaders = display.leaders();
  ASSERT_EQ(leaders.size(), 4u);  // the server, the session bus, the accessibility launcher, openbox
  std::size_t members = 0;
  for (pid_t leader : leaders)
    members += session_members(leader).size();
  // The accessibility launcher runs a bus of its own and that bus the registry.
  EXPECT_GT(members, leaders.size());
  display.stop();
  for (pid_t leader : leaders) {
    EXPECT_TRUE(session_members(leader).empty()) << "session " << leader;
    // Reaped: not even a zombie of ours is left.
    EXPECT_NE(::kill(leader, 0), 0) << leader;
  }
  // The shared display, whose environment this process carries, still answers.
  LYCEO_REQUIRE_DISPLAY(shared);
  shared.apply_environment();
  auto info = run_tool({"xdpyinfo", "-display", shared.name()});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->exit_code, 0) << info->err;
}

TEST(Display, AKilledTestProgramTakesItsDisplayWithIt) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // A test program that starts its display and is then killed: no exit handler runs.
    ::close(report[0]);
    auto display = displaytest::Display::start({.accessibility = true, .window_manager = true});
    std::string leaders;
    if (display)
      for (pid_t leader : (*display)->leaders())
        leaders += std::to_string(leader) + "\n";
    (void)!::write(report[1], leaders.data(), leaders.size());
    ::close(report[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  std::vector<pid_t> leaders;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    leaders.push_back(static_cast<pid_t>(std::stol(line)));
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  if (leaders.empty()) {
    if (displaytest::under_ci())
      FAIL() << "no display could start in the child";
    GTEST_SKIP() << "no display could start in the child";
  }
  ASSERT_EQ(leaders.size(), 4u);
  for (pid_t leader : leaders) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!session_members(leader).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(session_members(leader).empty()) << "session " << leader;
  }
}

TEST(Display, AToolOverItsTimeIsKilled) {
  auto slow = run_tool({"sleep", "30"}, {}, 200ms);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->exit_code, -1);
  auto missing = run_tool({"no-such-program-here"});
  EXPECT_FALSE(missing);
}

}  // namespace
