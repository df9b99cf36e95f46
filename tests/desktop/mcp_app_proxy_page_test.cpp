// The proxy page's script, run in a JavaScript engine (Node) against a stand-in of the frame it lives
// in: refusing the top window and a same-origin host, doing nothing without the host the program
// gives it (whatever the referrer says), narrowing the view's sandbox, loading the view once, and
// relaying only what it should in each direction.
// Skipped where no engine is installed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>

#include "desktop/mcp_app_sandbox.hpp"
#include "support/node.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kHarness = R"js(
const template = require("fs").readFileSync(process.argv[2], "utf8");
function run(opts) {
  // The host the program writes in where it serves the page; none leaves the page as written.
  const script = opts.host === undefined ? template
      : template.split("/*host-origin*/null").join(JSON.stringify(opts.host));
  const posted = [], toView = [], listeners = [], frames = [];
  const view = { postMessage: (data, target) => toView.push({ data, target }) };
  const parent = { postMessage: (data, target) => posted.push({ data, target }) };
  const win = {
    location: { href: "http://mcp-app.localhost/tok/proxy?x=1" },
    parent,
    addEventListener: (type, fn) => { if (type === "message") listeners.push(fn); },
  };
  win.top = opts.top ? win : opts.sameOrigin ? { document: {} } : { get document() { throw new Error("SecurityError"); } };
  const document = {
    referrer: opts.referrer || "",
    createElement: () => {
      const el = { attrs: {}, contentWindow: null, setAttribute(k, v) { this.attrs[k] = String(v); } };
      Object.defineProperty(el, "src", { set(v) { this.attrs.src = v; }, get() { return this.attrs.src; } });
      frames.push(el);
      return el;
    },
    body: { appendChild: (el) => { el.contentWindow = view; } },
  };
  let error = null;
  try { new Function("window", "document", script)(win, document); } catch (e) { error = e.message; }
  const send = (source, origin, data) => listeners.forEach((fn) => fn({ source, origin, data }));
  for (const [from, origin, data] of opts.messages || [])
    send(from === "parent" ? parent : from === "view" ? view : {}, origin, data);
  return { error, posted, toView, listeners: listeners.length, frames: frames.map((f) => f.attrs) };
}
const host = "http://app.localhost";
const ready = (params) => ({ jsonrpc: "2.0", method: "ui/notifications/sandbox-resource-ready", params });
console.log(JSON.stringify({
  top: run({ top: true, host }),
  sameOrigin: run({ sameOrigin: true, host }),
  // A referrer is not the program's word: a page served without a host stays inert beside one.
  noHost: run({ referrer: host + "/index.html", messages: [["parent", host, ready({})]] }),
  framed: run({ host, messages: [
    ["parent", "https://evil.example", ready({ sandbox: "allow-popups" })],
    ["parent", host, ready({ sandbox: "allow-forms allow-same-origin  allow-top-navigation allow-forms",
                             permissions: { camera: true, clipboardWrite: 1, microphone: false } })],
    ["parent", host, ready({ sandbox: "allow-modals" })],
    ["parent", host, { jsonrpc: "2.0", method: "ui/notifications/tool-input", params: { a: 1 } }],
    ["parent", "https://evil.example", { jsonrpc: "2.0", method: "spoofed" }],
    ["view", "null", { jsonrpc: "2.0", id: 1, result: {} }],
    ["view", "null", { jsonrpc: "1.0", id: 2 }],
    ["view", "null", "text"],
    ["other", host, { jsonrpc: "2.0", id: 3 }],
  ] }),
}));
)js";

std::string run_node(const std::string& node, const fs::path& harness, const fs::path& script) {
  std::string command = "'" + node + "' '" + harness.string() + "' '" + script.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
      out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(McpAppProxyPage, BehavesAsTheSandboxNeedsInAFrame) {
  LYCEO_REQUIRE_NODE(node);
  const std::string page(mcp_app::proxy_page());
  const auto open = page.find("<script>");
  const auto close = page.find("</script>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  const fs::path dir = fs::temp_directory_path() / ("mcp-proxy-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "harness.js") << kHarness;
  std::ofstream(dir / "proxy.js") << page.substr(open + 8, close - open - 8);
  const std::string out = run_node(node, dir / "harness.js", dir / "proxy.js");
  fs::remove_all(dir);
  boost::system::error_code ec;
  json::value got = json::parse(out, ec);
  ASSERT_FALSE(ec) << out;

  EXPECT_EQ(got.at("top").at("error"), "mcp-app proxy must run inside an iframe");
  EXPECT_EQ(got.at("top").at("posted"), json::array{});
  EXPECT_EQ(got.at("sameOrigin").at("error"), "mcp-app proxy is not isolated from its host");
  EXPECT_EQ(got.at("sameOrigin").at("posted"), json::array{});
  // No host known: no frame, no listener, nothing sent.
  EXPECT_EQ(got.at("noHost"),
            json::parse(R"({"error":null,"posted":[],"toView":[],"listeners":0,"frames":[]})"));

  const json::value& framed = got.at("framed");
  EXPECT_EQ(framed.at("error"), nullptr);
  EXPECT_EQ(framed.at("frames"),
            json::parse(R"([{"sandbox":"allow-forms allow-scripts","referrerpolicy":"no-referrer",)"
                        R"("title":"Tool interface","allow":"camera; clipboard-write",)"
                        R"("src":"http://mcp-app.localhost/tok/view"}])"));
  EXPECT_EQ(
      framed.at("posted"),
      json::parse(R"([{"data":{"jsonrpc":"2.0","method":"ui/notifications/sandbox-proxy-ready","params":{}},)"
                  R"("target":"http://app.localhost"},)"
                  R"({"data":{"jsonrpc":"2.0","id":1,"result":{}},"target":"http://app.localhost"}])"));
  EXPECT_EQ(
      framed.at("toView"),
      json::parse(R"([{"data":{"jsonrpc":"2.0","method":"ui/notifications/tool-input","params":{"a":1}},)"
                  R"("target":"*"}])"));
}

}  // namespace
