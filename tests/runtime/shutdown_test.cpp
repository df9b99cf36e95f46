// Shutting a runtime down while tasks are parked on each primitive. A parked task's frame is
// destroyed by the shutdown; its destructors (a channel end, a guard, a permit) take the
// primitive's lock again, so nothing may destroy a frame while that lock is held. Under the
// sanitizers these also show that no frame leaks and none is used after it was freed.

#include <gtest/gtest.h>

#include "eventually.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

using namespace std::chrono_literals;

namespace {

using rttest::eventually;

// Counts the frames that reached their wait and the frames that were destroyed.
struct Probe {
  std::atomic<int> parked{0};
  std::atomic<int> unwound{0};
};
struct Alive {
  Probe* p;
  ~Alive() { p->unwound++; }
};

struct Parked {
  std::vector<runtime::JoinHandle<void>> tasks;
  // Drops (or triggers) what the parked tasks wait for: the sender, the guard, the publisher.
  std::move_only_function<void()> drop_other_end;
  // Checks the primitive's state once the other end has gone; empty when there is nothing to see.
  std::function<void()> check_after;
  // How many waiters are registered, where the primitive can tell.
  std::function<std::size_t()> waiters;
};

using Park = Parked (*)(runtime::Runtime&, Probe&);

Parked park_oneshot(runtime::Runtime& rt, Probe& p) {
  auto pair = runtime::oneshot<std::string>();
  Parked out;
  out.tasks.push_back(
      runtime::spawn(rt, [&p, rx = std::move(pair.receiver)]() mutable -> runtime::Task<void> {
        Alive a{&p};
        p.parked++;
        (void)co_await rx.recv();
      }));
  out.drop_other_end = [tx = std::move(pair.sender)]() mutable { auto gone = std::move(tx); };
  return out;
}

Parked park_shared_oneshot(runtime::Runtime& rt, Probe& p) {
  auto pair = runtime::shared_oneshot<std::string>();
  Parked out;
  for (int i = 0; i < 3; ++i)
    out.tasks.push_back(runtime::spawn(rt, [&p, rx = pair.receiver]() -> runtime::Task<void> {
      Alive a{&p};
      p.parked++;
      (void)co_await rx.wait();
    }));
  out.drop_other_end = [tx = std::move(pair.sender)]() mutable { (void)tx.send("late"); };
  return out;
}

// The receiver's frame holds the receiver, whose release takes the channel's lock.
Parked park_channel_recv(runtime::Runtime& rt, Probe& p) {
  auto ch = runtime::channel<int>(4);
  Parked out;
  out.tasks.push_back(runtime::spawn(rt, [&p, rx = std::move(ch.receiver)]() mutable -> runtime::Task<void> {
    Alive a{&p};
    p.parked++;
    (void)co_await rx.recv();
  }));
  out.drop_other_end = [tx = std::move(ch.sender)]() mutable { auto gone = std::move(tx); };
  return out;
}

// Senders parked on a full channel; their frames hold sender clones.
Parked park_channel_send(runtime::Runtime& rt, Probe& p) {
  auto ch = runtime::channel<std::string>(1);
  EXPECT_TRUE(ch.sender.try_send("fills it").has_value());
  Parked out;
  for (int i = 0; i < 3; ++i)
    out.tasks.push_back(runtime::spawn(rt, [&p, tx = ch.sender]() mutable -> runtime::Task<void> {
      Alive a{&p};
      p.parked++;
      (void)co_await tx.send("waits for room");
    }));
  auto sender = std::make_shared<runtime::Sender<std::string>>(std::move(ch.sender));
  out.drop_other_end = [rx = std::move(ch.receiver)]() mutable { auto gone = std::move(rx); };
  out.check_after = [sender] { EXPECT_TRUE(sender->is_closed()); };
  return out;
}

Parked park_watch(runtime::Runtime& rt, Probe& p) {
  auto w = runtime::watch<int>(0);
  Parked out;
  for (int i = 0; i < 3; ++i)
    out.tasks.push_back(runtime::spawn(rt, [&p, sub = w.subscriber]() mutable -> runtime::Task<void> {
      Alive a{&p};
      p.parked++;
      (void)co_await sub.changed();
    }));
  out.drop_other_end = [publisher = std::move(w.publisher), sub = std::move(w.subscriber)]() mutable {
    (void)publisher.publish(1);
    auto gone = std::move(publisher);
  };
  return out;
}

Parked park_notify(runtime::Runtime& rt, Probe& p) {
  auto n = std::make_shared<runtime::Notify>();
  Parked out;
  for (int i = 0; i < 2; ++i)
    out.tasks.push_back(runtime::spawn(rt, [&p, n]() -> runtime::Task<void> {
      Alive a{&p};
      p.parked++;
      co_await n->notified();
    }));
  out.tasks.push_back(runtime::spawn(rt, [&p, n]() -> runtime::Task<void> {
    Alive a{&p};
    p.parked++;
    co_await n->wait_until([] { return false; });
  }));
  out.drop_other_end = [n] { n->notify_all(); };
  out.waiters = [n] { return n->waiter_count(); };
  return out;
}

Parked park_mutex(runtime::Runtime& rt, Probe& p) {
  auto m = std::make_shared<runtime::AsyncMutex>();
  auto held = std::make_shared<std::optional<runtime::AsyncMutex::Guard>>(m->try_lock());
  Parked out;
  for (int i = 0; i < 3; ++i)
    out.tasks.push_back(runtime::spawn(rt, [&p, m]() -> runtime::Task<void> {
      Alive a{&p};
      p.parked++;
      auto g = co_await m->lock();
    }));
  out.drop_other_end = [held, m] { held->reset(); };
  out.check_after = [m] { EXPECT_FALSE(m->is_locked()); };
  out.waiters = [m] { return m->waiter_count(); };
  return out;
}

// Each task holds a permit while it waits for a second one: the held permit's release takes the
// semaphore's lock as the frame goes.
Parked park_semaphore(runtime::Runtime& rt, Probe& p) {
  auto s = std::make_shared<runtime::Semaphore>(3);
  auto held = std::make_shared<std::optional<runtime::Semaphore::Permit>>(s->try_acquire());
  Parked out;
  // Both first permits are taken here, so neither task can take its second one at once.
  auto firsts = std::make_shared<std::vector<std::optional<runtime::Semaphore::Permit>>>();
  for (int i = 0; i < 2; ++i)
    firsts->push_back(s->try_acquire());
  for (std::size_t i = 0; i < 2; ++i)
    out.tasks.push_back(runtime::spawn(rt, [&p, s, firsts, i]() -> runtime::Task<void> {
      Alive a{&p};
      auto first = std::move((*firsts)[i]);
      p.parked++;
      auto second = co_await s->acquire();
    }));
  out.drop_other_end = [held, s] { held->reset(); };
  out.check_after = [s] { EXPECT_EQ(s->available(), 3u); };
  out.waiters = [s] { return s->waiter_count(); };
  return out;
}

// A task parked on another task's join; the joined task waits on a notifier.
Parked park_join(runtime::Runtime& rt, Probe& p) {
  auto n = std::make_shared<runtime::Notify>();
  auto inner = runtime::spawn(rt, [&p, n]() -> runtime::Task<void> {
    Alive a{&p};
    p.parked++;
    co_await n->notified();
  });
  Parked out;
  out.tasks.push_back(runtime::spawn(rt, [&p, inner]() mutable -> runtime::Task<void> {
    Alive a{&p};
    p.parked++;
    (void)co_await inner.join();
  }));
  out.drop_other_end = [n] { n->notify_all(); };
  return out;
}

// A task awaiting a blocking job that runs until it is told to stop.
Parked park_blocking(runtime::Runtime& rt, Probe& p) {
  Parked out;
  out.tasks.push_back(runtime::spawn(rt, [&p, &rt]() -> runtime::Task<void> {
    Alive a{&p};
    p.parked++;
    (void)co_await runtime::spawn_blocking(rt, [](runtime::CancelToken token) {
      while (!token.is_cancelled())
        std::this_thread::sleep_for(1ms);
    });
  }));
  out.drop_other_end = [] {};
  return out;
}

struct Case {
  const char* name;
  Park park;
};

const Case kCases[] = {
    {"oneshot", park_oneshot},
    {"shared_oneshot", park_shared_oneshot},
    {"channel_recv", park_channel_recv},
    {"channel_send", park_channel_send},
    {"watch", park_watch},
    {"notify", park_notify},
    {"async_mutex", park_mutex},
    {"semaphore", park_semaphore},
    {"join", park_join},
    {"blocking_job", park_blocking},
};

enum class Drop { after_shutdown, during_shutdown };

class ShutdownWhileParked : public ::testing::TestWithParam<std::tuple<Case, Drop>> {};

TEST_P(ShutdownWhileParked, ReleasesEveryFrameWithoutDeadlock) {
  auto [c, drop] = GetParam();
  Probe probe;
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
  Parked parked = c.park(rt, probe);
  int expected = static_cast<int>(parked.tasks.size());
  if (std::string(c.name) == "join")
    expected = 2;  // the joined task is parked too
  ASSERT_TRUE(eventually([&] { return probe.parked.load() == expected; }));
  if (parked.waiters)
    ASSERT_TRUE(eventually([&] { return parked.waiters() >= std::size_t(expected); }));
  else
    std::this_thread::sleep_for(2ms);  // let them reach their wait; a queued frame is fine too

  if (drop == Drop::during_shutdown) {
    std::thread dropper([&] { parked.drop_other_end(); });
    rt.shutdown();
    dropper.join();
  } else {
    rt.shutdown();
  }
  // Joining after shutdown answers at once: nothing parked is left waiting.
  for (auto& t : parked.tasks) {
    auto r = t.wait();
    if (drop == Drop::after_shutdown) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().cancelled);
    }
  }
  EXPECT_EQ(probe.unwound.load(), expected) << c.name;
  if (drop == Drop::after_shutdown)
    parked.drop_other_end();  // wakes nobody: every waiter is gone
  if (parked.check_after)
    parked.check_after();
  EXPECT_EQ(probe.unwound.load(), probe.parked.load());
}

