// Costs of the runtime's basic moves: spawning and joining, channel hand-offs, blocking-pool round
// trips and uncontended locks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace {

runtime::Runtime& rt() {
  static runtime::Runtime instance{runtime::Options{.workers = 2, .blocking_threads = 2}};
  return instance;
}

runtime::Task<int> one() {
  co_return 1;
}

// From a plain thread: spawn a task and block until it has finished.
void BM_BlockOn(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(runtime::block_on(rt(), one()));
}
BENCHMARK(BM_BlockOn)->UseRealTime();

// From inside a task: spawn a batch and join every handle.
void BM_SpawnJoinInsideTask(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto r = runtime::block_on(rt(), [batch]() -> runtime::Task<int> {
      std::vector<runtime::JoinHandle<int>> handles;
      handles.reserve(batch);
      for (int i = 0; i < batch; ++i)
        handles.push_back(runtime::spawn(rt(), one()));
      int sum = 0;
      for (auto& h : handles)
        sum += (co_await h.join()).value();
      co_return sum;
    });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SpawnJoinInsideTask)->Arg(1000)->UseRealTime();

// A producer task and a consumer task passing items through a channel.
void BM_ChannelThroughput(benchmark::State& state) {
  const std::int64_t items = 10000;
  const auto capacity = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto ch =
        capacity == 0 ? runtime::unbounded_channel<std::int64_t>() : runtime::channel<std::int64_t>(capacity);
    auto producer = runtime::spawn(rt(), [tx = std::move(ch.sender), items]() mutable -> runtime::Task<void> {
      for (std::int64_t i = 0; i < items; ++i)
        (void)co_await tx.send(i);
      auto done = std::move(tx);
    });
    auto sum =
        runtime::block_on(rt(), [rx = std::move(ch.receiver)]() mutable -> runtime::Task<std::int64_t> {
          std::int64_t total = 0;
          while (auto v = co_await rx.recv())
            total += *v;
          co_return total;
        });
    benchmark::DoNotOptimize(sum);
    producer.wait();
  }
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_ChannelThroughput)->Arg(0)->Arg(1)->Arg(64)->UseRealTime();

// A task posting a job to the blocking pool and awaiting its answer, repeatedly.
void BM_BlockingRoundTrip(benchmark::State& state) {
  const int trips = 1000;
  for (auto _ : state) {
    auto r = runtime::block_on(rt(), [trips]() -> runtime::Task<int> {
      int sum = 0;
      for (int i = 0; i < trips; ++i)
        sum += (co_await runtime::spawn_blocking(rt(), [] { return 1; })).value();
      co_return sum;
    });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * trips);
}
BENCHMARK(BM_BlockingRoundTrip)->UseRealTime();

// Lock and unlock an uncontended async mutex from inside a task.
void BM_AsyncMutexUncontended(benchmark::State& state) {
  runtime::AsyncMutex m;
  const int rounds = 10000;
  for (auto _ : state) {
    auto r = runtime::block_on(rt(), [&m, rounds]() -> runtime::Task<int> {
      int n = 0;
      for (int i = 0; i < rounds; ++i) {
        auto g = co_await m.lock();
        ++n;
      }
      co_return n;
    });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_AsyncMutexUncontended)->UseRealTime();

// Two tasks passing a token back and forth through one-shots (a cross-task wake each way).
void BM_OneShotPingPong(benchmark::State& state) {
  const int rounds = 1000;
  for (auto _ : state) {
    auto ch = runtime::unbounded_channel<runtime::OneShotSender<int>>();
    auto echo = runtime::spawn(rt(), [rx = std::move(ch.receiver)]() mutable -> runtime::Task<void> {
      while (auto reply = co_await rx.recv())
        (void)reply->send(1);
    });
    auto r = runtime::block_on(rt(), [tx = std::move(ch.sender), rounds]() mutable -> runtime::Task<int> {
      int sum = 0;
      for (int i = 0; i < rounds; ++i) {
        auto [reply_tx, reply_rx] = runtime::oneshot<int>();
        (void)tx.try_send(std::move(reply_tx));
        sum += (co_await reply_rx.recv()).value();
      }
      auto done = std::move(tx);
      co_return sum;
    });
    benchmark::DoNotOptimize(r);
    echo.wait();
  }
  state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_OneShotPingPong)->UseRealTime();

}  // namespace
