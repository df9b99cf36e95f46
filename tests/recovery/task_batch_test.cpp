// The Lyceo-side native task pass against the stand-in service, through the shutdown gate, the account
// gate and the model-connection guard.

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "lyceo/task_binding.hpp"
#include "recovery/model_connection.hpp"
#include "recovery/task_batch.hpp"
#include "support/server_rig.hpp"
#include "support/standin_service.hpp"

namespace {

using standin::kPassword;
using standin::kTaskSecret;
using standin::StandIn;
namespace json = boost::json;

class TaskBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = desktop_account::current_binding();
    ASSERT_TRUE(key && *key);
    binding = **key;
    stop = rig.own_sidecar(binding, lifecycle);
    auto credential = lyceo::session::credential();
    ASSERT_TRUE(credential) << credential.error();
    identity = credential->task_identity;
    auto fp = gateway_recovery_lyceo::identity_fingerprint(identity);
    ASSERT_TRUE(fp);
    fingerprint = *fp;
    auto made =
        lib::local_task_client(service.base_url(), base::Secret(kPassword), base::Secret(kTaskSecret));
    ASSERT_TRUE(made);
    client.emplace(std::move(*made));
  }

  gateway_recovery_lyceo::BatchContext context() const {
    return {.revision = binding, .task_identity = identity, .owner_binding = binding, .lifecycle = lifecycle};
  }
  std::expected<void, std::string> pass() { return pass(context()); }
  std::expected<void, std::string> pass(const gateway_recovery_lyceo::BatchContext& c) {
    return gateway_recovery_lyceo::confirm_task_batch(rig.handle, c, *client);
  }
  void scenario(json::array pending, json::object extra = {}) {
    json::object tc = extra;
    tc["startup"] = "s-9";
    tc["pending"] = std::move(pending);
    service.set_scenario(json::serialize(json::object{{"taskConfirmation", tc}}));
  }
  json::object item(std::string id, std::string fp) const {
    return {{"id", id}, {"fingerprint", fp}, {"operation", "open-workspace"}};
  }
  // Requests after the first `skip`, as "METHOD path body".
  std::vector<std::string> requests_after(std::size_t skip) const {
    std::vector<std::string> out;
    auto all = service.requests();
    for (std::size_t i = skip; i < all.size(); ++i)
      out.push_back(std::string(all[i].at("method").as_string()) + " " +
                    std::string(all[i].at("path").as_string()) + " " +
                    std::string(all[i].at("body").as_string()));
    return out;
  }
  std::string bind_body(std::string_view startup = "s-9") const {
    return json::serialize(json::object{{"startup", startup}, {"epoch", 1}, {"revision", binding}});
  }

  srvtest::Rig rig;
  StandIn service;
  server::Lifecycle lifecycle = server::make_lifecycle();
  runtime::Receiver<server::Unit> stop;
  std::string binding, identity, fingerprint;
  std::optional<lib::LocalTaskClient> client;
};

TEST(TaskIdentity, FingerprintOfTheLyceoIdentityArray) {
  // sha256 of the text ["lyceo","id-1"].
  auto fp = gateway_recovery_lyceo::identity_fingerprint("id-1");
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, base::sha256_hex(R"(["lyceo","id-1"])"));
  EXPECT_EQ(*gateway_recovery_lyceo::identity_fingerprint("a\"b"), base::sha256_hex(R"(["lyceo","a\"b"])"));
  auto bad = gateway_recovery_lyceo::identity_fingerprint("\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), gateway_recovery_lyceo::identity_unavailable_text);
}

TEST_F(TaskBatch, RebindsFirstThenAnswersEveryItemForTheIdentity) {
  scenario(json::array{item("a", fingerprint), item("b", "someone-else")});
  ASSERT_TRUE(pass()) << pass().error();
  // The first pass only re-binds (an unbound service); the binding carries epoch 1 and the revision.
  auto first = requests_after(0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "GET /global/task-confirmation ");
  EXPECT_EQ(first[1], "POST /global/task-confirmation/bind " + bind_body());

  auto second = pass();
  ASSERT_TRUE(second) << second.error();
  auto delivered = requests_after(2);
  ASSERT_EQ(delivered.size(), 3u);
  const std::string head = R"({"startup":"s-9","epoch":1,"revision":")" + binding + R"(",)";
  EXPECT_EQ(delivered[1], "POST /global/task-confirmation " + head + R"("id":"a","fingerprint":")" +
                              fingerprint + R"(","operation":"open-workspace","account":"student-1"})");
  EXPECT_EQ(delivered[2],
            "POST /global/task-confirmation " + head +
                R"("id":"b","fingerprint":"someone-else","operation":"open-workspace","error":"rejected"})");
}

