// Quitting the program with the page engine on a private display, as a user or the desktop makes it
// quit: "Quit" in the watchdog's dialog (a window of the toolkit, answered from the keyboard), "Retry
// Quit" after that quit failed, and the display itself going away. Each ends with the local service's
// checkpoint and the quit's exit code. The development build runs the watchdog 20 times faster.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_rig.hpp"

namespace {

using namespace apptest;

// The actions of the checkpoint requests the service received, in order.
std::vector<std::string> quit_shutdown_actions(const SignInRig& rig) {
  std::vector<std::string> out;
  for (const auto& r : record_lines(rig.record))
    if (r.at("kind") == "request" && r.at("path") == "/global/shutdown")
      out.emplace_back(json::parse(r.at("body").as_string()).at("action").as_string());
  return out;
}

bool quit_service_listening(const SignInRig& rig) {
  for (int i = 0; i < 750; ++i) {
    if (record_of_kind(rig.record, "listening"))
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The signed-in program in the page engine on `display`, its local service running and its main
// window showing.
struct QuitEngineProgram : EngineProgram {
  explicit QuitEngineProgram(const displaytest::Display& display)
      : EngineProgram(display, [](SignInRig& rig) {
          rig.vars["LYCEO_DEV_WEBVIEW_WATCHDOG_SPEED"] = "20";
          rig.use_service_scenario("{}");
        }) {
    if (!failure.empty())
      return;
    if (!quit_service_listening(rig))
      failure = "the local service did not start\n" + rig.errors();
    else if (!main_window_shows(*driver))
      failure = "the main window did not show\n" + rig.errors();
  }

  // The main window's page goes blank for good: a page with nothing painted, which a reload brings
  // back as it is. The watchdog reloads it once and then asks the user. On a slow start the watchdog
  // may still be reloading the workspace page it found blank itself: a navigation made in the page it
  // replaces is lost, so it is made again until the window shows the blank page.
  void blank_for_good() {
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < end) {
      auto reply = driver->request(
          json::object{{"op", "evaluate"},
                       {"webview", "main"},
                       {"script", "setTimeout(() => { location.href = 'about:blank'; }, 0); 1"}},
          10s);
      // The page may leave before its answer is made ("Unsupported result type"); either answer will
      // do, what follows looks at where the page went.
      ASSERT_TRUE(reply) << reply.error();
      const auto looked = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < looked) {
        if (answer_of(*driver, "main", "location.href") == json::value("about:blank"))
          return;
        std::this_thread::sleep_for(50ms);
      }
    }
    ADD_FAILURE() << "the main window's page never went blank\n" << rig.errors();
  }
};

}  // namespace

// "Quit" in "Brevaro needs to reload" (the dialog's cancel button, Escape) quits for that window: the
// service takes the checkpoint and the program exits with 0.
TEST(EngineQuitEndToEnd, QuitInTheWatchdogsDialogQuitsTheProgram) {
  LYCEO_REQUIRE_DISPLAY(display);
  LYCEO_REQUIRE_TOOL("xdotool");
  QuitEngineProgram engine(display);
  ASSERT_TRUE(engine.failure.empty()) << engine.failure;
  engine.blank_for_good();

  const std::string dialog = window_titled(display, "Brevaro needs to reload");
  ASSERT_FALSE(dialog.empty()) << engine.rig.errors();
  press_key(display, dialog, "Escape");
  const auto ended = engine.program->wait(40s);
  ASSERT_TRUE(ended.has_value()) << "the program did not quit\n" << engine.rig.errors();
  EXPECT_EQ(ended, std::optional<int>(0)) << engine.rig.errors();
  EXPECT_EQ(quit_shutdown_actions(engine.rig), std::vector<std::string>{"prepare"});
}

// The same quit refused by the service brings "Brevaro could not exit"; once the service takes the
// checkpoint again, "Retry Quit" (the dialog's first button, Return) quits the program.
TEST(EngineQuitEndToEnd, RetryQuitAfterAFailedQuitQuitsTheProgram) {
  LYCEO_REQUIRE_DISPLAY(display);
  LYCEO_REQUIRE_TOOL("xdotool");
  QuitEngineProgram engine(display);
  ASSERT_TRUE(engine.failure.empty()) << engine.failure;
  engine.blank_for_good();

  const std::string asked = window_titled(display, "Brevaro needs to reload");
  ASSERT_FALSE(asked.empty()) << engine.rig.errors();
  engine.rig.set_service_scenario(R"({"shutdown": {"prepare": {"status": 500}}})");
  press_key(display, asked, "Escape");
  const std::string failed = window_titled(display, "Brevaro could not exit");
  ASSERT_FALSE(failed.empty()) << engine.rig.errors();
  EXPECT_TRUE(engine.program->running());

  engine.rig.set_service_scenario("{}");
  press_key(display, failed, "Return");
  const auto ended = engine.program->wait(40s);
  ASSERT_TRUE(ended.has_value()) << "the program did not quit\n" << engine.rig.errors();
  EXPECT_EQ(ended, std::optional<int>(0)) << engine.rig.errors();
  const auto actions = quit_shutdown_actions(engine.rig);
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(actions.front(), "prepare");
  EXPECT_EQ(actions.back(), "prepare");
}

namespace {

// The variables a display sets in this process, put back when the test ends (its own display sets
// them to itself, and the shared one's tests come after).
class QuitKeptEnvironment {
 public:
  QuitKeptEnvironment() {
    for (const char* name : kNames)
      if (const char* v = std::getenv(name))
        kept_.emplace_back(name, v);
  }
  ~QuitKeptEnvironment() {
    for (const char* name : kNames)
      ::unsetenv(name);
    for (const auto& [name, value] : kept_)
      ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {
      "DISPLAY",      "XAUTHORITY",  "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
      "NO_AT_BRIDGE", "GDK_BACKEND", "WAYLAND_DISPLAY"};
  std::vector<std::pair<std::string, std::string>> kept_;
};

}  // namespace

// The X server going away while the program runs: the program says so and quits as it does when
// asked, the service checkpointed and retired, with the quit's exit code.
TEST(EngineQuitEndToEnd, LosingTheDisplayRunsTheQuit) {
  QuitKeptEnvironment kept;
  LYCEO_REQUIRE_OWN_DISPLAY(display);
  QuitEngineProgram engine(display);
  ASSERT_TRUE(engine.failure.empty()) << engine.failure;

  const auto leaders = display.leaders();
  ASSERT_FALSE(leaders.empty());
  ASSERT_EQ(::kill(leaders.front(), SIGKILL), 0);  // the X server
  const auto ended = engine.program->wait(60s);
  ASSERT_TRUE(ended.has_value()) << "the program did not end\n" << engine.rig.errors();
  EXPECT_EQ(ended, std::optional<int>(0)) << engine.rig.errors();
  const std::string log = log_text_with(engine.rig.dir, "The display was lost; quitting");
  EXPECT_NE(log.find("The display was lost; quitting"), std::string::npos) << engine.rig.errors();
  EXPECT_EQ(quit_shutdown_actions(engine.rig), std::vector<std::string>{"prepare"});
  EXPECT_NE(log.find("Received Exit"), std::string::npos);
  display.stop();
}
