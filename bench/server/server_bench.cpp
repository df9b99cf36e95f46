// The local service's output path: reading the server-ready marker, the relay's throughput from a
// child flooding its standard output through the 256-event channel, and the time from spawning the
// stand-in service to its marker.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "server/cli.hpp"
#include "server/sidecar.hpp"

#ifdef LYCEO_BENCH_WITH_STANDIN
#include "support/server_rig.hpp"
#endif

namespace {

void BM_ParseServerReady(benchmark::State& state) {
  const std::vector<std::string> lines = {
      R"(brevaro:server-ready:{"port": 8080})",
      "brevaro:server-ready:  \t{\"port\":4096}  ",
      "INFO  2026-01-01T00:00:00 service=server listening on a port that nobody asked about",
      R"(brevaro:server-ready:[8080])",
      R"(brevaro:server-ready:{"port": 8080, "host": "x"})",
  };
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cli::parse_server_ready(lines[i]));
    i = (i + 1) % lines.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseServerReady);

#ifdef LYCEO_BENCH_WITH_STANDIN

constexpr std::string_view kServe = "--print-logs --log-level WARN serve --hostname 127.0.0.1 --port 0";

// The tests' application set up the way the start-up leaves it, with launches pointed at the
// stand-in, its scenario and record in a temporary folder.
srvtest::Rig& standin() {
  static srvtest::Rig rig;
  return rig;
}

// Starts the stand-in; its output stream, or why not.
std::expected<cli::RunResult, std::string> start(srvtest::Rig& s) {
  auto r = runtime::block_on(s.rt(), [&s]() -> runtime::Task<std::expected<cli::RunResult, std::string>> {
    co_return cli::run_cli(s.handle, kServe, {});
  });
  if (!r)
    return std::unexpected(r.error().message);
  return std::move(*r);
}

// Asks the watcher to end the child and reads the stream to its end.
void stop(srvtest::Rig& s, cli::RunResult& run) {
  (void)run.record.stop.try_send(server::Unit{});
  (void)runtime::block_on(s.rt(), [&run]() -> runtime::Task<void> {
    while (co_await run.output.recv()) {
    }
  });
}

// Lines per second through the readers and the bounded channel, from the first flood line to the
// last, for a child printing `lines` lines as fast as its pipe takes them.
void BM_RelayFloodThroughput(benchmark::State& state) {
  auto& s = standin();
  const auto lines = state.range(0);
  s.set_scenario(R"({"flood":{"lines":)" + std::to_string(lines) + R"(,"stream":"out"}})");
  std::int64_t total = 0;
  for (auto _ : state) {
    auto run = start(s);
    if (!run) {
      state.SkipWithError(run.error().c_str());
      return;
    }
    auto seconds = runtime::block_on(s.rt(), [&run, lines]() -> runtime::Task<double> {
      std::int64_t seen = 0;
      std::chrono::steady_clock::time_point first;
      while (seen < lines) {
        auto event = co_await run->output.recv();
        if (!event)
          break;
        if (auto* out = std::get_if<cli::StdoutLine>(&*event); out && out->line.starts_with("flood line ")) {
          if (seen++ == 0)
            first = std::chrono::steady_clock::now();
        }
      }
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    });
    state.SetIterationTime(seconds.value_or(0));
    total += lines;
    stop(s, *run);
  }
  state.SetItemsProcessed(total);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayFloodThroughput)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// From the spawn to the server-ready marker read off the relay.
void BM_SpawnToReady(benchmark::State& state) {
  auto& s = standin();
  s.set_scenario("{}");
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto run = start(s);
    if (!run) {
      state.SkipWithError(run.error().c_str());
      return;
    }
    auto ready = runtime::block_on(s.rt(), [&run]() -> runtime::Task<bool> {
      for (;;) {
        auto event = co_await run->output.recv();
        if (!event)
          co_return false;
        if (auto* out = std::get_if<cli::StdoutLine>(&*event)) {
          auto marker = cli::parse_server_ready(out->line);
          if (marker && *marker)
            co_return true;
        }
      }
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!ready || !*ready) {
      state.SkipWithError("no marker");
      return;
    }
    stop(s, *run);
  }
}
BENCHMARK(BM_SpawnToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

#endif

}  // namespace
