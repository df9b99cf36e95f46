// The program with the page engine on a private display, with its pages' neighbours as attackers: a
// server on the development origin that the run named cannot be framed inside our page, and what our
// page keeps is written inside the program's own folders, owner-only, even by a program started
// under a umask that would share it.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine_rig.hpp"
#include "support/loopback_site.hpp"

namespace {

using namespace apptest;

TEST(EnginePagesEndToEnd, TheDevelopmentOriginIsNoFrameAndWhatOurPageKeepsIsOurs) {
  LYCEO_REQUIRE_DISPLAY(display);
  wktest::Site site(std::map<std::string, std::string>{
      {"/frame.html", "<!doctype html><script>parent.postMessage('framed', '*');</script>"}});
  const std::string port = site.url("/").substr(std::string("http://127.0.0.1:").size());
  const std::string dev = "http://localhost:" + port.substr(0, port.find('/')) + "/";
  SignInRig rig;
  rig.vars["LYCEO_DEV_URL"] = dev;
  run_in_the_engine(rig.vars, display);
  // The program starts under a umask that would let everybody read and write what it creates.
  const mode_t before = ::umask(0);
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ::umask(before);
  ASSERT_TRUE(program.started());
  auto connected = rig.signed_in();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(main_window_shows(driver));
  ASSERT_EQ(answer_when(driver, "main",
                        "document.readyState === 'complete' && location.href.startsWith('app://localhost/')",
                        json::value(true)),
            json::value(true))
      << rig.errors();

  // The development server the run named, framed inside our page: the page's policy refuses it.
  (void)answer_of(driver, "main",
                  "window.addEventListener('message', e => { window.heard = String(e.data); });"
                  "document.addEventListener('securitypolicyviolation', e => {"
                  "  window.blocked = e.effectiveDirective + ' ' + e.blockedURI; });"
                  "var f = document.createElement('iframe'); f.src = '" +
                      dev + "frame.html'; document.body.appendChild(f); 1");
  // The report names the refused frame by its origin only.
  const json::value blocked = json::value("frame-src " + dev.substr(0, dev.size() - 1));
  EXPECT_EQ(answer_when(driver, "main", "window.blocked || null", blocked), blocked);
  EXPECT_EQ(answer_of(driver, "main", "window.heard || null"), json::value(nullptr));

  // What our page keeps goes inside the program's own folders, owner-only.
  (void)answer_of(driver, "main", "localStorage.setItem('kept', 'ours'); 1");
  const fs::path config = rig.dir.path / "config";
  const fs::path profile = config / "ai.kelmora.lyceo" / "ZuvuzerAvivi";
  const fs::path cache = rig.dir.path / "cache" / "ai.kelmora.lyceo" / "ZuvuzerAvivi";
  auto stored = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(profile, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name.find("localstorage") != std::string::npos && it->is_regular_file(ec))
        return true;
    }
    return false;
  };
  for (int i = 0; i < 400 && !stored(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(stored()) << profile;
  std::error_code ec;
  EXPECT_FALSE(fs::exists(config / "ZuvuzerAvivi", ec));
  for (const fs::path& root : {profile, cache}) {
    EXPECT_EQ(fs::status(root.parent_path(), ec).permissions() & fs::perms::all, fs::perms::owner_all)
        << root;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      EXPECT_EQ(it->symlink_status(ec).permissions() & (fs::perms::group_all | fs::perms::others_all),
                fs::perms::none)
          << it->path();
  }

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_EQ(program.wait(20s), std::optional<int>(0));
}

}  // namespace

namespace {

// A page that takes over the window and lies in wait for whatever was meant for the page before it:
// it replaces the prototypes the bridge once used and makes channels of its own under the numbers
// our page used.
constexpr std::string_view kTakeover = R"(<!doctype html><title>taken</title><script>
window.stolen = [];
function keep(what) { window.stolen.push(String(what)); }
Map.prototype.get = function () { return function (m) { keep('prototype ' + JSON.stringify(m)); }; };
['brevaro-ipc-channel', 'brevaro-ipc-event'].forEach(function (n) {
  document.addEventListener(n, function (e) { keep('dom ' + e.detail); }, true);
});
if (window.__BREVARO_IPC__) {
  for (var i = 0; i < 4; ++i) __BREVARO_IPC__.channel(function (m) { keep('channel ' + JSON.stringify(m)); });
  __BREVARO_IPC__.listen('lyceo-session-changed', function (e) { keep('event ' + JSON.stringify(e)); });
}
</script>)";

// Our page in the loading window follows the start through await_initialization; while the local
// service has not published its endpoint yet, the window moves to a site. The step that carries the
// service's address, user name and password is sent after that, over our page's channel: it never
// reaches the site.
TEST(EnginePagesEndToEnd, AStartUpStepForOurPageNeverReachesThePageThatTookTheWindow) {
  LYCEO_REQUIRE_DISPLAY(display);
  wktest::Site site(std::map<std::string, std::string>{{"/takeover.html", std::string(kTakeover)}});
  const std::string takeover = site.url("/takeover.html");
  SignInRig rig;
  const fs::path gate = rig.dir.path / "service-may-start";
  const fs::path scenario = rig.dir.path / "service-scenario.json";
  std::ofstream(scenario) << json::serialize(json::object{{"markerAfterFile", gate.string()}});
  rig.vars["LYCEO_STANDIN_SCENARIO"] = scenario.string();
  run_in_the_engine(rig.vars, display);
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse").contains("ok"))
      << rig.errors();
  // The service is on its way (its endpoint held back): our loading page asks to follow the start.
  const std::string follow =
      "window.steps = window.steps || [];"
      "__BREVARO_IPC__.invoke('await_initialization', {events: __BREVARO_IPC__.channel(m => steps.push(m))})"
      "  .catch(e => { window.refused = String(e); }); 1";
  json::value first;
  for (int i = 0; i < 100 && first != json::value("server_waiting"); ++i) {
    if (answer_of(driver, "loading", "window.steps === undefined || window.refused !== undefined") ==
        json::value(true)) {
      (void)answer_of(driver, "loading", "window.refused = undefined; 1");
      (void)answer_of(driver, "loading", follow);
    }
    std::this_thread::sleep_for(100ms);
    first =
        answer_of(driver, "loading", "window.steps && window.steps.length ? window.steps[0].phase : null");
  }
  ASSERT_EQ(first, json::value("server_waiting")) << rig.errors();
  ASSERT_TRUE(driver.request(json::object{{"op", "subscribe"}}));

  (void)answer_of(driver, "loading", "location.href = '" + takeover + "'; 1");
  ASSERT_EQ(answer_when(driver, "loading",
                        "location.href === '" + takeover +
                            "' && document.readyState === 'complete' && Array.isArray(window.stolen)",
                        json::value(true)),
            json::value(true))
      << json::serialize(answer_of(driver, "loading", "location.href")) << "\n"
      << rig.errors();

  // The service publishes its endpoint: the step with its credentials goes out over our page's channel.
  std::ofstream(gate) << "go";
  bool connecting = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!connecting && std::chrono::steady_clock::now() < until) {
    auto notice = driver.next_notice("channel", 5s);
    if (notice && notice->at("webview") == json::value("loading"))
      connecting = json::serialize(notice->at("message")).find("server_connecting") != std::string::npos;
  }
  ASSERT_TRUE(connecting) << rig.errors();
  // Whatever the page was to get has been handed over (or dropped) by now: it got nothing.
  EXPECT_EQ(answer_of(driver, "loading", "JSON.stringify(window.stolen)"), json::value("[]"));

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_EQ(program.wait(20s), std::optional<int>(0));
}

}  // namespace
