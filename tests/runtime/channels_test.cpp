#include "runtime/channels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class ChannelsTest : public ::testing::Test {
 protected:
  // Runs a coroutine body to its end; a failed join fails the test.
  template <class T>
  T run(runtime::Task<T> task) {
    auto r = runtime::block_on(rt, std::move(task));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    if constexpr (!std::is_void_v<T>)
      return r ? std::move(*r) : T{};
  }

  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
};

// ---- one-shot

TEST_F(ChannelsTest, OneShotDeliversTheValue) {
  auto [tx, rx] = runtime::oneshot<std::string>();
  auto waiter =
      runtime::spawn(rt, [](runtime::OneShotReceiver<std::string> rx) -> runtime::Task<std::string> {
        auto v = co_await rx.recv();
        co_return v.value();
      }(std::move(rx)));
  std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(tx.send("ready").has_value());
  EXPECT_EQ(waiter.wait().value(), "ready");
}

TEST_F(ChannelsTest, OneShotClosesWhenTheSenderGoesUnsent) {
  auto [tx, rx] = runtime::oneshot<int>();
  auto waiter = runtime::spawn(rt, [](runtime::OneShotReceiver<int> rx) -> runtime::Task<bool> {
    auto v = co_await rx.recv();
    co_return !v.has_value();
  }(std::move(rx)));
  std::this_thread::sleep_for(1ms);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(waiter.wait().value());
}

TEST_F(ChannelsTest, OneShotHandsTheValueBackWhenTheReceiverHasGone) {
  auto [tx, rx] = runtime::oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 5);
}

TEST_F(ChannelsTest, AbandonedOneShotWaitLeavesTheValueForTheNextOne) {
  auto [tx, rx] = runtime::oneshot<int>();
  EXPECT_TRUE(run([&]() -> runtime::Task<bool> {
    auto t = co_await runtime::timeout(2ms, rx.recv());
    co_return !t.has_value();
  }()));
  ASSERT_TRUE(tx.send(9).has_value());
  EXPECT_EQ(rx.try_recv().value(), 9);
  EXPECT_EQ(rx.try_recv().error(), runtime::TryRecvError::closed);
}

TEST_F(ChannelsTest, OneShotBlockingReceiveFromAPlainThread) {
  auto [tx, rx] = runtime::oneshot<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(1ms);
    (void)tx.send(3);
  });
  EXPECT_EQ(rx.blocking_recv().value(), 3);
  sender.join();
}

// ---- shared one-shot

TEST_F(ChannelsTest, SharedOneShotWakesEveryWaiterWithoutConsuming) {
  auto [tx, outcome] = runtime::shared_oneshot<std::string>();
  std::vector<runtime::JoinHandle<std::string>> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.push_back(
        runtime::spawn(rt, [](runtime::SharedOneShot<std::string> o) -> runtime::Task<std::string> {
          auto v = co_await o.wait();
          co_return v.value();
        }(outcome)));
  }
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(tx.send("done"));
  for (auto& w : waiters)
    EXPECT_EQ(w.wait().value(), "done");
  // Waiting never consumed it: later callers see the same outcome.
  EXPECT_EQ(outcome.blocking_wait().value(), "done");
  EXPECT_EQ(outcome.try_get()->value(), "done");
}

TEST_F(ChannelsTest, SharedOneShotSurvivesATimedOutWait) {
  // One caller gives up after a short limit; the outcome still reaches the next unlimited wait.
  // The value is sent only once the limited wait has ended, so it cannot have been early.
  auto [tx, outcome] = runtime::shared_oneshot<int>();
  auto gave_up = runtime::oneshot<int>();
  auto later = runtime::spawn(
      rt, [](runtime::SharedOneShot<int> o, runtime::OneShotSender<int> ended) -> runtime::Task<std::string> {
        auto first = co_await runtime::timeout(2ms, o.wait());
        (void)ended.send(1);
        auto second = co_await o.wait();
        co_return std::string(first ? "early" : "timed out") + "/" + std::to_string(second.value());
      }(outcome, std::move(gave_up.sender)));
  ASSERT_TRUE(gave_up.receiver.blocking_recv().has_value());
  tx.send(4);
  EXPECT_EQ(later.wait().value(), "timed out/4");
}

TEST_F(ChannelsTest, SharedOneShotClosedForEveryWaiterWhenDroppedUnsent) {
  auto [tx, outcome] = runtime::shared_oneshot<int>();
  std::vector<runtime::JoinHandle<bool>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(runtime::spawn(rt, [](runtime::SharedOneShot<int> o) -> runtime::Task<bool> {
      auto v = co_await o.wait();
      co_return !v.has_value();
    }(outcome)));
  }
  std::this_thread::sleep_for(1ms);
  { auto gone = std::move(tx); }
  for (auto& w : waiters)
    EXPECT_TRUE(w.wait().value());
}