INSTANTIATE_TEST_SUITE_P(EachPrimitive, ShutdownWhileParked,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Drop::after_shutdown, Drop::during_shutdown)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Drop::after_shutdown ? "_dropped_after"
                                                                                   : "_dropped_during");
                         });

// A frame parked at shutdown lets go of what it holds, so the other side learns it has gone even
// though nothing ever woke the frame.
TEST(ShutdownWhileParkedHolding, TheFramesChannelEndsAreReleased) {
  auto ch = runtime::channel<int>(1);
  auto n = std::make_shared<runtime::Notify>();
  {
    runtime::Runtime rt{runtime::Options{.workers = 1, .blocking_threads = 1}};
    auto h = runtime::spawn(rt, [n, tx = std::move(ch.sender)]() mutable -> runtime::Task<void> {
      co_await n->notified();
      (void)co_await tx.send(1);
    });
    ASSERT_TRUE(eventually([&] { return n->waiter_count() == 1; }));
    rt.shutdown();
    EXPECT_TRUE(h.wait().error().cancelled);
    EXPECT_EQ(n->waiter_count(), 0u);
  }
  EXPECT_EQ(ch.receiver.try_recv().error(), runtime::TryRecvError::closed);
}

// Waking hands the coroutine to its strand only after the primitive's lock is released: a waiter
// whose wake-up destroys the frame (its strand has shut down) may take the same lock again.
TEST(ShutdownWhileParkedHolding, ManyPrimitivesDroppedFromManyThreadsDuringShutdown) {
  for (int round = 0; round < 20; ++round) {
    Probe probe;
    {
      runtime::Runtime rt{runtime::Options{.workers = 3, .blocking_threads = 1}};
      std::vector<Parked> all;  // join handles go before their runtime
      for (auto c : kCases)
        all.push_back(c.park(rt, probe));
      std::vector<std::thread> droppers;
      for (auto& p : all)
        droppers.emplace_back([&p] { p.drop_other_end(); });
      rt.shutdown();
      for (auto& d : droppers)
        d.join();
      for (auto& p : all)
        for (auto& t : p.tasks)
          (void)t.wait();
    }
    EXPECT_EQ(probe.unwound.load(), probe.parked.load()) << "round " << round;
  }
}

}  // namespace

