// The desktop integration in the real program, through the headless driver, once a student has signed
// in and the workbench is open: a tool interface stored, served by the "mcp-app" scheme with its
// policy headers and gone once closed; a workflow window opened for a project directory and brought
// forward when asked again; the engine's context menu off in every webview; and a second launch after
// the main window was closed, which opens it again.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "program_rig.hpp"

namespace {

using namespace apptest;

std::string header_of(const json::object& response, std::string_view name) {
  for (const auto& h : response.at("headers").as_array())
    if (h.as_array().at(0).as_string() == name)
      return std::string(h.as_array().at(1).as_string());
  return {};
}

json::object fetch(framework::DriverClient& driver, const std::string& url) {
  auto reply = driver.request(json::object{{"op", "fetch"}, {"url", url}});
  EXPECT_TRUE(reply) << reply.error();
  if (!reply || !reply->contains("ok"))
    return {};
  return reply->at("ok").as_object();
}

TEST(DesktopEndToEnd, SandboxWorkflowWindowAndReopenAfterTheMainWindowClosed) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  const json::object signed_in = rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse");
  ASSERT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in);
  ASSERT_TRUE(window_shows(driver, "main")) << rig.errors();

  // A tool interface: stored under a fresh token, its view served with the policy built from the
  // declaration, the proxy page beside it.
  const json::object created =
      invoke(driver, "main", "mcp_app_sandbox_create",
             {{"html", "<p>tool</p>"},
              {"csp",
               {{"resourceDomains", json::array{"https://CDN.example.com/x.js", "http://plain.example"}},
                // A comma would start a second policy in the header, one the server wrote.
                {"connectDomains", json::array{"https://api.example.com:8443", "https://x,script-src.example",
                                               "https://a%2Cb.example"}}}}});
  ASSERT_TRUE(created.contains("ok")) << json::serialize(created);
  const std::string token(created.at("ok").as_string());
  ASSERT_EQ(token.size(), 32u);
  const std::string base = "http://mcp-app.localhost/" + token;
  json::object view = fetch(driver, base + "/view");
  EXPECT_EQ(view.at("status"), 200);
  EXPECT_EQ(view.at("body"), "<p>tool</p>");
  EXPECT_EQ(header_of(view, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header_of(view, "Cache-Control"), "no-store");
  EXPECT_EQ(header_of(view, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(header_of(view, "X-Content-Type-Options"), "nosniff");
  const std::string policy = header_of(view, "Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'unsafe-inline' https://cdn.example.com;"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src https://api.example.com:8443;"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("plain.example"), std::string::npos) << policy;
  EXPECT_EQ(policy.find(','), std::string::npos) << policy;
  EXPECT_NE(policy.find("; sandbox allow-scripts"), std::string::npos) << policy;
  EXPECT_NE(policy.find("frame-ancestors "), std::string::npos) << policy;
  json::object proxy = fetch(driver, base + "/proxy");
  EXPECT_EQ(proxy.at("status"), 200);
  EXPECT_NE(std::string(proxy.at("body").as_string()).find("<title>Tool interface</title>"),
            std::string::npos);
  EXPECT_NE(header_of(proxy, "Content-Security-Policy").find("frame-src mcp-app:"), std::string::npos);

  EXPECT_EQ(ok_of(invoke(driver, "main", "mcp_app_sandbox_close", {{"token", token}})).at("ok"), nullptr);
  for (const char* page : {"/view", "/proxy"}) {
    json::object gone = fetch(driver, base + page);
    EXPECT_EQ(gone.at("status"), 404) << page;
    EXPECT_EQ(gone.at("body"), "Tool interface unavailable");
    EXPECT_EQ(header_of(gone, "Content-Security-Policy"), "default-src 'none'");
  }

  // A workflow window for a project directory; asked again, the same window.
  const std::string directory = (rig.dir.path / "project").string();
  EXPECT_EQ(ok_of(invoke(driver, "main", "open_workflow_window", {{"directory", directory}})).at("ok"),
            nullptr);
  std::string workflow;
  for (const auto& [label, w] : windows_of(driver))
    if (label.starts_with("workflow-"))
      workflow = label;
  ASSERT_EQ(workflow.size(), 73u);
  EXPECT_TRUE(window_shows(driver, workflow));
  EXPECT_EQ(ok_of(invoke(driver, "main", "open_workflow_window", {{"directory", directory}})).at("ok"),
            nullptr);
  int workflows = 0;
  for (const auto& [label, w] : windows_of(driver))
    workflows += label.starts_with("workflow-") ? 1 : 0;
  EXPECT_EQ(workflows, 1);
  const json::object refused = invoke(driver, "main", "open_workflow_window", {{"directory", "   "}});
  EXPECT_EQ(refused.at("err"), "A workflow window requires a project directory");

  // The engine's own context menu is off in every webview the program made.
  for (const std::string& label : {std::string("main"), workflow}) {
    auto record = driver.request(json::object{{"op", "webview"}, {"webview", label}});
    ASSERT_TRUE(record && record->contains("ok")) << label;
    EXPECT_EQ(record->at("ok").at("defaultContextMenus"), false) << label;
  }

  // The user closes the workbench (the workflow window keeps the program running), then launches the
  // program again: the second launch hands over and the main window opens again.
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "close"}, {"window", "main"}})).contains("ok"));
  bool closed = false;
  for (int i = 0; i < 250 && !closed; ++i) {
    closed = !windows_of(driver).contains("main");
    if (!closed)
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(closed);
  auto second_vars = rig.vars;
  second_vars.erase("BREVARO_DRIVER_SOCKET");
  Program second(second_vars);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(10s), std::optional<int>(0));
  EXPECT_TRUE(windows_with(driver, "main").contains("main")) << rig.errors();
  EXPECT_TRUE(program.running());

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(30s).has_value()) << rig.errors();
}

}  // namespace
