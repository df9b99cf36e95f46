// The local service's output path: reading the server-ready marker, the relay's throughput from a
// child flooding its standard output through the 256-event channel, and the time from spawning the
// stand-in service to its marker.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "account/account_state.hpp"
#include "framework/app.hpp"
#include "lyceo/session.hpp"
#include "plugins/store.hpp"
#include "runtime/runtime.hpp"
#include "server/cli.hpp"
#include "server/sidecar.hpp"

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

namespace fs = std::filesystem;

constexpr std::string_view kServe = "--print-logs --log-level WARN serve --hostname 127.0.0.1 --port 0";

// An application whose launches run the stand-in, with its scenario and record in a temporary folder.
struct StandIn {
  fs::path dir;
  std::optional<framework::App> app;
  framework::AppHandle handle;
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 4}};

  StandIn() {
    std::string pattern = (fs::temp_directory_path() / "srvbench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    scenario("{}");
    fs::create_directories(dir / "res" / "runtime" / "windows-x86_64");
    std::ofstream(dir / "res" / "runtime" / "windows-x86_64" / "runtime-seed.json") << "{}";
    std::ofstream(dir / "res" / "runtime" / "windows-x86_64" / "runtime-seed.zip") << "zip";
    framework::AppBuilder builder;
    std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                            {"XDG_DATA_HOME", (dir / "data").string()},
                                            {"XDG_CONFIG_HOME", (dir / "config").string()},
                                            {"XDG_CACHE_HOME", (dir / "cache").string()},
                                            {"XDG_STATE_HOME", (dir / "state").string()}};
    builder.env([vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end())
        return std::nullopt;
      return it->second;
    });
    builder.reexec_on_restart(false);
    builder.plugin(std::make_shared<plugins::store::Plugin>());
    framework::Context context;
    context.identifier = "bench.server";
    context.version = "1.0.0";
    auto built = builder.build(std::move(context));
    if (!built)
      throw std::runtime_error(built.error());
    app.emplace(std::move(*built));
    handle = app->handle();
    os::Environment env;
    env.set("PATH", "/usr/bin:/bin");
    env.set("LYCEO_STANDIN_RECORD", (dir / "record.jsonl").string());
    env.set("LYCEO_STANDIN_SCENARIO", (dir / "scenario.json").string());
    cli::LaunchSettings settings;
    settings.program = fs::path(LYCEO_STANDIN_SERVICE_PATH);
    settings.resource_dir = dir / "res";
    settings.base_environment = env;
    settings.total_memory = [] { return std::expected<std::uint64_t, std::string>(16 * os::kGiB); };
    handle.manage(std::move(settings));
    // The launch hands the signed-in student's part of the environment to the service.
    desktop_account::load_account_state(handle);
    lyceo::session::install_state();
    lyceo::session::SignedInStudent student;
    student.user_id = "student-1";
    student.username = "ada";
    student.models = {"kelmora/vanto-1.0"};
    student.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
    student.session_token = base::Secret("session-token");
    auto installed = lyceo::session::install_session(
        handle, std::move(student),
        lyceo_gateway::GatewayHandle(4321, base::Secret("gateway-local-token"), true));
    if (!installed)
      throw std::runtime_error(installed.error());
  }
  ~StandIn() {
    handle = framework::AppHandle();
    app.reset();
    rt.shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void scenario(const std::string& text) {
    std::ofstream(dir / "scenario.json.tmp") << text;
    fs::rename(dir / "scenario.json.tmp", dir / "scenario.json");
  }
};

StandIn& standin() {
  static StandIn s;
  return s;
}

// Starts the stand-in; its output stream, or why not.
std::expected<cli::RunResult, std::string> start(StandIn& s) {
  auto r = runtime::block_on(s.rt, [&s]() -> runtime::Task<std::expected<cli::RunResult, std::string>> {
    co_return cli::run_cli(s.handle, kServe, {});
  });
  if (!r)
    return std::unexpected(r.error().message);
  return std::move(*r);
}

// Asks the watcher to end the child and reads the stream to its end.
void stop(StandIn& s, cli::RunResult& run) {
  (void)run.record.stop.try_send(server::Unit{});
  (void)runtime::block_on(s.rt, [&run]() -> runtime::Task<void> {
    while (co_await run.output.recv()) {
    }
  });
}

// Lines per second through the readers and the bounded channel, from the first flood line to the
// last, for a child printing `lines` lines as fast as its pipe takes them.
void BM_RelayFloodThroughput(benchmark::State& state) {
  auto& s = standin();
  const auto lines = state.range(0);
  s.scenario(R"({"flood":{"lines":)" + std::to_string(lines) + R"(,"stream":"out"}})");
  std::int64_t total = 0;
  for (auto _ : state) {
    auto run = start(s);
    if (!run) {
      state.SkipWithError(run.error().c_str());
      return;
    }
    auto seconds = runtime::block_on(s.rt, [&run, lines]() -> runtime::Task<double> {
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
  s.scenario("{}");
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto run = start(s);
    if (!run) {
      state.SkipWithError(run.error().c_str());
      return;
    }
    auto ready = runtime::block_on(s.rt, [&run]() -> runtime::Task<bool> {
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
