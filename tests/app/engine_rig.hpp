#pragma once
// The program started in the page engine on a test display, and the X tools the engine tests use to
// act on it as a user would: find a window by its title, press a key in it.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "program_rig.hpp"
#include "support/display.hpp"

namespace apptest {

// `vars` for a start in the page engine on `display`.
inline void run_in_the_engine(std::map<std::string, std::string>& vars, const displaytest::Display& display) {
  vars["BREVARO_BACKEND"] = "webkitgtk";
  overlay(vars, display.environment());
}

inline bool tool_installed(const std::string& program) {
  auto found = displaytest::run_tool({"sh", "-c", "command -v " + program}, {}, 5s);
  return found && found->exit_code == 0;
}

// A test that needs the X tool `name`: under CI a missing tool is a failure, elsewhere a skip.
#define LYCEO_REQUIRE_TOOL(name)                                              \
  if (!::apptest::tool_installed(name)) {                                     \
    if (displaytest::under_ci())                                              \
      FAIL() << (name) << " is not installed (scripts/deps installs it)";     \
    GTEST_SKIP() << (name) << " is not installed (scripts/deps installs it)"; \
  }

// The X window whose title is exactly `title` on `display`, once one is mapped (empty after `limit`).
inline std::string window_titled(const displaytest::Display& display, const std::string& title,
                                 std::chrono::seconds limit = 40s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto found = displaytest::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                                       display.environment(), 5s);
    if (found && found->exit_code == 0 && !found->out.empty())
      return found->out.substr(0, found->out.find('\n'));
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

// A key pressed on the keyboard (the X test extension) while `window` has the focus.
inline void press_key(const displaytest::Display& display, const std::string& window,
                      const std::string& key) {
  auto focused =
      displaytest::run_tool({"xdotool", "windowfocus", "--sync", window}, display.environment(), 10s);
  ASSERT_TRUE(focused && focused->exit_code == 0) << (focused ? focused->err : focused.error());
  auto pressed =
      displaytest::run_tool({"xdotool", "key", "--clearmodifiers", key}, display.environment(), 10s);
  ASSERT_TRUE(pressed && pressed->exit_code == 0) << (pressed ? pressed->err : pressed.error());
}

// What `script` answers in `webview` once it answers `expected`, or its last answer when 20 s have
// passed (bounded by time, not by a count of questions: each may take long on a loaded machine).
inline json::value answer_when(framework::DriverClient& driver, std::string_view webview,
                               std::string_view script, const json::value& expected) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  json::value last = answer_of(driver, webview, script);
  while (last != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    last = answer_of(driver, webview, script);
  }
  return last;
}

// The program in the page engine on `display` with a student signed in and the main window open;
// `prepare` adds to the rig's environment first. `failure` says what did not come; the program is
// asked to quit at the end.
struct EngineProgram {
  SignInRig rig;
  std::optional<Program> program;
  std::optional<framework::DriverClient> driver;
  std::string failure;

  explicit EngineProgram(const displaytest::Display& display,
                         const std::function<void(SignInRig&)>& prepare = {}) {
    if (prepare)
      prepare(rig);
    run_in_the_engine(rig.vars, display);
    program.emplace(rig.vars, rig.dir.path / "stderr.txt");
    auto signed_in = rig.signed_in();
    if (!signed_in) {
      failure = signed_in.error();
      return;
    }
    driver.emplace(std::move(*signed_in));
  }
  ~EngineProgram() {
    if (driver)
      (void)driver->request(json::object{{"op", "quit"}});
    if (program)
      (void)program->wait(10s);
  }
  EngineProgram(const EngineProgram&) = delete;
  EngineProgram& operator=(const EngineProgram&) = delete;
};

}  // namespace apptest
