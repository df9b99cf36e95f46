#include "gateway/provider_test.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/net/scripted_server.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using lyceo_gateway::providers::kProviderFailed;
using lyceo_gateway::providers::kProviderKeyRejected;
using lyceo_gateway::providers::kProviderUnreachable;
using lyceo_gateway::providers::ProviderProtocol;
using lyceo_gateway::providers::TestSettings;
using runtime::Task;
using test_net::Reply;
using test_net::ScriptedServer;

constexpr std::uint8_t kInvalidInput = 0;
constexpr std::uint8_t kPassed = 255;  // stands for success in the tables below

std::vector<std::string> header_names(const net::Headers& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers)
    names.push_back(name);
  return names;
}

// A student's provider endpoint on loopback ("http://127.0.0.1:<port>/v1"), answering as scripted.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test talks to loopback directly; an environment proxy would stand between.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/v1"; }

  // The outcome of one test: kPassed or the error kind.
  std::uint8_t test(std::string base_url, ProviderProtocol protocol, std::string_view key,
                    std::optional<std::string> model,
                    TestSettings settings = {.connect_timeout = 2s, .request_timeout = 5s}) {
    auto r = runtime::block_on(
        rt, lyceo_gateway::providers::test_provider(std::move(base_url), protocol, base::Secret(key),
                                                    std::move(model), settings));
    if (!r)
      throw std::runtime_error("task failed: " + r.error().message);
    return r->has_value() ? kPassed : r->error();
  }

  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
  ScriptedServer server;
};

TEST_F(ProviderTest, EachProtocolSendsItsOwnAuthorisationHeaders) {
  server.on("/v1/models", Reply{.status = 200, .body = R"({"data":[]})"});

  ASSERT_EQ(test(base(), ProviderProtocol::anthropic, "sk-ant-1", std::nullopt), kPassed);
  ASSERT_EQ(test(base(), ProviderProtocol::openai, "sk-oai-1", std::nullopt), kPassed);

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/models");
    EXPECT_EQ(r.headers.get("User-Agent"), "Brevaro-Lyceo/0.0.0 (windows; x86_64)");
    EXPECT_EQ(r.raw_head.substr(0, r.raw_head.find("\r\n")), "GET /v1/models HTTP/1.1");
  }
  EXPECT_EQ(header_names(reqs[0].headers),
            (std::vector<std::string>{"Host", "User-Agent", "x-api-key", "anthropic-version"}));
  EXPECT_EQ(reqs[0].headers.get("x-api-key"), "sk-ant-1");
  EXPECT_EQ(reqs[0].headers.get("anthropic-version"), "2023-06-01");

  EXPECT_EQ(header_names(reqs[1].headers), (std::vector<std::string>{"Host", "User-Agent", "Authorization"}));
  EXPECT_EQ(reqs[1].headers.get("Authorization"), "Bearer sk-oai-1");
}

TEST_F(ProviderTest, TheModelListDecidesUnlessItIsMissing) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> model;
    std::uint8_t expected;
  };
  const std::vector<Case> cases = {
      {"200 without a model", Reply{.status = 200}, std::nullopt, kPassed},
      {"200 with a model", Reply{.status = 200}, "m-1", kPassed},
      {"204", Reply{.status = 204}, "m-1", kPassed},
      {"401", Reply{.status = 401}, "m-1", kProviderKeyRejected},
      {"403", Reply{.status = 403}, std::nullopt, kProviderKeyRejected},
      {"500", Reply{.status = 500}, "m-1", kProviderFailed},
      {"429", Reply{.status = 429}, "m-1", kProviderFailed},
      {"302 is the answer, not followed",
       Reply{.status = 302, .headers = {{"Location", "/elsewhere/models"}}}, "m-1", kProviderFailed},
      {"404 without a model", Reply{.status = 404}, std::nullopt, kProviderFailed},
  };
  server.on("/elsewhere/models", Reply{.status = 200});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/v1/models", c.reply);
    const auto before = server.request_count();
    EXPECT_EQ(test(base(), ProviderProtocol::openai, "sk-1", c.model), c.expected);
    // One request each: nothing followed, probed or retried.
    ASSERT_EQ(server.request_count(), before + 1);
    EXPECT_EQ(server.requests().back().target, "/v1/models");
  }
}

