// The desktop program with the page engine on a private X display: it says which backend runs and
// why, serves its sign-in page to the engine, which paints it in a real window, and quits cleanly;
// the driver still lists its windows and makes its calls beside the engine.

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine_rig.hpp"
#include "support/loopback_site.hpp"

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
  run_in_the_engine(vars, display);
  return vars;
}

TEST(EngineEndToEnd, TheSignInPageIsPaintedInTheEngineAndTheProgramQuitsCleanly) {
  LYCEO_REQUIRE_DISPLAY(display);
  TempDir dir;
  const fs::path socket = dir.path / "driver.sock";
  Program program(engine_start(dir, socket, display), dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = framework::DriverClient::connect(socket.string(), kStartWait);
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

  // The engine's page itself answers: it was served through our scheme, with our headers, and its
  // own call through the page bridge is answered by the program.
  EXPECT_EQ(evaluate(driver, "lyceo-sign-in", "location.href"),
            json::value("app://localhost/lyceo-sign-in.html"));
  (void)evaluate(
      driver, "lyceo-sign-in",
      "fetch(location.href).then(r => { window.csp = r.headers.get('content-security-policy'); });"
      "__BREVARO_IPC__.invoke('get_startup_status').then(v => { window.st = v; },"
      "                                                 e => { window.st = 'refused: ' + e; }); 1");
  json::value csp, status;
  for (const auto until = std::chrono::steady_clock::now() + kStartWait;
       (csp.is_null() || status.is_null()) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    csp = evaluate(driver, "lyceo-sign-in", "window.csp || null");
    status = evaluate(driver, "lyceo-sign-in", "window.st || null");
  }
  ASSERT_TRUE(csp.is_string()) << json::serialize(csp);
  EXPECT_NE(std::string(csp.as_string()).find("default-src"), std::string::npos) << csp;
  ASSERT_TRUE(status.is_object()) << json::serialize(status);
  EXPECT_EQ(status.at("phase"), json::value("openingStorage")) << json::serialize(status);

  // A remote frame inside our page (here on localhost, where a development server would listen) is
  // refused by the page's own policy before it loads; had it loaded, its calls would be judged by its
  // own origin (the backend's tests show that part).
  wktest::Site site(std::map<std::string, std::string>{{"/frame.html", R"(<!doctype html><script>
window.addEventListener('load', function () {
  if (!window.__BREVARO_IPC__) { parent.postMessage('no bridge', '*'); return; }
  __BREVARO_IPC__.invoke('get_startup_status').then(function () { parent.postMessage('answered', '*'); },
                                                    function (e) { parent.postMessage('refused ' + e, '*'); });
});
</script>)"}});
  const std::string frame_url =
      "http://localhost:" + site.url("/frame.html").substr(std::string("http://127.0.0.1:").size());
  (void)evaluate(driver, "lyceo-sign-in",
                 "window.addEventListener('message', e => { window.heard = String(e.data); });"
                 "document.addEventListener('securitypolicyviolation', e => {"
                 "  window.blocked = e.effectiveDirective; });"
                 "var f = document.createElement('iframe'); f.src = '" +
                     frame_url + "'; document.body.appendChild(f); 1");
  json::value blocked;
  for (const auto until = std::chrono::steady_clock::now() + kStartWait;
       blocked.is_null() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    blocked = evaluate(driver, "lyceo-sign-in", "window.blocked || null");
  }
  EXPECT_EQ(blocked, json::value("frame-src"));
  EXPECT_EQ(evaluate(driver, "lyceo-sign-in", "window.heard || null"), json::value(nullptr));
  EXPECT_TRUE(site.requested().empty());

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_EQ(program.wait(20s), std::optional<int>(0));
}

// The webview watchdog's probe is answered by the real workbench page; a page whose script never
// returns (a busy loop) stops answering, and the watchdog's reload brings a fresh page in a fresh page
// process. The development build runs the watchdog's schedule 20 times faster.
TEST(EngineEndToEnd, AHungWorkbenchPageIsReloadedByTheWatchdog) {
  LYCEO_REQUIRE_DISPLAY(display);
  SignInRig rig;
  rig.vars["LYCEO_DEV_WEBVIEW_WATCHDOG_SPEED"] = "20";
  run_in_the_engine(rig.vars, display);
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.signed_in();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(main_window_shows(driver));

  // The workbench page loads in the engine; what it shows makes the probe's verdict "ready".
  // Polled while the page may still be on its way (an evaluation that a navigation overtakes answers
  // an error, which the poll takes in its stride).
  json::value at;
  for (const auto until = std::chrono::steady_clock::now() + kStartWait;
       at != json::value(true) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    at = answer_of(driver, "main",
                   "document.readyState === 'complete' && location.href.startsWith('app://localhost/')");
  }
  ASSERT_EQ(at, json::value(true)) << rig.errors();
  (void)evaluate(driver, "main", "document.getElementById('root').innerHTML = '<p>Workbench</p>'; 1");
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool());

  auto reloads_within = [&](std::chrono::milliseconds wait) {
    int reloads = 0;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto notice = driver.next_notice(std::string("window"), 100ms);
      if (notice && notice->at("op") == "navigated" && notice->at("label") == "main")
        ++reloads;
      if (reloads > 0)
        break;
    }
    return reloads;
  };
  // Healthy: the page answers every probe and is left alone.
  EXPECT_EQ(reloads_within(2s), 0) << rig.errors();

  // The page hangs for good: the watchdog reloads it, and a fresh page answers again.
  auto hang =
      driver.request(json::object{{"op", "evaluate"},
                                  {"webview", "main"},
                                  {"script", "window.hung = true; setTimeout(() => { for (;;) {} }, 0); 1"}},
                     10s);
  ASSERT_TRUE(hang && hang->contains("ok")) << (hang ? json::serialize(*hang) : hang.error());
  EXPECT_EQ(reloads_within(30s), 1) << rig.errors();
  json::value fresh;
  for (const auto until = std::chrono::steady_clock::now() + kStartWait;
       fresh != json::value("undefined") && std::chrono::steady_clock::now() < until;) {
    auto reply = driver.request(
        json::object{{"op", "evaluate"}, {"webview", "main"}, {"script", "typeof window.hung"}}, 2s);
    fresh = reply && reply->contains("ok") ? reply->at("ok") : json::value(nullptr);
    if (fresh != json::value("undefined"))
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(fresh, json::value("undefined")) << rig.errors();
  EXPECT_NE(rig.errors().find("does not respond; its page process is restarted"), std::string::npos)
      << rig.errors();

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(30s).has_value());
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
