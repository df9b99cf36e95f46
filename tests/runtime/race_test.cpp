// What the losing side of a race may and may not do with an item it was woken for.
//
// The schedules are exact, with no timers: everything runs on the racing coroutine's own strand, so
// the order of its queue decides who resumes first. The other side delivers the item (waking the
// waiting side, whose resumption is queued behind it) and then ends, so it wins; the waiting side
// must then give up without taking the item, which stays where a later receive finds it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;

namespace {

// Lets everything already queued on this strand run first.
runtime::Task<void> yield_strand() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// One kind of wait under a race: `wait` receives (true when it got the item), `deliver` makes the
// item available, `still_there` tells whether a later receive gets it.
struct Rig {
  std::function<runtime::Task<bool>()> wait;
  std::function<runtime::Task<void>()> deliver;
  std::function<runtime::Task<bool>()> still_there;
};

struct RaceCase {
  std::string name;
  std::function<Rig()> make;
  friend void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }
};

runtime::Task<void> deliver_then_end(std::function<runtime::Task<void>()> deliver) {
  co_await yield_strand();  // the waiting side parks first
  auto delivered = deliver();
  co_await std::move(delivered);
}

runtime::Task<bool> run_case(Rig rig) {
  auto waiting = rig.wait();
  auto delivering = deliver_then_end(rig.deliver);
  auto first = co_await runtime::race(std::move(waiting), std::move(delivering));
  if (first.index() == 0)
    co_return std::get<0>(first);
  auto later = rig.still_there();
  co_return co_await std::move(later);
}

Rig oneshot_rig() {
  auto ch = std::make_shared<runtime::OneShot<int>>(runtime::oneshot<int>());
  return Rig{
      [ch]() -> runtime::Task<bool> { co_return (co_await ch->receiver.recv()).value_or(0) == 7; },
      [ch]() -> runtime::Task<void> {
        (void)ch->sender.send(7);
        co_return;
      },
      [ch]() -> runtime::Task<bool> { co_return ch->receiver.try_recv().value_or(0) == 7; },
  };
}

Rig queue_rig() {
  auto ch = std::make_shared<runtime::Channel<int>>(runtime::channel<int>(4));
  return Rig{
      [ch]() -> runtime::Task<bool> { co_return (co_await ch->receiver.recv()).value_or(0) == 7; },
      [ch]() -> runtime::Task<void> {
        (void)ch->sender.try_send(7);
        co_return;
      },
      [ch]() -> runtime::Task<bool> { co_return ch->receiver.try_recv().value_or(0) == 7; },
  };
}

Rig watch_rig() {
  auto w = std::make_shared<runtime::Watch<int>>(runtime::watch<int>(0));
  return Rig{
      [w]() -> runtime::Task<bool> { co_return (co_await w->subscriber.changed()).has_value(); },
      [w]() -> runtime::Task<void> {
        (void)w->publisher.publish(7);
        co_return;
      },
      [w]() -> runtime::Task<bool> { co_return w->subscriber.has_changed(); },
  };
}

// A task on the racing strand that ends once told to; its join is the wait. Delivering lets the task
// run to its end (which queues the joiner's wake-up) before the delivering side ends.
Rig join_rig() {
  auto go = std::make_shared<runtime::OneShot<int>>(runtime::oneshot<int>());
  auto handle = std::make_shared<runtime::JoinHandle<int>>();
  return Rig{
      [go, handle]() -> runtime::Task<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto task = [](std::shared_ptr<runtime::OneShot<int>> go) -> runtime::Task<int> {
          co_return (co_await go->receiver.recv()).value_or(0);
        }(go);
        *handle = runtime::spawn_on<int>(ex, std::move(task));
        auto joined = co_await handle->join();
        co_return joined.has_value() && *joined == 7;
      },
      [go]() -> runtime::Task<void> {
        (void)go->sender.send(7);
        co_await yield_strand();  // the task takes the value and ends
      },
      [handle]() -> runtime::Task<bool> {
        auto joined = co_await handle->join();
        co_return joined.has_value() && *joined == 7;
      },
  };
}

class RaceLoserTest : public ::testing::TestWithParam<RaceCase> {
 protected:
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
};

TEST_P(RaceLoserTest, AnItemTheLoserWasWokenForStaysForTheNextReceive) {
  auto r = runtime::block_on(rt, run_case(GetParam().make()));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(*r);
}

INSTANTIATE_TEST_SUITE_P(Waits, RaceLoserTest,
                         ::testing::Values(RaceCase{"OneShot", oneshot_rig}, RaceCase{"Queue", queue_rig},
                                           RaceCase{"Watch", watch_rig}, RaceCase{"Join", join_rig}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
