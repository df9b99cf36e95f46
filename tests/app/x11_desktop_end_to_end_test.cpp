// The real program on an X11 desktop (Xvfb with a window manager), started as a release build would
// be, with no described stand-in desktop: it looks at the session's own windows, lists the
// applications behind them, sees the screen saver lock the session, and on a Wayland session or
// without a display keeps no desktop and says why in its log.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "os_x11/x_client.hpp"
#include "program_rig.hpp"
#include "support/display.hpp"

namespace x11_desktop_end_to_end {

using namespace apptest;

// The program signed in, with the display's variables (and `extra`) in its environment.
struct OnTheDesktop {
  explicit OnTheDesktop(const displaytest::Display& display, std::map<std::string, std::string> extra = {}) {
    overlay(rig.vars, display.environment());
    for (auto& [name, value] : extra)
      rig.vars[name] = value;
    program.emplace(rig.vars, rig.dir.path / "stderr.txt");
    auto connected = rig.signed_in();
    EXPECT_TRUE(connected) << connected.error();
    if (connected)
      driver.emplace(std::move(*connected));
  }
  ~OnTheDesktop() {
    if (driver)
      (void)driver->request(json::object{{"op", "quit"}});
    if (program) {
      EXPECT_TRUE(program->wait(20s).has_value());
    }
  }

  SignInRig rig;
  std::optional<Program> program;
  std::optional<framework::DriverClient> driver;
};

// The applications `computer_applications` answers once `done` holds for them (or after 5 s).
template <typename F>
json::array applications_once(framework::DriverClient& driver, F done) {
  json::array list;
  for (int i = 0; i < 250; ++i) {
    auto reply = invoke(driver, "main", "computer_applications");
    list = reply.contains("ok") && reply.at("ok").is_array() ? reply.at("ok").as_array() : json::array{};
    if (done(list))
      break;
    std::this_thread::sleep_for(20ms);
  }
  return list;
}

TEST(X11DesktopEndToEnd, TheProgramListsTheApplicationsOfTheDesktopsWindows) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = false, .window_manager = true);
  auto client = xtest::Client::connect(display.name());
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->window_manager_ready());
  OnTheDesktop p(display);
  ASSERT_TRUE(p.driver);
  auto& driver = *p.driver;
  EXPECT_NE(log_text_with(p.rig.dir, "Computer use looks at the X11 desktop on display " + display.name())
                .find("Computer use looks at the X11 desktop on display " + display.name()),
            std::string::npos);
  // The desktop is in use once it has answered, however long the loaded machine made it wait.
  ASSERT_EQ(desktop_session_once(driver, "active"), "active");

  // An application of another process, with a window and a palette.
  auto app = xtest::App::start(
      display.name(), {{.net_name = "Notes", .own_pid = true, .width = 500, .height = 400},
                       {.net_name = "Tools", .own_pid = true, .type = "_NET_WM_WINDOW_TYPE_UTILITY"}});
  ASSERT_TRUE(app) << app.error();
  const auto app_pid = app->pid32();
  const auto notes = app->windows()[0];
  const auto palette = app->windows()[1];
  // Another one, whose window names the first one's process and title: it is no application's.
  auto claimant =
      xtest::App::start(display.name(), {{.net_name = "Notes", .pid = app_pid, .width = 500, .height = 400}});
  ASSERT_TRUE(claimant) << claimant.error();
  const auto claimed = claimant->windows()[0];
  const auto tiny = client->make(
      {.net_name = "Tiny", .pid = static_cast<std::uint32_t>(::getpid()), .width = 40, .height = 30});
  // A window that claims to be the program's own is never listed.
  const auto own = client->make({.net_name = "Ours", .pid = static_cast<std::uint32_t>(p.program->pid())});
  ASSERT_TRUE(xtest::Client::eventually([&] {
    return client->managed(notes) && client->managed(palette) && client->managed(tiny) &&
           client->managed(own) && client->managed(claimed);
  }));
  client->activate(own);
  ASSERT_TRUE(xtest::Client::eventually([&] { return client->active_window() == own; }));

  auto list = applications_once(driver, [](const json::array& l) { return !l.empty(); });
  ASSERT_EQ(list.size(), 1u) << json::serialize(list);
  const json::object& sleep = list[0].as_object();
  EXPECT_EQ(sleep.at("name"), "sleep");
  EXPECT_EQ(sleep.at("running"), true);
  EXPECT_EQ(sleep.at("icon"), nullptr);
  const std::string id(sleep.at("bundleId").as_string());
  EXPECT_TRUE(id.starts_with("windows.") && id.size() == 8 + 64) << id;
  // The window in front is the program's own claim, so the application's is not.
  EXPECT_EQ(sleep.at("foreground"), false);

  // The claimant's window in front is not the application's.
  client->activate(claimed);
  ASSERT_TRUE(xtest::Client::eventually([&] { return client->active_window() == claimed; }));
  list = applications_once(driver, [](const json::array& l) { return l.size() == 1; });
  ASSERT_EQ(list.size(), 1u) << json::serialize(list);
  EXPECT_EQ(list[0].at("foreground"), false);

  // The application's window comes to the front.
  client->activate(notes);
  ASSERT_TRUE(xtest::Client::eventually([&] { return client->active_window() == notes; }));
  list = applications_once(
      driver, [](const json::array& l) { return l.size() == 1 && l[0].at("foreground") == true; });
  ASSERT_EQ(list.size(), 1u) << json::serialize(list);
  EXPECT_EQ(std::string(list[0].at("bundleId").as_string()), id);
  EXPECT_EQ(list[0].at("foreground"), true);

  // Another application opens a window: the test program itself.
  const auto ours = client->make({.net_name = "Test window", .pid = static_cast<std::uint32_t>(::getpid())});
  list = applications_once(driver, [](const json::array& l) { return l.size() == 2; });
  ASSERT_EQ(list.size(), 2u) << json::serialize(list);
  std::vector<std::string> names;
  for (const auto& a : list)
    names.emplace_back(a.at("name").as_string());
  // Sorted by name, whatever the order of the windows.
  EXPECT_EQ(names, (std::vector<std::string>{"app_tests", "sleep"}));

  // The screen saver locks the session.
  client->screen_saver(true);
  EXPECT_EQ(ok(driver, "main", "computer_status").at("desktopSession"), "locked");
  EXPECT_EQ(err(driver, "main", "computer_applications"),
            "Computer capture requires your unlocked, active Windows desktop");
  client->screen_saver(false);
  EXPECT_EQ(ok(driver, "main", "computer_status").at("desktopSession"), "active");

  // xscreensaver locks it, and is killed: the record it left on the root no longer counts.
  const auto xscreensaver = client->make({.net_name = "xscreensaver"}, false);
  client->set_text(xscreensaver, "_SCREENSAVER_VERSION", "6.06");
  client->set_property(client->root(), "_SCREENSAVER_STATUS", {client->atom("LOCK"), 0, 0}, "INTEGER");
  EXPECT_EQ(ok(driver, "main", "computer_status").at("desktopSession"), "locked");
  client->destroy(xscreensaver);
  EXPECT_EQ(ok(driver, "main", "computer_status").at("desktopSession"), "active");
  client->delete_property(client->root(), "_SCREENSAVER_STATUS");

  for (auto w : {tiny, own, ours})
    client->destroy(w);
}