// ---- queues

TEST_F(ChannelsTest, BufferedItemsAreDeliveredAfterEverySenderHasGone) {
  for (bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "bounded" : "unbounded");
    auto ch = bounded ? runtime::channel<int>(4) : runtime::unbounded_channel<int>();
    auto extra = ch.sender;
    ASSERT_TRUE(ch.sender.try_send(1).has_value());
    ASSERT_TRUE(extra.try_send(2).has_value());
    ASSERT_TRUE(extra.try_send(3).has_value());
    { auto gone = std::move(ch.sender); }
    { auto gone = std::move(extra); }
    auto got = run([&]() -> runtime::Task<std::vector<int>> {
      std::vector<int> items;
      for (;;) {
        auto v = co_await ch.receiver.recv();
        if (!v)
          break;
        items.push_back(*v);
      }
      co_return items;
    }());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  }
}

TEST_F(ChannelsTest, TrySendOnAFullBoundedChannelHandsTheValueBack) {
  auto ch = runtime::channel<std::string>(1);
  ASSERT_TRUE(ch.sender.try_send("a").has_value());
  auto r = ch.sender.try_send("b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, runtime::TrySendError<std::string>::full);
  EXPECT_EQ(r.error().value, "b");
}

TEST_F(ChannelsTest, BoundedSendWaitsForRoom) {
  auto ch = runtime::channel<int>(1);
  auto producer = runtime::spawn(rt, [](runtime::Sender<int> tx) -> runtime::Task<void> {
    for (int i = 0; i < 50; ++i)
      (void)co_await tx.send(i);
  }(ch.sender));
  { auto gone = std::move(ch.sender); }
  auto got = run([&]() -> runtime::Task<std::vector<int>> {
    std::vector<int> items;
    while (auto v = co_await ch.receiver.recv()) {
      EXPECT_LE(ch.receiver.size(), 1u);
      items.push_back(*v);
    }
    co_return items;
  }());
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(got[i], i);
  EXPECT_TRUE(producer.wait().has_value());
}

TEST_F(ChannelsTest, ClosedByTheReceiverKeepsWhatWasBuffered) {
  auto ch = runtime::unbounded_channel<int>();
  ASSERT_TRUE(ch.sender.try_send(7).has_value());
  ch.receiver.close();
  auto refused = ch.sender.try_send(8);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, runtime::TrySendError<int>::closed);
  EXPECT_TRUE(ch.sender.is_closed());
  EXPECT_EQ(ch.receiver.try_recv().value(), 7);
  EXPECT_EQ(ch.receiver.try_recv().error(), runtime::TryRecvError::closed);
}

TEST_F(ChannelsTest, SendFailsOnceTheReceiverHasGone) {
  auto ch = runtime::channel<int>(1);
  ASSERT_TRUE(ch.sender.try_send(1).has_value());
  auto blocked = runtime::spawn(rt, [](runtime::Sender<int> tx) -> runtime::Task<bool> {
    auto r = co_await tx.send(2);  // waits: the buffer is full
    co_return !r.has_value();
  }(ch.sender));
  std::this_thread::sleep_for(2ms);
  { auto gone = std::move(ch.receiver); }
  EXPECT_TRUE(blocked.wait().value());
}

TEST_F(ChannelsTest, AbandonedReceiveTakesNoItem) {
  auto ch = runtime::unbounded_channel<int>();
  EXPECT_TRUE(run([&]() -> runtime::Task<bool> {
    auto t = co_await runtime::timeout(2ms, ch.receiver.recv());
    co_return !t.has_value();
  }()));
  ASSERT_TRUE(ch.sender.try_send(11).has_value());
  EXPECT_EQ(ch.receiver.try_recv().value(), 11);
}

// ---- watch cell

TEST_F(ChannelsTest, WatchLateSubscriberCopySeesTheCurrentValue) {
  auto w = runtime::watch<std::string>("server_waiting");
  w.publisher.publish("done");
  // A copy of a subscriber that never looked counts the current value as new.
  auto late = w.subscriber;
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.borrow_and_update(), "done");
  EXPECT_FALSE(late.has_changed());
  // A fresh subscription from the publisher counts it as seen.
  auto fresh = w.publisher.subscribe();
  EXPECT_FALSE(fresh.has_changed());
  EXPECT_EQ(fresh.borrow(), "done");
}

