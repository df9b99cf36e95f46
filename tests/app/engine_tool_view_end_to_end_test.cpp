// A tool interface shown in the page engine: main frames its proxy through our own scheme, the proxy
// says it is ready to its host (whose origin the program gave it, since the engine sends frames of
// our schemes no referrer), loads the view, and relays one message each way.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine_rig.hpp"

namespace {

using namespace apptest;

// The view answers the host's messages and says what it shows once it runs.
constexpr std::string_view kToolView =
    "<!doctype html><p id=\"shown\">the tool's own view</p><script>"
    "window.addEventListener('message', (e) => {"
    "  if (e.data && e.data.method === 'ui/notifications/tool-input')"
    "    parent.postMessage({jsonrpc: '2.0', id: 7, result: {echo: e.data.params}}, '*');"
    "});"
    "parent.postMessage({jsonrpc: '2.0', method: 'ui/notifications/initialized',"
    "  params: {shown: document.getElementById('shown').textContent}}, '*');"
    "</script>";

TEST(EngineToolViewEndToEnd, TheProxyIsReadyLoadsTheViewAndRelaysBothWays) {
  LYCEO_REQUIRE_DISPLAY(display);
  EngineProgram engine(display);
  ASSERT_TRUE(engine.driver) << engine.failure << engine.rig.errors();
  auto& driver = *engine.driver;
  ASSERT_TRUE(main_window_shows(driver));
  ASSERT_EQ(answer_when(driver, "main",
                        "document.readyState === 'complete' && location.href.startsWith('app://localhost/')",
                        json::value(true)),
            json::value(true))
      << engine.rig.errors();

  const json::value token = ok(driver, "main", "mcp_app_sandbox_create", {{"html", kToolView}});
  ASSERT_TRUE(token.is_string()) << json::serialize(token);
  const std::string proxy = "mcp-app://localhost/" + std::string(token.as_string()) + "/proxy";

  // Main keeps what reaches it from the proxy, method or id with the sender's origin.
  (void)evaluate(driver, "main",
                 "window.toolHeard = [];"
                 "window.addEventListener('message', (e) => {"
                 "  if (!window.toolFrame || e.source !== window.toolFrame.contentWindow) return;"
                 "  window.toolHeard.push({origin: e.origin, data: e.data}); });"
                 "window.toolFrame = document.createElement('iframe');"
                 "window.toolFrame.src = '" +
                     proxy + "'; document.body.appendChild(window.toolFrame); 1");
  const std::string ready_seen =
      "window.toolHeard.some((m) => m.origin === 'mcp-app://localhost' && m.data &&"
      " m.data.method === 'ui/notifications/sandbox-proxy-ready')";
  EXPECT_EQ(answer_when(driver, "main", ready_seen, json::value(true)), json::value(true))
      << json::serialize(answer_of(driver, "main", "JSON.stringify(window.toolHeard)"));

  // The host hands over the view; the view runs and says what it shows.
  (void)evaluate(
      driver, "main",
      "window.toolFrame.contentWindow.postMessage({jsonrpc: '2.0',"
      " method: 'ui/notifications/sandbox-resource-ready', params: {}}, 'mcp-app://localhost'); 1");
  const std::string shown =
      "(window.toolHeard.find((m) => m.data && m.data.method === 'ui/notifications/initialized') ||"
      " {data: {params: {shown: null}}}).data.params.shown";
  EXPECT_EQ(answer_when(driver, "main", shown, json::value("the tool's own view")),
            json::value("the tool's own view"))
      << json::serialize(answer_of(driver, "main", "JSON.stringify(window.toolHeard)"));

  // One message down to the view, and its answer back up.
  (void)evaluate(driver, "main",
                 "window.toolFrame.contentWindow.postMessage({jsonrpc: '2.0',"
                 " method: 'ui/notifications/tool-input', params: {a: 1}}, 'mcp-app://localhost'); 1");
  const std::string echoed =
      "JSON.stringify((window.toolHeard.find((m) => m.data && m.data.id === 7) || {data: null}).data)";
  const json::value answer = json::value(R"({"jsonrpc":"2.0","id":7,"result":{"echo":{"a":1}}})");
  EXPECT_EQ(answer_when(driver, "main", echoed, answer), answer);
  // Everything the proxy sent up came from its own origin and went to main alone.
  EXPECT_EQ(answer_of(driver, "main", "window.toolHeard.every((m) => m.origin === 'mcp-app://localhost')"),
            json::value(true));
}

}  // namespace
