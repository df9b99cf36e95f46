#include "startup/init_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace {

const std::string kWaiting = R"({"phase":"server_waiting"})";
const std::string kSqlite = R"({"phase":"sqlite_waiting"})";
const std::string kDone = R"({"phase":"done"})";

class InitStateTest : public ::testing::Test {
 protected:
  // Starts the forwarding loop; every message lands in `messages`.
  runtime::JoinHandle<void> forward(const InitState& state) {
    auto [tx, rx] = runtime::unbounded_channel<std::string>();
    messages = std::move(rx);
    return runtime::spawn(rt,
                          forward_init_steps(state.subscribe(), [tx = std::move(tx)](std::string m) mutable {
                            (void)tx.try_send(std::move(m));
                          }));
  }
  std::string next() {
    auto r = runtime::block_on(rt, messages.recv());
    EXPECT_TRUE(r.has_value());
    return r && *r ? std::move(**r) : std::string("<closed>");
  }
  // Every message left once the loop has ended.
  std::vector<std::string> rest(runtime::JoinHandle<void>& loop) {
    EXPECT_TRUE(loop.wait().has_value());
    std::vector<std::string> out;
    while (auto m = messages.try_recv())
      out.push_back(std::move(*m));
    return out;
  }

  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
  runtime::Receiver<std::string> messages;
};

TEST_F(InitStateTest, StepsOfTheConnectingServerAreJson) {
  ServerReadyData data{
      .url = "http://127.0.0.1:4100", .username = "u", .password = base::Secret("p"), .is_sidecar = true};
  EXPECT_EQ(
      to_channel_json(InitStep{init_step::ServerConnecting{data}}),
      R"({"phase":"server_connecting","connection":{"url":"http://127.0.0.1:4100","username":"u","password":"p","is_sidecar":true}})");
}

TEST_F(InitStateTest, EarlyCallerGetsTheInitialStepAtOnceThenEachChange) {
  auto [publisher, subscription] = make_init_channel(init_step::ServerWaiting{});
  InitState state(std::move(subscription));
  auto loop = forward(state);
  EXPECT_EQ(next(), kWaiting);
  ASSERT_TRUE(InitState::publish(publisher, init_step::SqliteWaiting{}).has_value());
  EXPECT_EQ(next(), kSqlite);
  ASSERT_TRUE(InitState::publish(publisher, init_step::Done{}).has_value());
  EXPECT_EQ(next(), kDone);
  EXPECT_TRUE(rest(loop).empty());
}

TEST_F(InitStateTest, LateCallerGetsTheCurrentStepTwiceAndPublishesCoalesce) {
  auto [publisher, subscription] = make_init_channel(init_step::ServerWaiting{});
  InitState state(std::move(subscription));
  // Two migration events with nobody reading in between.
  ASSERT_TRUE(InitState::publish(publisher, init_step::SqliteWaiting{}).has_value());
  ASSERT_TRUE(InitState::publish(publisher, init_step::SqliteWaiting{}).has_value());
  auto loop = forward(state);
  EXPECT_EQ(next(), kSqlite);
  EXPECT_EQ(next(), kSqlite);
  ASSERT_TRUE(InitState::publish(publisher, init_step::Done{}).has_value());
  EXPECT_EQ(rest(loop), std::vector<std::string>{kDone});
}

TEST_F(InitStateTest, CallerAfterDoneGetsDoneOnce) {
  auto [publisher, subscription] = make_init_channel(init_step::ServerWaiting{});
  InitState state(std::move(subscription));
  ASSERT_TRUE(InitState::publish(publisher, init_step::Done{}).has_value());
  auto loop = forward(state);
  EXPECT_EQ(rest(loop), std::vector<std::string>{kDone});
}

TEST_F(InitStateTest, DoneJustBeforeThePublishersGoIsStillForwarded) {
  auto [publisher, subscription] = make_init_channel(init_step::ServerWaiting{});
  InitState state(std::move(subscription));
  auto loop = forward(state);
  EXPECT_EQ(next(), kWaiting);
  {
    auto clone = publisher;  // a second publisher, as handed to the loading task
    ASSERT_TRUE(InitState::publish(clone, init_step::Done{}).has_value());
    publisher = InitPublisher{};
  }
  EXPECT_EQ(rest(loop), std::vector<std::string>{kDone});
}

TEST_F(InitStateTest, LoopEndsWhenEveryPublisherHasGone) {
  auto [publisher, subscription] = make_init_channel(init_step::ServerWaiting{});
  InitState state(std::move(subscription));
  auto clone = publisher;
  auto loop = forward(state);
  EXPECT_EQ(next(), kWaiting);
  publisher = InitPublisher{};
  EXPECT_FALSE(loop.is_finished());
  ASSERT_TRUE(InitState::publish(clone, init_step::SqliteWaiting{}).has_value());
  EXPECT_EQ(next(), kSqlite);
  clone = InitPublisher{};
  EXPECT_TRUE(rest(loop).empty());
  // The last step stays readable.
  EXPECT_EQ(to_channel_json(state.subscribe().borrow()), kSqlite);
}

TEST_F(InitStateTest, PublishWithNoSubscriptionHandsTheStepBack) {
  auto [publisher, subscription] = make_init_channel(init_step::ServerWaiting{});
  subscription = runtime::WatchSubscriber<InitStep>{};
  auto r = InitState::publish(publisher, init_step::Done{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<init_step::Done>(r.error()));
}

}  // namespace
