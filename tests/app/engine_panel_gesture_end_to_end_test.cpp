// A site in the browser panel, in the page engine: main has the program click the site's copy button
// (browser_panel_eval), and the site's handler, run without the person's gesture, leaves the
// desktop's clipboard as another client of the desktop put it.

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_rig.hpp"
#include "support/loopback_site.hpp"

namespace {

using namespace apptest;

constexpr std::string_view kCopyingSite = R"(<!doctype html><p id=text>copied by the site</p>
<button id=copy>Copy</button><script>
document.getElementById('copy').addEventListener('click', function () {
  var range = document.createRange();
  range.selectNodeContents(document.getElementById('text'));
  getSelection().removeAllRanges();
  getSelection().addRange(range);
  window.copied = String(document.execCommand('copy'));
});
</script>)";

TEST(EnginePanelGestureEndToEnd, TheAgentsClickLendsTheSiteNoClipboard) {
  LYCEO_REQUIRE_DISPLAY(display);
  if (!tool_installed("xclip")) {
    if (displaytest::under_ci())
      FAIL() << "xclip is not installed (scripts/deps installs it)";
    GTEST_SKIP() << "xclip is not installed: no other client holds the clipboard";
  }
  wktest::Site site(std::map<std::string, std::string>{{"/copy.html", std::string(kCopyingSite)}});
  EngineProgram engine(display);
  ASSERT_TRUE(engine.driver) << engine.failure << engine.rig.errors();
  auto& driver = *engine.driver;
  ASSERT_TRUE(main_window_shows(driver));

  // Another client of the desktop holds what the person copied, until the test ends.
  const fs::path copied = engine.rig.dir.path / "copied.txt";
  std::ofstream(copied) << "what the person copied";
  std::vector<std::string> args{"xclip", "-selection", "clipboard", "-quiet", "-i", copied.string()};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t holder = -1;
  ASSERT_EQ(::posix_spawnp(&holder, "xclip", nullptr, nullptr, argv.data(), environ), 0);
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reaped{holder};
  auto clipboard = [] {
    auto read = displaytest::run_tool({"xclip", "-selection", "clipboard", "-o"}, {}, 10s);
    return read && read->exit_code == 0 ? read->out : std::string("(nothing)");
  };
  for (int i = 0; i < 200 && clipboard() != "what the person copied"; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(clipboard(), "what the person copied");

  const std::string panel = "bv-browser-panel-tab-1";
  EXPECT_TRUE(ok(driver, "main", "browser_panel_open",
                 {{"id", "tab-1"},
                  {"url", site.url("/copy.html")},
                  {"bounds", json::object{{"x", 20}, {"y", 30}, {"width", 400}, {"height", 300}}}})
                  .is_null());
  ASSERT_EQ(
      answer_when(driver, panel, "document.readyState === 'complete' && !!document.getElementById('copy')",
                  json::value(true)),
      json::value(true));

  EXPECT_TRUE(ok(driver, "main", "browser_panel_eval",
                 {{"id", "tab-1"}, {"js", "document.getElementById('copy').click(); window.clicked = true;"}})
                  .is_null());
  EXPECT_EQ(answer_when(driver, panel, "window.clicked || null", json::value(true)), json::value(true));
  EXPECT_EQ(answer_of(driver, panel, "window.copied || null"), json::value("false"));

  EXPECT_EQ(clipboard(), "what the person copied");
}

}  // namespace