TEST_F(ProviderTest, AnEndpointWithoutModelListIsAskedForOneToken) {
  struct Case {
    ProviderProtocol protocol;
    int status;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {ProviderProtocol::anthropic, 200, kPassed},
      {ProviderProtocol::anthropic, 401, kProviderKeyRejected},
      {ProviderProtocol::anthropic, 403, kProviderKeyRejected},
      {ProviderProtocol::anthropic, 404, kProviderFailed},
      {ProviderProtocol::openai, 200, kPassed},
      {ProviderProtocol::openai, 403, kProviderKeyRejected},
      {ProviderProtocol::openai, 500, kProviderFailed},
      {ProviderProtocol::openai, 301, kProviderFailed},
  };
  server.on("/v1/models", Reply{.status = 404});
  for (const auto& c : cases) {
    const bool anthropic = c.protocol == ProviderProtocol::anthropic;
    const std::string path = anthropic ? "/v1/messages" : "/v1/chat/completions";
    SCOPED_TRACE(path + " " + std::to_string(c.status));
    server.on(path, Reply{.status = c.status, .headers = {{"Location", "/v1/models"}}});
    const auto before = server.request_count();

    EXPECT_EQ(test(base(), c.protocol, "sk-1", "vendor/model-\"x\""), c.expected);

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].target, "/v1/models");
    const auto& probe = reqs[before + 1];
    EXPECT_EQ(probe.method, "POST");
    EXPECT_EQ(probe.target, path);
    EXPECT_EQ(probe.body,
              R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"vendor/model-\"x\""})");
    if (anthropic) {
      EXPECT_EQ(header_names(probe.headers),
                (std::vector<std::string>{"Host", "User-Agent", "x-api-key", "anthropic-version",
                                          "Content-Type", "Content-Length"}));
      EXPECT_EQ(probe.headers.get("x-api-key"), "sk-1");
    } else {
      EXPECT_EQ(header_names(probe.headers), (std::vector<std::string>{"Host", "User-Agent", "Authorization",
                                                                       "Content-Type", "Content-Length"}));
      EXPECT_EQ(probe.headers.get("Authorization"), "Bearer sk-1");
    }
    EXPECT_EQ(probe.headers.get("Content-Type"), "application/json");
  }
}

TEST_F(ProviderTest, ReplyBodiesAreNeverRead) {
  // A large body, and one that never ends: the status alone decides, at once.
  server.on("/v1/models", Reply{.status = 200, .body = std::string(64 * 1024, 'x')});
  EXPECT_EQ(test(base(), ProviderProtocol::openai, "sk-1", std::nullopt), kPassed);

  server.on("/v1/models", Reply{.status = 200, .endless = true, .stream_chunk = std::string(16 * 1024, 'x')});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test(base(), ProviderProtocol::openai, "sk-1", std::nullopt,
                 {.connect_timeout = 2s, .request_timeout = 60s}),
            kPassed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(ProviderTest, NoReplyWithinTheLimitsIsUnreachable) {
  const TestSettings quick{.connect_timeout = 500ms, .request_timeout = 300ms};

  // An endpoint that takes the connection and never answers, on the model list or on the probe.
  server.on("/v1/models", Reply{.stall = true});
  EXPECT_EQ(test(base(), ProviderProtocol::openai, "sk-1", "m-1", quick), kProviderUnreachable);
  server.on("/v1/models", Reply{.status = 404});
  server.on("/v1/chat/completions", Reply{.stall = true});
  EXPECT_EQ(test(base(), ProviderProtocol::openai, "sk-1", "m-1", quick), kProviderUnreachable);
  EXPECT_EQ(server.request_count(), 3u);

  // A port nobody listens on.
  std::string closed;
  {
    ScriptedServer gone;
    closed = "http://127.0.0.1:" + std::to_string(gone.port());
    gone.stop();
  }
  EXPECT_EQ(test(closed, ProviderProtocol::anthropic, "sk-1", "m-1", quick), kProviderUnreachable);
}

TEST_F(ProviderTest, RefusedInputSendsNothing) {
  server.on("/v1/models", Reply{.status = 200});
  const std::string port = std::to_string(server.port());
  const std::string bad_urls[] = {
      "http://example.test:" + port + "/v1",  // plain http only to this machine
      "ftp://127.0.0.1:" + port + "/v1",      "http://user:pw@127.0.0.1:" + port + "/v1",
      "http://127.0.0.1:" + port + "/v1?x=1", "http://127.0.0.1:" + port + "/v1#top",
      "http://127.0.0.1:" + port + "/v1\n",   "not a url",
  };
  for (const auto& url : bad_urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(test(url, ProviderProtocol::openai, "sk-1", "m-1"), kInvalidInput);
  }
  // A stored key that no header can carry.
  for (const char* key : {"sk\n1", "sk\r1", "sk\x7f"}) {
    EXPECT_EQ(test(base(), ProviderProtocol::openai, key, "m-1"), kInvalidInput);
    EXPECT_EQ(test(base(), ProviderProtocol::anthropic, key, "m-1"), kInvalidInput);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ProviderTest, TheBaseIsNormalisedBeforeUse) {
  server.on("/v1/models", Reply{.status = 200});
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(test("  HTTP://127.0.0.1:" + port + "/v1//  ", ProviderProtocol::openai, "sk-1", std::nullopt),
            kPassed);
  // A tab is no control byte for a header: such a key is sent as it is.
  EXPECT_EQ(test(base(), ProviderProtocol::anthropic, "sk\t1", std::nullopt), kPassed);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_EQ(reqs[1].headers.get("x-api-key"), "sk\t1");
}

}  // namespace
