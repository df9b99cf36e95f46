#include "runtime/time_source.hpp"

#include <algorithm>

namespace runtime {

Task<void> TimeSource::sleep_until(base::SteadyTime t) {
  const auto left = t - steady_now();
  co_await sleep(left);
}

namespace {

class RealTime final : public TimeSource {
 public:
  base::SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  base::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  Task<void> sleep(Duration d) override {
    if (d <= Duration::zero())
      co_return;
    co_await runtime::sleep(d);
  }
};

std::mutex g_default_mutex;
std::shared_ptr<TimeSource> g_default;  // empty: the real source

}  // namespace

const std::shared_ptr<TimeSource>& real_time() {
  static const std::shared_ptr<TimeSource> source = std::make_shared<RealTime>();
  return source;
}

std::shared_ptr<TimeSource> default_time() {
  std::lock_guard lock(g_default_mutex);
  return g_default ? g_default : real_time();
}

std::shared_ptr<TimeSource> time_or_default(const std::shared_ptr<TimeSource>& source) {
  return source ? source : default_time();
}

ScopedDefaultTime::ScopedDefaultTime(std::shared_ptr<TimeSource> source) {
  std::lock_guard lock(g_default_mutex);
  previous_ = std::exchange(g_default, std::move(source));
}

ScopedDefaultTime::~ScopedDefaultTime() {
  std::lock_guard lock(g_default_mutex);
  g_default = std::move(previous_);
}

struct VirtualTime::Sleeper {
  detail::WaitQueue queue;
  bool due = false;
};

VirtualTime::VirtualTime() : VirtualTime(std::chrono::system_clock::now()) {}

VirtualTime::VirtualTime(base::WallTime wall_start)
    : steady_(std::chrono::steady_clock::now()), wall_(wall_start) {}

VirtualTime::~VirtualTime() {
  set_auto_advance(false);
}

base::SteadyTime VirtualTime::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

base::WallTime VirtualTime::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Task<void> VirtualTime::sleep(Duration d) {
  if (d <= Duration::zero()) {
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(d);
    }
    co_return;
  }
  auto sleeper = std::make_shared<Sleeper>();
  Key key;
  bool registered = false;
  // The sleeper joins the schedule under the same lock that queues its waiter, so whoever sees it
  // scheduled (an advance, a test counting sleepers) also finds it parked, and its wake goes through
  // its strand like every other one, in order.
  auto woken = [&]() -> std::optional<bool> {
    if (!registered) {
      registered = true;
      requested_.push_back(d);
      key = Key{steady_ + d, next_seq_++};
      sleepers_.emplace(key, sleeper);
      ++generation_;
      changed_.notify_all();
    }
    if (!sleeper->due)
      return std::nullopt;
    return true;
  };
  bool cancelled = false;
  try {
    co_await detail::wait_for(mutex_, sleeper->queue, woken);
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  if (cancelled) {
    {
      std::lock_guard lock(mutex_);
      sleepers_.erase(key);
      ++generation_;
    }
    changed_.notify_all();
    detail::throw_cancelled();
  }
}

void VirtualTime::wake_due(detail::WakeBatch& wakes) {
  while (!sleepers_.empty() && sleepers_.begin()->first.first <= steady_) {
    auto sleeper = std::move(sleepers_.begin()->second);
    sleepers_.erase(sleepers_.begin());
    sleeper->due = true;
    sleeper->queue.wake_all(wakes);
    ++generation_;
  }
}

void VirtualTime::advance(Duration d) {
  {
    detail::WakeBatch wakes;
    std::lock_guard lock(mutex_);
    const auto target = steady_ + std::max(d, Duration::zero());
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= target) {
      const auto at = sleepers_.begin()->first.first;
      wall_ += at - steady_;
      steady_ = at;
      wake_due(wakes);
    }
    wall_ += target - steady_;
    steady_ = target;
  }
  changed_.notify_all();
}

Duration VirtualTime::advance_to_next() {
  Duration moved = Duration::zero();
  {
    detail::WakeBatch wakes;
    std::lock_guard lock(mutex_);
    if (sleepers_.empty())
      return moved;
    const auto at = sleepers_.begin()->first.first;
    moved = std::max(at - steady_, Duration::zero());
    wall_ += moved;
    steady_ += moved;
    wake_due(wakes);
  }
  changed_.notify_all();
  return moved;
}

std::size_t VirtualTime::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::vector<Duration> VirtualTime::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<Duration> out;
  out.reserve(sleepers_.size());
  for (const auto& [key, sleeper] : sleepers_)
    out.push_back(key.first - steady_);
  return out;
}

std::vector<Duration> VirtualTime::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

bool VirtualTime::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_limit, [&] { return sleepers_.size() >= n; });
}

bool VirtualTime::wait_for_pending(Duration remaining, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_limit, [&] {
    return std::ranges::any_of(sleepers_,
                               [&](const auto& entry) { return entry.first.first - steady_ == remaining; });
  });
}

void VirtualTime::set_auto_advance(bool on, std::chrono::milliseconds settle) {
  std::lock_guard serial(auto_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (auto_running_ == on)
      return;
    auto_running_ = on;
  }
  changed_.notify_all();
  if (on) {
    auto_thread_ = std::thread([this, settle] { auto_loop(settle); });
  } else if (auto_thread_.joinable()) {
    auto_thread_.join();
  }
}

void VirtualTime::auto_loop(std::chrono::milliseconds settle) {
  std::unique_lock lock(mutex_);
  while (auto_running_) {
    const auto seen = generation_;
    // Quiet for `settle` with someone asleep: everyone is waiting, so time may move on.
    const bool stirred =
        changed_.wait_for(lock, settle, [&] { return !auto_running_ || generation_ != seen; });
    if (stirred || sleepers_.empty())
      continue;
    detail::WakeBatch wakes;
    const auto at = sleepers_.begin()->first.first;
    wall_ += at - steady_;
    steady_ = at;
    wake_due(wakes);
    lock.unlock();
    wakes.flush();
    changed_.notify_all();
    lock.lock();
  }
}

}  // namespace runtime
