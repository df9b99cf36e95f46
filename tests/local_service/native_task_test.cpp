// The native task client against the stand-in local service, and the Lyceo-side pass through its
// gates.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/json.hpp>

#include "local_service/native_task_client.hpp"
#include "support/standin_service.hpp"

namespace {

using standin::kPassword;
using standin::kTaskSecret;
using standin::StandIn;
namespace json = boost::json;
using namespace std::chrono_literals;

lib::LocalTaskClient client_for(const StandIn& service, std::chrono::milliseconds timeout = 2000ms) {
  auto client =
      lib::local_task_client(service.base_url(), base::Secret(kPassword), base::Secret(kTaskSecret));
  EXPECT_TRUE(client) << client.error();
  client->timeout = timeout;
  return std::move(*client);
}

TEST(LocalTaskClient, BaseUrlMustBeThePlainLoopbackForm) {
  struct Case {
    std::string url;
    std::optional<std::string> confirmation;  // none: refused
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4100/", "http://127.0.0.1:4100/global/task-confirmation"},
      {"http://127.0.0.1:4100", "http://127.0.0.1:4100/global/task-confirmation"},
      {"http://127.0.0.1:4100//", std::nullopt},
      {"http://localhost:4100/", std::nullopt},
      {"https://127.0.0.1:4100/", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
      {"http://127.0.0.1:80/", std::nullopt},
      {"http://[::1]:4100/", std::nullopt},
      {"http://127.0.0.1:4100/api", std::nullopt},
      {"http://u:p@127.0.0.1:4100/", std::nullopt},
      {"http://u@127.0.0.1:4100/", std::nullopt},
      {"http://127.0.0.1:4100/?q", std::nullopt},
      {"http://127.0.0.1:4100/#f", std::nullopt},
      {"http://10.0.0.1:4100/", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto client = lib::local_task_client(c.url, base::Secret("p"), base::Secret("s"));
    if (c.confirmation) {
      ASSERT_TRUE(client) << c.url;
      EXPECT_EQ(client->confirmation_url, *c.confirmation);
      EXPECT_EQ(client->timeout, 2000ms);
    } else {
      ASSERT_FALSE(client) << c.url;
      EXPECT_EQ(client.error(), lib::invalid_service_text);
    }
  }
}

TEST(LocalTaskClient, UpdateReplyForms) {
  struct Case {
    std::string body;
    std::optional<bool> updated;  // none: invalid
  };
  const std::vector<Case> cases = {
      {R"({"updated":true})", true},
      {R"( {"updated":false,"extra":{"x":1}} )", false},
      {"[true]", true},
      {"[false]", false},
      {R"({"updated":true,"updated":false})", std::nullopt},
      {R"({"updated":"yes"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"updated":true} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = lib::read_local_task_response(c.body);
    if (c.updated) {
      ASSERT_TRUE(read) << c.body;
      EXPECT_EQ(*read, *c.updated) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error(), lib::invalid_response_text);
    }
  }
}

TEST(LocalTaskClient, RequestsCarryBothCredentialsAndTheirBodies) {
  StandIn service(R"({"taskConfirmation": {"startup": "s-1",
      "pending": [{"id": "a", "fingerprint": "f", "operation": "op"}]}})");
  auto client = client_for(service);
  auto status = lib::local_task_confirmation(client);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->startup, "s-1");
  EXPECT_FALSE(status->binding);
  ASSERT_EQ(status->pending.size(), 1u);
  EXPECT_EQ(status->pending[0].operation, "op");

  auto bound = lib::local_task_bind(client, {.startup = "s-1", .epoch = 1, .revision = "inst:4"});
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_TRUE(*bound);
  auto delivered = lib::local_task_deliver(client, {.startup = "s-1",
                                                    .epoch = 1,
                                                    .revision = "inst:4",
                                                    .id = "a",
                                                    .fingerprint = "f",
                                                    .operation = "op",
                                                    .error = "rejected"});
  ASSERT_TRUE(delivered) << delivered.error();

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.at("auth"), "ok");
    EXPECT_EQ(r.at("taskHeader"), "ok");
  }
  EXPECT_EQ(requests[0].at("method"), "GET");
  EXPECT_EQ(requests[1].at("path"), "/global/task-confirmation/bind");
  EXPECT_EQ(requests[1].at("body"), R"({"startup":"s-1","epoch":1,"revision":"inst:4"})");
  EXPECT_EQ(requests[2].at("path"), "/global/task-confirmation");
  EXPECT_EQ(
      requests[2].at("body"),
      R"({"startup":"s-1","epoch":1,"revision":"inst:4","id":"a","fingerprint":"f","operation":"op","error":"rejected"})");

  // After a bind the service reports its binding.
  auto again = lib::local_task_confirmation(client);
  ASSERT_TRUE(again && again->binding);
  EXPECT_EQ(again->binding->revision, "inst:4");
}