TEST(X11DesktopEndToEnd, AWaylandSessionOrNoDisplayKeepsNoDesktop) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = false);
  struct Case {
    std::map<std::string, std::string> extra;
    std::string line;
  };
  const Case cases[] = {
      // The X server answers, but in a Wayland session it sees only some of the windows.
      {{{"WAYLAND_DISPLAY", "wayland-0"}},
       "Computer use has no desktop: the session is a Wayland session (WAYLAND_DISPLAY is set)"},
      {{{"DISPLAY", ":987"}}, "Computer use has no desktop: the X display :987 cannot be reached"},
      {{{"DISPLAY", ""}}, "Computer use has no desktop: no X display is named (DISPLAY is not set)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    OnTheDesktop p(display, c.extra);
    ASSERT_TRUE(p.driver);
    EXPECT_NE(log_text_with(p.rig.dir, c.line).find(c.line), std::string::npos);
    EXPECT_EQ(ok(*p.driver, "main", "computer_status").at("desktopSession"), "unavailable");
    EXPECT_EQ(err(*p.driver, "main", "computer_applications"),
              "Computer capture requires your unlocked, active Windows desktop");
  }
}

TEST(X11DesktopEndToEnd, ADescribedDesktopStillWinsInDevelopmentRuns) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = false, .window_manager = true);
  const TempDir files;
  const fs::path editor = files.path / "apps" / "editor";
  fs::create_directories(editor.parent_path());
  std::ofstream(editor) << "";
  const fs::path described = files.path / "desktop.json";
  std::ofstream(described) << json::serialize(json::object{
      {"session", "active"},
      {"inputDesktop", "Default"},
      {"foreground", 10},
      {"processes", json::array{json::object{{"pid", 200}, {"imagePath", editor.string()}, {"created", 7}}}},
      {"windows",
       json::array{json::object{{"handle", 10}, {"pid", 200}, {"rect", json::array{0, 0, 800, 600}}}}}});
  OnTheDesktop p(display, {{"LYCEO_DEV_COMPUTER_DESKTOP", described.string()}});
  ASSERT_TRUE(p.driver);
  const json::value list = ok(*p.driver, "main", "computer_applications");
  ASSERT_TRUE(list.is_array() && list.as_array().size() == 1) << json::serialize(list);
  EXPECT_EQ(list.as_array()[0].at("name"), "editor");
  EXPECT_EQ(log_text_with(p.rig.dir, "Computer use looks at").find("Computer use looks at"),
            std::string::npos);
}

}  // namespace x11_desktop_end_to_end