namespace {

// A task still waiting for its first turn when the runtime stops is destroyed unrun; its joiners
// must hear of it all the same.
TEST(ShutdownWhileParkedHolding, ATaskThatNeverRanAnswersItsJoiners) {
  runtime::Runtime rt{runtime::Options{.workers = 1, .blocking_threads = 1}};
  std::atomic<bool> busy{false};
  // Holds the only worker until the shutdown has begun, so the next task cannot start.
  auto hog = runtime::spawn(rt, [&]() -> runtime::Task<void> {
    busy = true;
    while (!rt.is_shut_down())
      std::this_thread::sleep_for(1ms);
    co_return;
  });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  std::atomic<bool> ran{false};
  auto never = runtime::spawn(rt, [&]() -> runtime::Task<void> {
    ran = true;
    co_return;
  });
  rt.shutdown();
  auto r = never.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_FALSE(ran.load());
  (void)hog.wait();
}

}  // namespace

namespace {

// Threads outside the runtime wake parked tasks while it shuts down: each wake-up posts into the
// runtime's queues as they are being emptied. Every task must end either run or destroyed, so every
// joiner hears back; one lost between the two would leave its joiner waiting for ever.
TEST(ShutdownWhileForeignThreadsPost, EveryJoinerHearsBack) {
  constexpr int kRounds = 60;
  constexpr int kTasks = 6;
  for (int round = 0; round < kRounds; ++round) {
    {
      runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
      std::vector<runtime::JoinHandle<void>> tasks;  // these go before their runtime
      std::vector<runtime::OneShot<int>> pairs;
      for (int i = 0; i < kTasks; ++i)
        pairs.push_back(runtime::oneshot<int>());
      auto ch = runtime::channel<int>(kTasks);
      std::atomic<int> parked{0};
      for (auto& p : pairs)
        tasks.push_back(
            runtime::spawn(rt, [&parked, rx = std::move(p.receiver)]() mutable -> runtime::Task<void> {
              parked++;
              (void)co_await rx.recv();
            }));
      tasks.push_back(
          runtime::spawn(rt, [&parked, rx = std::move(ch.receiver)]() mutable -> runtime::Task<void> {
            parked++;
            while (co_await rx.recv())
              co_await runtime::sleep(std::chrono::microseconds(50));
          }));
      ASSERT_TRUE(eventually([&] { return parked.load() == kTasks + 1; }));
      std::atomic<bool> go{false};
      std::vector<std::thread> posters;
      for (int i = 0; i < kTasks; ++i)
        posters.emplace_back([&, i] {
          while (!go.load())
            std::this_thread::yield();
          // Spread the wake-ups over the shutdown, some before the drain and some during it: up to
          // 150 us apart, measured on the clock. (Counted yields cost a whole time slice each on a
          // core that other work keeps busy, which made the test take minutes there.)
          const auto until =
              std::chrono::steady_clock::now() + std::chrono::microseconds((i + round) % 4 * 50);
          while (std::chrono::steady_clock::now() < until) {
          }
          (void)pairs[i].sender.send(i);
          (void)ch.sender.try_send(i);
        });
      go = true;
      rt.shutdown();
      for (auto& t : posters)
        t.join();
      for (auto& t : tasks)
        ASSERT_TRUE(eventually([&] { return t.is_finished(); }))
            << "round " << round << ": a joiner never heard back";
    }
  }
}

}  // namespace