TEST_F(TaskBatch, AStaleBindingIsReplaced) {
  // An epoch other than 1, then a start identifier of an earlier start.
  scenario(json::array{item("a", fingerprint)},
           {{"binding", json::object{{"startup", "s-9"}, {"epoch", 2}, {"revision", binding}}}});
  ASSERT_TRUE(pass());
  EXPECT_EQ(requests_after(0).back(), "POST /global/task-confirmation/bind " + bind_body());
  json::object tc{{"startup", "s-10"}, {"pending", json::array{item("a", fingerprint)}}};
  service.set_scenario(json::serialize(json::object{{"taskConfirmation", tc}}));
  ASSERT_TRUE(pass());
  EXPECT_EQ(requests_after(0).back(), "POST /global/task-confirmation/bind " + bind_body("s-10"));
  ASSERT_TRUE(pass());
  EXPECT_TRUE(requests_after(0).back().starts_with("POST /global/task-confirmation {"));
}

TEST_F(TaskBatch, BatchSizeLimit) {
  scenario(json::array{});
  ASSERT_TRUE(pass());  // bound
  service.set_scenario(R"({"taskConfirmation": {"startup": "s-9", "pendingCount": 65}})");
  auto over = pass();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), gateway_recovery_lyceo::oversized_batch_text);
  EXPECT_EQ(requests_after(2).size(), 1u);  // the GET alone

  service.set_scenario(R"({"taskConfirmation": {"startup": "s-9", "pendingCount": 64}})");
  ASSERT_TRUE(pass());
  EXPECT_EQ(requests_after(3).size(), 65u);
}

TEST_F(TaskBatch, GatesRefuseWithTheirOwnAnswersAndPostNothing) {
  scenario(json::array{item("a", fingerprint)});
  ASSERT_TRUE(pass());  // bound
  const auto before = service.requests().size();

  rig.set_shutdown_phase(task_shutdown::ShutdownPhase::Preparing);
  auto paused = pass();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), gateway_recovery::paused_code);
  rig.set_shutdown_phase(task_shutdown::ShutdownPhase::Idle);

  auto other_service = context();
  other_service.lifecycle = server::make_lifecycle();
  auto changed = pass(other_service);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), gateway_recovery::service_changed_code);

  auto other_account = context();
  other_account.owner_binding = "someone:1";
  EXPECT_EQ(pass(other_account).error(), gateway_recovery::service_changed_code);

  {
    auto record = lyceo::session::lock_state(*lyceo::session::globals());
    lyceo::session::reset_signed_out(*record, std::nullopt, false);
  }
  auto signed_out = pass();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), gateway_recovery::account_changed_code);

  // Only the GETs reached the service.
  for (const auto& r : requests_after(before))
    EXPECT_TRUE(r.starts_with("GET ")) << r;

  // An account gate refusal comes back unchanged (the caller's key is stale, so it re-binds).
  auto stale = context();
  stale.revision = "stale:0";
  auto refused = pass(stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), desktop_account::account_changed_text);

  {
    auto held = rig.handle.state<task_shutdown::Shutdown>().state.lock();
    ASSERT_TRUE(held);
    held->poison();
  }
  auto poisoned = pass();
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), task_shutdown::cannot_inspect_text);
}

TEST_F(TaskBatch, ConfirmationFailuresEndThePass) {
  service.set_scenario(R"({"taskConfirmation": {"get": {"status": 500}}})");
  EXPECT_EQ(pass().error(), lib::confirmation_unavailable_text);
  service.set_scenario(R"({"taskConfirmation": {"bind": {"updated": false}}})");
  EXPECT_EQ(pass().error(), lyceo::session::binding_retired_text);
}

}  // namespace
