// The shared client of the local service: which URLs it accepts, and what comes back from a real
// loopback server for each kind of reply, through both its awaitable and its blocking form.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "local_service/local_service_client.hpp"
#include "runtime/runtime.hpp"
#include "scripted_server.hpp"

namespace {

using namespace std::chrono_literals;
using local_service::Failure;

const std::string kPassword = "hunter2-do-not-print";

local_service::Credentials credentials() {
  return {base::Secret(local_service::service_username), base::Secret(kPassword)};
}

// No failure may carry the password, plain or inside the Basic header.
void expect_no_secret(const local_service::Error& error, const std::string& label) {
  const std::string encoded =
      base::base64_encode(std::string(local_service::service_username) + ":" + kPassword);
  std::vector<std::string> texts{std::string(error.text())};
  if (error.transport)
    texts.push_back(error.transport->to_string());
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << label << ": " << text;
    EXPECT_EQ(text.find(encoded), std::string::npos) << label << ": " << text;
  }
}

TEST(LocalServiceClient, OnlyLoopbackHttpWithoutUserInformation) {
  struct Case {
    std::string url;
    std::optional<Failure> refused;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4100/", std::nullopt},
      {"http://127.0.0.1:4100/prefix?q=1", std::nullopt},
      {"http://127.9.8.7:1", std::nullopt},
      {"http://LOCALHOST:1/", std::nullopt},
      {"http://[::1]:1/", std::nullopt},
      {"HTTP://127.0.0.1:9/", std::nullopt},
      {"https://127.0.0.1:4100/", Failure::not_loopback},
      {"ftp://127.0.0.1/", Failure::not_loopback},
      {"http://10.0.0.1:4100/", Failure::not_loopback},
      {"http://128.0.0.1:4100/", Failure::not_loopback},
      {"http://example.com/", Failure::not_loopback},
      {"http://localhost.example.com/", Failure::not_loopback},
      {"http://u@127.0.0.1:4100/", Failure::not_loopback},
      {"http://zuduvodazad:" + kPassword + "@127.0.0.1:4100/", Failure::not_loopback},
      {"not a url", Failure::invalid_url},
      {"", Failure::invalid_url},
  };
  for (const auto& c : cases) {
    auto client = local_service::Client::open(c.url, credentials());
    if (!c.refused) {
      EXPECT_TRUE(client) << c.url;
      continue;
    }
    ASSERT_FALSE(client) << c.url;
    EXPECT_EQ(client.error().kind, *c.refused) << c.url;
    expect_no_secret(client.error(), c.url);
  }

  // The rule holds for where a call goes, not only for the base: a path naming another authority is
  // refused before anything is sent.
  auto client = local_service::Client::open("http://127.0.0.1:4100/");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->target("/global/health").value(), "http://127.0.0.1:4100/global/health");
  for (std::string path : {"//example.com/x", "http://u:p@127.0.0.1:4100/", "https://127.0.0.1:4100/"}) {
    auto elsewhere = client->target(path);
    ASSERT_FALSE(elsewhere) << path;
    EXPECT_EQ(elsewhere.error().kind, Failure::not_loopback) << path;
  }
}

// What one call against the scripted server should give.
struct Expect {
  std::optional<int> status;      // a reply with this status...
  std::string body;               // ...and this body
  std::optional<Failure> failed;  // or this failure
};

struct Scenario {
  std::string name;
  test_net::Reply reply;
  std::optional<std::size_t> body_limit;
  Expect expect;
};

void check(const std::expected<local_service::Reply, local_service::Error>& got, const Scenario& s,
           const std::string& form) {
  const std::string label = s.name + " (" + form + ")";
  if (s.expect.failed) {
    ASSERT_FALSE(got) << label << ": status " << got->status;
    EXPECT_EQ(got.error().kind, *s.expect.failed) << label;
    EXPECT_TRUE(got.error().transport) << label;
    expect_no_secret(got.error(), label);
    return;
  }
  ASSERT_TRUE(got) << label << ": " << got.error().text();
  EXPECT_EQ(got->status, *s.expect.status) << label;
  EXPECT_EQ(got->body, s.expect.body) << label;
}

TEST(LocalServiceClient, RepliesBoundsRedirectsAndFailures) {
  const std::vector<Scenario> scenarios = {
      {"ok", {.status = 200, .body = "hello"}, 16, {200, "hello"}},
      {"body left unread", {.status = 204}, std::nullopt, {204, ""}},
      {"exactly at the bound", {.body = "abcd"}, 4, {200, "abcd"}},
      {"declared over the bound", {.body = "abcde"}, 4, {.failed = Failure::too_large}},
      {"streamed over the bound", {.chunks = {"ab", "cd", "e"}}, 4, {.failed = Failure::too_large}},
      {"streamed within the bound", {.chunks = {"ab", "cd"}}, 4, {200, "abcd"}},
      {"refused status keeps its body unread", {.status = 503, .body = "busy"}, 16, {503, ""}},
      {"redirect not followed", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, 16, {302, ""}},
      {"no head in time", {.stall = true}, 16, {.failed = Failure::request}},
      {"closed without a reply", {.close_without_reply = true}, 16, {.failed = Failure::request}},
      {"body stalls after the head",
       {.body = "abcd", .stall_after_head = true},
       16,
       {.failed = Failure::reply}},
      {"body cut short", {.body = "abcdef", .truncate_body_at = 2}, 16, {.failed = Failure::reply}},
  };
  runtime::Runtime rt;
  for (const auto& s : scenarios) {
    test_net::ScriptedServer server;
    server.on("/call", s.reply);
    server.on("/elsewhere", test_net::Reply{.body = "followed"});
    auto client = local_service::Client::open(server.url("/"), credentials());
    ASSERT_TRUE(client);
    auto call = [&] {
      local_service::Call c;
      c.path = "/call";
      // Only a reply that stalls waits for the time limit; the others are answered at once, and
      // a busy machine's slowness must not turn them into time-outs.
      c.timeout = s.reply.stall || s.reply.stall_after_head ? 300ms : 20'000ms;
      c.body_limit = s.body_limit;
      return c;
    };
    auto awaited = runtime::block_on(rt, client->send(call()));
    ASSERT_TRUE(awaited) << s.name;
    check(*awaited, s, "awaited");
    check(client->send_blocking(call()), s, "blocking");

    for (const auto& r : server.requests())
      EXPECT_EQ(r.target, "/call") << s.name << ": a redirect was followed";
  }
}

TEST(LocalServiceClient, HeadersMethodAndBodyAsGiven) {
  test_net::ScriptedServer server;
  server.on("/global/x", test_net::Reply{.body = "{}"});
  auto with = local_service::Client::open(server.url("/base?q=1"), credentials());
  auto without = local_service::Client::open(server.url("/"));
  ASSERT_TRUE(with && without);

  local_service::Call call;
  call.method = "POST";
  call.path = "/global/x";
  call.headers.add("x-extra", "1");
  call.headers.add("Content-Type", "application/json");
  call.body = R"({"a":1})";
  call.timeout = 2s;
  call.body_limit = 16;
  auto sent = with->send_blocking(call);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->body, "{}");
  call.method = "GET";
  call.body.reset();
  call.headers = {};
  ASSERT_TRUE(without->send_blocking(call));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/global/x");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(*requests[0].headers.get("Authorization"),
            local_service::basic_authorization(local_service::service_username, kPassword).expose());
  EXPECT_EQ(*requests[0].headers.get("x-extra"), "1");
  EXPECT_EQ(*requests[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_FALSE(requests[1].headers.contains("Authorization"));
}

}  // namespace