TEST(LocalTaskClient, ReplySizeLimitAndShape) {
  StandIn service;
  auto client = client_for(service);
  auto with = [&](const std::string& scenario) {
    service.set_scenario(scenario);
    return lib::local_task_confirmation(client);
  };
  auto exact = with(R"({"taskConfirmation": {"get": {"padTo": 32768}}})");
  EXPECT_TRUE(exact) << exact.error();
  auto over = with(R"({"taskConfirmation": {"get": {"padTo": 32769}}})");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), lib::oversized_response_text);

  auto no_binding = with(R"({"taskConfirmation": {"omitBinding": true}})");
  ASSERT_TRUE(no_binding) << no_binding.error();
  EXPECT_FALSE(no_binding->binding);
  auto no_pending = with(R"({"taskConfirmation": {"omitPending": true}})");
  ASSERT_FALSE(no_pending);
  EXPECT_EQ(no_pending.error(), lib::invalid_response_text);
  auto not_json = with(R"({"taskConfirmation": {"get": {"rawBody": "{\"startup\":"}}})");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error(), lib::invalid_response_text);

  service.set_scenario(R"({"taskConfirmation": {"bind": {"rawBody": "{\"updated\":false,\"why\":1}"}}})");
  auto retired = lib::local_task_bind(client, {.startup = "s", .epoch = 1, .revision = "r"});
  ASSERT_TRUE(retired) << retired.error();
  EXPECT_FALSE(*retired);
}

TEST(LocalTaskClient, StatusRedirectAndTransportFailures) {
  StandIn service;
  auto client = client_for(service, 300ms);
  struct Case {
    std::string scenario;
    std::string confirmation_error;
    std::string update_error;
  };
  const std::vector<Case> cases = {
      {R"({"taskConfirmation": {"get": {"status": 503}, "bind": {"status": 500}}})",
       std::string(lib::confirmation_unavailable_text), std::string(lib::confirmation_unavailable_text)},
      {R"({"taskConfirmation": {"get": {"status": 302, "location": "/global/health"},
                                "bind": {"status": 307, "location": "/global/task-confirmation"}}})",
       std::string(lib::confirmation_unavailable_text), std::string(lib::confirmation_unavailable_text)},
      {R"({"taskConfirmation": {"get": {"hang": true}, "bind": {"hang": true}}})",
       std::string(lib::service_unavailable_text), std::string(lib::delivery_unavailable_text)},
      {R"({"taskConfirmation": {"get": {"reset": true}, "bind": {"reset": true}}})",
       std::string(lib::service_unavailable_text), std::string(lib::delivery_unavailable_text)},
      {R"({"taskConfirmation": {"get": {"stallAfterHead": true}, "bind": {"stallAfterHead": true}}})",
       std::string(lib::response_unavailable_text), std::string(lib::response_unavailable_text)},
      {R"({"taskConfirmation": {"get": {"closeMidBody": true}, "bind": {"closeMidBody": true}}})",
       std::string(lib::response_unavailable_text), std::string(lib::response_unavailable_text)},
  };
  for (const auto& c : cases) {
    service.set_scenario(c.scenario);
    auto got = lib::local_task_confirmation(client);
    ASSERT_FALSE(got) << c.scenario;
    EXPECT_EQ(got.error(), c.confirmation_error) << c.scenario;
    auto bound = lib::local_task_bind(client, {.startup = "s", .epoch = 1, .revision = "r"});
    ASSERT_FALSE(bound) << c.scenario;
    EXPECT_EQ(bound.error(), c.update_error) << c.scenario;
  }

  // A wrong secret is refused by the service like any other status.
  service.set_scenario("{}");
  auto wrong = lib::local_task_client(service.base_url(), base::Secret(kPassword), base::Secret("other"));
  ASSERT_TRUE(wrong);
  auto refused = lib::local_task_confirmation(*wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), lib::confirmation_unavailable_text);
}

TEST(LocalTaskClient, ClosedPortAndProxyEnvironment) {
  std::uint16_t closed_port = 0;
  {
    StandIn gone;
    closed_port = gone.port();
  }
  auto client = lib::local_task_client("http://127.0.0.1:" + std::to_string(closed_port), base::Secret("p"),
                                       base::Secret("s"));
  ASSERT_TRUE(client);
  auto got = lib::local_task_confirmation(*client);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), lib::service_unavailable_text);
  auto delivered = lib::local_task_deliver(*client, {});
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error(), lib::delivery_unavailable_text);

  // A proxy named by the environment is never used for the service.
  StandIn service;
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto direct = lib::local_task_confirmation(client_for(service));
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(direct) << direct.error();
}

}  // namespace
