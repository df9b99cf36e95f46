#pragma once
// Where long waits get their time: a clock that can also put a task to sleep.
//
// Modules whose rules are written in seconds (back-offs, exit waits, replacement windows) take a
// `TimeSource` through their options, falling back to `default_time()`. In production that is the
// real clock and `runtime::sleep`. Tests hand in a `VirtualTime` (or install one as the process-wide
// default for a scope) and move it forward themselves, so a 60 s window passes in a millisecond while
// the code keeps its real durations.
//
// A `TimeSource` is a `base::Clock`, so the same object serves code that only reads the time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

using Duration = std::chrono::steady_clock::duration;

class TimeSource : public base::Clock {
 public:
  // Waits for `d`; cancellable like `runtime::sleep` (the wait fails with `operation_aborted`).
  // A zero or negative `d` returns at once.
  virtual Task<void> sleep(Duration d) = 0;
  // Waits until `steady_now()` reaches `t`.
  Task<void> sleep_until(base::SteadyTime t);
};

// The real clocks and the runtime's steady timer.
const std::shared_ptr<TimeSource>& real_time();

// The source for modules whose options name none: the real one unless a test replaced it.
std::shared_ptr<TimeSource> default_time();
// `source` if set, else `default_time()`.
std::shared_ptr<TimeSource> time_or_default(const std::shared_ptr<TimeSource>& source);

// Installs `source` as the process-wide default for the guard's life, then puts the previous one
// back. Guards nest; destroy them in reverse order.
class ScopedDefaultTime {
 public:
  explicit ScopedDefaultTime(std::shared_ptr<TimeSource> source);
  ~ScopedDefaultTime();
  ScopedDefaultTime(const ScopedDefaultTime&) = delete;
  ScopedDefaultTime& operator=(const ScopedDefaultTime&) = delete;

 private:
  std::shared_ptr<TimeSource> previous_;
};

// `runtime::timeout` measured on `time`: on expiry the task is cancelled and awaited.
template <class T>
Task<std::expected<T, TimedOut>> timeout(TimeSource& time, Duration d, Task<T> task) {
  auto timer = time.sleep(d);
  auto r = co_await race<T, void>(std::move(task), std::move(timer));
  if (r.index() == 1)
    co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

// Time that moves only when told to. Steady and wall readings advance together.
//
// `advance(d)` walks forward through the due sleepers in deadline order (ties in the order they went
// to sleep), setting the clock to each deadline as it wakes those sleepers, and ends at now + d. It
// does not wait for the woken tasks to run; a test that needs them to react first waits for the state
// it expects (for instance `wait_for_sleepers`) before advancing again.
//
// With auto-advance on, a helper thread jumps to the next deadline whenever sleepers are waiting and
// nothing has gone to sleep or woken for `settle` of real time: every task is then taken to be
// waiting. Leave it off where a task waits on real input (a socket) while a virtual timer runs.
class VirtualTime final : public TimeSource {
 public:
  VirtualTime();
  explicit VirtualTime(base::WallTime wall_start);
  ~VirtualTime() override;

  base::SteadyTime steady_now() const override;
  base::WallTime wall_now() const override;
  Task<void> sleep(Duration d) override;

  void advance(Duration d);
  // Jumps to the earliest deadline and wakes what is due there; returns how far time moved
  // (zero when nothing sleeps).
  Duration advance_to_next();

  // Tasks asleep now. A task counted here is queued for its wake, which resumes it through its
  // strand; a task whose runtime shut down under it stays counted until time passes its deadline.
  std::size_t sleepers() const;
  // Time left until each sleeper is due, soonest first.
  std::vector<Duration> pending() const;
  // Every duration passed to `sleep` so far, in the order asked (zero and negative ones included).
  std::vector<Duration> requested() const;

  // Blocks the calling thread (never a runtime worker) until at least `n` tasks sleep, for at most
  // `real_limit` of real time. False on expiry.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  // Blocks until a task sleeps with exactly `remaining` left (the wait a test expects next).
  bool wait_for_pending(Duration remaining,
                        std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

  void set_auto_advance(bool on, std::chrono::milliseconds settle = std::chrono::milliseconds(20));

 private:
  struct Sleeper;
  using Key = std::pair<base::SteadyTime, std::uint64_t>;

  // Wakes every sleeper due at or before the clock; the lock is held.
  void wake_due(detail::WakeBatch& wakes);
  void auto_loop(std::chrono::milliseconds settle);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  base::SteadyTime steady_;
  base::WallTime wall_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t generation_ = 0;  // bumped on every sleep and wake, for auto-advance
  std::map<Key, std::shared_ptr<Sleeper>> sleepers_;
  std::vector<Duration> requested_;

  bool auto_running_ = false;  // under mutex_; the helper thread stops when it turns false
  std::mutex auto_mutex_;      // serialises set_auto_advance
  std::thread auto_thread_;
};

}  // namespace runtime
