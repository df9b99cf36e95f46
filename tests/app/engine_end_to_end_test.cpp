// The desktop program with the page engine on a private X display: it says which backend runs and
// why, serves its sign-in page to the engine, which paints it in a real window, and quits cleanly;
// the driver still lists its windows and makes its calls beside the engine.

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "program_rig.hpp"
#include "support/display.hpp"

namespace {

using namespace apptest;

// The start's log file once it holds `line`, or what it held after `limit`.
std::string log_with(const TempDir& dir, std::string_view line, std::chrono::milliseconds limit) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    text = log_text_with(dir, line);
    if (text.find(line) != std::string::npos)
      break;
  }
  return text;
}

std::map<std::string, std::string> engine_start(const TempDir& dir, const fs::path& socket,
                                                const displaytest::Display& display) {
  auto vars = fresh_start(dir, socket);
  vars["BREVARO_BACKEND"] = "webkitgtk";
  for (const auto& [name, value] : display.environment()) {
    if (value.empty())
      vars.erase(name);
    else
      vars[name] = value;
  }
  return vars;
}

TEST(EngineEndToEnd, TheSignInPageIsPaintedInTheEngineAndTheProgramQuitsCleanly) {
  LYCEO_REQUIRE_DISPLAY(display);
  TempDir dir;
  const fs::path socket = dir.path / "driver.sock";
  Program program(engine_start(dir, socket, display), dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = framework::DriverClient::connect(socket.string(), 20s);
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;

  auto windows = windows_at_the_gate(driver);
  ASSERT_TRUE(windows.contains("lyceo-sign-in"));

  const std::string log_text = log_with(dir, "first paint of lyceo-sign-in after ", 30s);
  EXPECT_NE(log_text.find("Backend: webkitgtk (BREVARO_BACKEND=webkitgtk)"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("first paint of lyceo-sign-in after "), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find("could not load"), std::string::npos) << log_text;

  // The engine drew the page in a real window on the screen.
  auto shot = display.screenshot();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_TRUE(displaytest::NotBlank(*shot));

  // The sign-in window's calls are answered as from its page.
  auto status = invoke(driver, "lyceo-sign-in", "get_startup_status");
  EXPECT_TRUE(status.contains("ok")) << json::serialize(status);

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_EQ(program.wait(20s), std::optional<int>(0));
}

TEST(EngineEndToEnd, AnUnreachableDisplayIsRefusedWhenTheEngineIsAskedFor) {
  TempDir dir;
  const fs::path socket = dir.path / "driver.sock";
  auto vars = fresh_start(dir, socket);
  vars["BREVARO_BACKEND"] = "webkitgtk";
  vars.erase("DISPLAY");
  vars.erase("WAYLAND_DISPLAY");
  Program program(vars, dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(20s), std::optional<int>(1));
  std::ifstream in(dir.path / "stderr.txt");
  std::stringstream err;
  err << in.rdbuf();
  EXPECT_NE(err.str().find("the webkitgtk backend cannot start: neither DISPLAY nor WAYLAND_DISPLAY is set"),
            std::string::npos)
      << err.str();
}

}  // namespace
