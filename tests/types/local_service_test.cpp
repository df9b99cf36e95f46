// The local service's loopback messages (checkpoint, gateway authorization, task confirmation) and
// the desktop account's records.

#include <gtest/gtest.h>

#include "account/desktop_account.hpp"
#include "account/private_storage.hpp"
#include "account/private_storage_location.hpp"
#include "recovery/gateway_recovery.hpp"
#include "recovery/task_confirmation.hpp"
#include "server/task_shutdown.hpp"
#include "types/cases.hpp"

namespace {

using namespace types_test;

TEST(Checkpoint, RequestAndReply) {
  EXPECT_EQ(wire::to_json(task_shutdown::CheckpointRequest{"prepare", "c1"}),
            R"({"action":"prepare","id":"c1"})");
  using task_shutdown::CheckpointReply;
  check_cases<CheckpointReply>({
      {R"({"id":"a","ready":true,"expiresAt":5})",
       R"(ok {"id":"a","ready":true,"expiresAt":5,"terminals":null})"},
      {R"({"id":"a","ready":true,"expiresAt":5,"terminals":null})",
       R"(ok {"id":"a","ready":true,"expiresAt":5,"terminals":null})"},
      {R"({"id":"a","ready":false,"expiresAt":0,"terminals":[]})",
       R"(ok {"id":"a","ready":false,"expiresAt":0,"terminals":[]})"},
      {R"({"id":"a","ready":false,"expiresAt":0,"terminals":[1,4294967295]})",
       R"(ok {"id":"a","ready":false,"expiresAt":0,"terminals":[1,4294967295]})"},
      {R"({"id":"a","ready":false,"expiresAt":0,"terminals":[4294967296]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["a",true,5])", R"(ok {"id":"a","ready":true,"expiresAt":5,"terminals":null})"},
      {R"(["a",true,5,[7]])", R"(ok {"id":"a","ready":true,"expiresAt":5,"terminals":[7]})"},
      {R"(["a",true])", "invalid length 2, expected struct CheckpointReply with 4 elements"},
      {R"({"id":"a","ready":true,"expiresAt":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","ready":true,"expiresAt":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"a","ready":true,"expiresAt":1,"extra":{"x":[null]}})",
       R"(ok {"id":"a","ready":true,"expiresAt":1,"terminals":null})"},
  });
  EXPECT_EQ(strip_position(text<CheckpointReply>(R"({"id":"a","id":"b","ready":true,"expiresAt":1})")),
            "duplicate field `id`");
  EXPECT_EQ(strip_position(text<CheckpointReply>(R"({"id":"a","ready":true,"expiresAt":1} x)")).substr(0, 8),
            "trailing");
}

TEST(GatewayAuthorization, StatusAndDelivery) {
  using namespace gateway_recovery;
  check_cases<GatewayStatus>({
      {R"({"fingerprint":"f"})", R"(ok {"fingerprint":"f","pending":null})"},
      {R"({"fingerprint":"f","pending":{"id":"r","fingerprint":"g","x":1}})",
       R"(ok {"fingerprint":"f","pending":{"id":"r","fingerprint":"g"}})"},
      {R"({"pending":null})", "missing field `fingerprint`"},
      {R"({"fingerprint":"f","pending":{"id":"r"}})", "missing field `fingerprint`"},
      {R"(["f",["r","g"]])", R"(ok {"fingerprint":"f","pending":{"id":"r","fingerprint":"g"}})"},
  });
  EXPECT_EQ(base::Secret(wire::to_json(GatewayDelivery{.fingerprint = "f"})).expose(),
            R"({"fingerprint":"f"})");
  GatewayDelivery d{.fingerprint = "f", .id = "r1", .token = "tok\"en"};
  const base::Secret body = delivery_body(std::move(d));
  EXPECT_EQ(body.expose(), R"({"fingerprint":"f","id":"r1","token":"tok\"en"})");
  EXPECT_FALSE(d.token.has_value());
  EXPECT_EQ(delivery_body(GatewayDelivery{.fingerprint = "f", .token = "t"}).expose(),
            R"({"fingerprint":"f","token":"t"})");

  auto updated = [](std::string_view reply) {
    auto v = wire::parse(reply, {.duplicates = wire::Duplicates::last_wins});
    return v && delivery_updated(*v);
  };
  EXPECT_TRUE(updated(R"({"updated":true})"));
  EXPECT_TRUE(updated(R"({"x":1,"updated":true})"));
  EXPECT_FALSE(updated(R"({"updated":false})"));
  EXPECT_FALSE(updated(R"({"updated":"true"})"));
  EXPECT_FALSE(updated(R"({"updated":1})"));
  EXPECT_FALSE(updated(R"({})"));
  EXPECT_FALSE(updated(R"([true])"));
  EXPECT_FALSE(updated(R"(true)"));
}

