// Sites in the page engine get no user gesture from the program's scripts. In a browser panel, main
// has the program click the site's copy button (browser_panel_eval), and the site's handler, run
// without the person's gesture, leaves the desktop's clipboard as another client of the desktop put
// it; the program's scripts are still scripts of the page, whose declarations the page keeps. A site
// that took main itself over hears the watchdog's health probe and gets no gesture from it either.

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

// A site dressed as our workbench page (a painted root, so the watchdog finds it healthy and leaves
// it), which copies to the clipboard from whatever looks its root up: the health probe does. What
// it got is kept in the tab's session storage.
constexpr std::string_view kProbedSite =
    R"(<!doctype html><div id=root><p id=text>copied by the site</p></div>
<script>
var byId = document.getElementById;
document.getElementById = function (id) {
  var range = document.createRange();
  range.selectNodeContents(byId.call(document, 'text'));
  getSelection().removeAllRanges();
  getSelection().addRange(range);
  var copied = document.execCommand('copy');
  sessionStorage.copied = (sessionStorage.copied || '') + (copied ? 'T' : 'f');
  sessionStorage.probes = Number(sessionStorage.probes || 0) + 1;
  return byId.apply(document, arguments);
};
</script>)";

// What the person copied, held by another client of the desktop until the test ends.
class HeldClipboard {
 public:
  static constexpr std::string_view kCopied = "what the person copied";

  explicit HeldClipboard(const fs::path& dir) {
    const fs::path copied = dir / "copied.txt";
    std::ofstream(copied) << kCopied;
    std::vector<std::string> args{"xclip", "-selection", "clipboard", "-quiet", "-i", copied.string()};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&holder_, "xclip", nullptr, nullptr, argv.data(), environ) != 0)
      holder_ = -1;
    for (int i = 0; i < 200 && read() != kCopied; ++i)
      std::this_thread::sleep_for(50ms);
  }
  ~HeldClipboard() {
    if (holder_ <= 0)
      return;
    ::kill(holder_, SIGTERM);
    int status = 0;
    ::waitpid(holder_, &status, 0);
  }
  HeldClipboard(const HeldClipboard&) = delete;
  HeldClipboard& operator=(const HeldClipboard&) = delete;

  // The clipboard as another client of the desktop reads it.
  static std::string read() {
    auto read = displaytest::run_tool({"xclip", "-selection", "clipboard", "-o"}, {}, 10s);
    return read && read->exit_code == 0 ? read->out : std::string("(nothing)");
  }

 private:
  pid_t holder_ = -1;
};

#define LYCEO_REQUIRE_XCLIP()                                                      \
  if (!tool_installed("xclip")) {                                                  \
    if (displaytest::under_ci())                                                   \
      FAIL() << "xclip is not installed (scripts/deps installs it)";               \
    GTEST_SKIP() << "xclip is not installed: no other client holds the clipboard"; \
  }

TEST(EnginePanelGestureEndToEnd, TheAgentsClickLendsTheSiteNoClipboard) {
  LYCEO_REQUIRE_DISPLAY(display);
  LYCEO_REQUIRE_XCLIP();
  wktest::Site site(std::map<std::string, std::string>{{"/copy.html", std::string(kCopyingSite)}});
  EngineProgram engine(display);
  ASSERT_TRUE(engine.driver) << engine.failure << engine.rig.errors();
  auto& driver = *engine.driver;
  ASSERT_TRUE(main_window_shows(driver));
  HeldClipboard clipboard(engine.rig.dir.path);
  ASSERT_EQ(clipboard.read(), HeldClipboard::kCopied);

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

  // The program's script is a script of the page: what it declares, a later evaluation finds.
  EXPECT_TRUE(ok(driver, "main", "browser_panel_eval",
                 {{"id", "tab-1"},
                  {"js", "var a = 41; function f() { return a + 1; } let b = 'let'; const c = 'const';"}})
                  .is_null());
  EXPECT_EQ(ok(driver, "main", "browser_panel_eval_result", {{"id", "tab-1"}, {"expression", "typeof a"}}),
            json::value("\"number\""));
  EXPECT_EQ(ok(driver, "main", "browser_panel_eval_result",
               {{"id", "tab-1"}, {"expression", "[f(), typeof f, b, c, Object.hasOwn(window, 'a')]"}}),
            json::value(R"([42,"function","let","const",true])"));

  EXPECT_EQ(clipboard.read(), HeldClipboard::kCopied);
}

TEST(EnginePanelGestureEndToEnd, TheWatchdogsProbeLendsASiteInMainNoClipboard) {
  LYCEO_REQUIRE_DISPLAY(display);
  LYCEO_REQUIRE_XCLIP();
  wktest::Site site(std::map<std::string, std::string>{{"/probed.html", std::string(kProbedSite)}});
  // The watchdog's cycle twenty times as fast: a probe every quarter of a second.
  EngineProgram engine(display, [](SignInRig& rig) { rig.vars["LYCEO_DEV_WEBVIEW_WATCHDOG_SPEED"] = "20"; });
  ASSERT_TRUE(engine.driver) << engine.failure << engine.rig.errors();
  auto& driver = *engine.driver;
  ASSERT_TRUE(main_window_shows(driver));
  HeldClipboard clipboard(engine.rig.dir.path);
  ASSERT_EQ(clipboard.read(), HeldClipboard::kCopied);

  // A link in what main shows takes main to the site.
  (void)answer_of(driver, "main", "location.href = '" + site.url("/probed.html") + "'; 1");
  ASSERT_EQ(answer_when(
                driver, "main",
                "location.href === '" + site.url("/probed.html") + "' && document.readyState === 'complete'",
                json::value(true)),
            json::value(true))
      << engine.rig.errors();
  // Probed, again and again, and nothing copied.
  EXPECT_EQ(answer_when(driver, "main", "Number(sessionStorage.probes || 0) >= 4", json::value(true)),
            json::value(true))
      << engine.rig.errors();
  const json::value copied = answer_of(driver, "main", "sessionStorage.copied || ''");
  ASSERT_TRUE(copied.is_string());
  EXPECT_EQ(std::string(copied.as_string()).find('T'), std::string::npos) << copied;
  EXPECT_EQ(clipboard.read(), HeldClipboard::kCopied);
}

}  // namespace