TEST_F(ChannelsTest, WatchQuickPublishesCoalesce) {
  auto w = runtime::watch<int>(0);
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(w.publisher.publish(i).has_value());
  auto seen = run([&]() -> runtime::Task<std::vector<int>> {
    std::vector<int> values;
    (void)co_await w.subscriber.changed();
    values.push_back(w.subscriber.borrow());
    auto again = co_await runtime::timeout(2ms, w.subscriber.changed());
    if (again)
      values.push_back(-1);
    co_return values;
  }());
  EXPECT_EQ(seen, (std::vector<int>{5}));
}

TEST_F(ChannelsTest, WatchPublishWakesEvenWithAnEqualValue) {
  auto w = runtime::watch<int>(1);
  w.publisher.publish(1);
  EXPECT_TRUE(w.subscriber.has_changed());
}

TEST_F(ChannelsTest, WatchReportsChangedBeforePublisherGone) {
  // The final value published right before the publisher leaves is never lost, however the
  // subscriber's wake-up interleaves with the two events.
  for (int round = 0; round < 200; ++round) {
    auto w = runtime::watch<int>(0);
    auto follower = runtime::spawn(rt, [](runtime::WatchSubscriber<int> sub) -> runtime::Task<int> {
      int last = -1;
      while (co_await sub.changed())
        last = sub.borrow();
      co_return last;
    }(std::move(w.subscriber)));
    auto publisher = runtime::spawn(rt, [](runtime::WatchPublisher<int> pub) -> runtime::Task<void> {
      for (int i = 1; i <= 3; ++i) {
        (void)pub.publish(i);
        co_await runtime::sleep(0ms);
      }
      co_return;  // the publisher goes here
    }(std::move(w.publisher)));
    ASSERT_TRUE(publisher.wait().has_value());
    ASSERT_EQ(follower.wait().value(), 3) << "round " << round;
  }
}

TEST_F(ChannelsTest, WatchPublishWithoutSubscribersHandsTheValueBack) {
  auto w = runtime::watch<int>(1);
  { auto gone = std::move(w.subscriber); }
  auto r = w.publisher.publish(2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 2);
  EXPECT_EQ(w.publisher.current(), 1);
  EXPECT_EQ(w.publisher.publish_replace(3), 1);
  EXPECT_EQ(w.publisher.current(), 3);
}

TEST_F(ChannelsTest, WatchClosedWhenEveryPublisherHasGone) {
  auto w = runtime::watch<int>(0);
  auto second = w.publisher;
  { auto gone = std::move(w.publisher); }
  EXPECT_FALSE(w.subscriber.publisher_gone());
  { auto gone = std::move(second); }
  EXPECT_TRUE(w.subscriber.publisher_gone());
  EXPECT_TRUE(run([&]() -> runtime::Task<bool> {
    auto r = co_await w.subscriber.changed();
    co_return !r.has_value();
  }()));
}

// ---- notify

TEST_F(ChannelsTest, NotifyWakesEveryCurrentWaiter) {
  runtime::Notify notify;
  std::vector<runtime::JoinHandle<void>> waiters;
  for (int i = 0; i < 5; ++i)
    waiters.push_back(
        runtime::spawn(rt, [](runtime::Notify& n) -> runtime::Task<void> { co_await n.notified(); }(notify)));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (notify.waiter_count() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(notify.waiter_count(), 5u);
  notify.notify_all();
  for (auto& w : waiters)
    EXPECT_TRUE(w.wait().has_value());
}

TEST_F(ChannelsTest, NotifyStoresNoPermit) {
  runtime::Notify notify;
  notify.notify_all();  // nobody waits: nothing is kept
  EXPECT_TRUE(run([&]() -> runtime::Task<bool> {
    auto t = co_await runtime::timeout(3ms, notify.notified());
    co_return !t.has_value();
  }()));
  EXPECT_EQ(notify.waiter_count(), 0u);  // the abandoned wait left the list
}

TEST_F(ChannelsTest, NotifyWaitUntilNeverMissesAWakeUp) {
  // The canceller sets its flag and then wakes; a waiter that checks between the two must not
  // sleep through it.
  for (int round = 0; round < 200; ++round) {
    runtime::Notify notify;
    std::atomic<bool> cancelled{false};
    auto waiter = runtime::spawn(
        rt, [&]() -> runtime::Task<void> { co_await notify.wait_until([&] { return cancelled.load(); }); });
    std::thread canceller([&] {
      cancelled.store(true);
      notify.notify_all();
    });
    canceller.join();
    ASSERT_TRUE(waiter.wait().has_value()) << "round " << round;
  }
}

}  // namespace