TEST(TaskConfirmation, StatusBindingAndReplies) {
  using namespace task_confirmation;
  check_cases<TaskStatus>({
      {R"({"startup":"s","pending":[]})", R"(ok {"startup":"s","binding":null,"pending":[]})"},
      {R"({"startup":"s"})", "missing field `pending`"},
      {R"({"startup":"s","pending":null})", "invalid type: null, expected a sequence"},
      {R"({"startup":"s","pending":{}})", "invalid type: map, expected a sequence"},
      {R"({"startup":"s","x":{},"binding":{"startup":"s","epoch":7,"revision":"r","y":[1]},"pending":[{"id":"i","fingerprint":"f","operation":"o","z":null}]})",
       R"(ok {"startup":"s","binding":{"startup":"s","epoch":7,"revision":"r"},"pending":[{"id":"i","fingerprint":"f","operation":"o"}]})"},
      {R"(["s",null,[["i","f","o"]]])",
       R"(ok {"startup":"s","binding":null,"pending":[{"id":"i","fingerprint":"f","operation":"o"}]})"},
  });
  check_cases<Binding>({
      {R"({"startup":"s","epoch":18446744073709551615,"revision":"r"})",
       R"(ok {"startup":"s","epoch":18446744073709551615,"revision":"r"})"},
      {R"({"startup":"s","epoch":-1,"revision":"r"})", "invalid value: integer `-1`, expected u64"},
      {R"({"startup":"s","epoch":1.5,"revision":"r"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"startup":"s","epoch":18446744073709551616,"revision":"r"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
  });
  EXPECT_EQ(wire::to_json(Binding{"s", 7, "r"}), R"({"startup":"s","epoch":7,"revision":"r"})");
  check_cases<TaskReply>({
      {R"({"updated":true,"why":[1]})", R"(ok {"updated":true})"},
      {R"([false])", R"(ok {"updated":false})"},
      {R"({})", "missing field `updated`"},
      {R"({"updated":true,"updated":true})", R"(ok {"updated":true})", "duplicate field `updated`"},
  });

  TaskDelivery vouched{.startup = "s",
                       .epoch = 7,
                       .revision = "r",
                       .id = "i",
                       .fingerprint = "f",
                       .operation = "o",
                       .account = "acct"};
  EXPECT_EQ(
      wire::to_json(vouched),
      R"({"startup":"s","epoch":7,"revision":"r","id":"i","fingerprint":"f","operation":"o","account":"acct"})");
  TaskDelivery refused = vouched;
  refused.account.reset();
  refused.error = "retry";
  EXPECT_EQ(
      wire::to_json(refused),
      R"({"startup":"s","epoch":7,"revision":"r","id":"i","fingerprint":"f","operation":"o","error":"retry"})");
}

TEST(DesktopAccount, MeAndResult) {
  using namespace desktop_account;
  check_cases<Me>({
      {R"({"authenticated":false})", R"(ok {"authenticated":false,"account":null,"user":null})"},
      {R"({})", "missing field `authenticated`"},
      {R"({"authenticated":true,"account":{"id":"a","plan":"x"},"user":null,"extra":[1,{"k":2}]})",
       R"(ok {"authenticated":true,"account":{"id":"a"},"user":null})"},
      {R"({"authenticated":true,"account":{}})", "missing field `id`"},
      {R"({"authenticated":true,"account":{"id":null}})", "invalid type: null, expected a string"},
      {R"({"authenticated":true,"account":"a"})", "invalid type: string \"a\", expected struct Account"},
      {R"([true,{"id":"a"},null])", R"(ok {"authenticated":true,"account":{"id":"a"},"user":null})"},
      {R"([true,["a"],["usr_1"]])",
       R"(ok {"authenticated":true,"account":{"id":"a"},"user":{"id":"usr_1"}})"},
  });
  EXPECT_EQ(strip_position(text<Me>(R"({"authenticated":true,"account":{"id":"a","id":"b"}})")),
            "duplicate field `id`");
  EXPECT_EQ(result_json(std::nullopt), "null");
  EXPECT_EQ(result_json(DesktopAccount{"acct_1", "dev", "3"}),
            R"({"accountId":"acct_1","deviceId":"dev","revision":"3"})");

  EXPECT_EQ(wire::to_json(private_storage::WorkspaceOptions{true}), R"({"previousAvailable":true})");
  check_values<private_storage_location::Choice>({
      {R"("previous")", R"(ok "previous")"},
      {R"({"current":null})", R"(ok "current")"},
      {R"("Previous")", "unknown variant `Previous`, expected `current` or `previous`"},
  });
}

}  // namespace
