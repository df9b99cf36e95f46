// Main-thread round trips and IPC calls through the framework's entry, with the loop on its own thread.

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <boost/json.hpp>

#include "framework/app.hpp"
#include "framework/main_thread.hpp"

namespace {

using namespace framework;

struct Loop {
  Loop() {
    AppBuilder b;
    b.invoke_handler([](Invoke& inv) {
      inv.resolver().resolve(inv.args());
      return true;
    });
    b.env([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    auto built = b.build({});
    app.emplace(std::move(*built));
    handle = app->handle();
    thread = std::thread([this] { app->run_return(); });
    (void)call_on_main_thread(handle, [] {});
  }
  ~Loop() {
    handle.exit(0);
    thread.join();
  }
  std::optional<App> app;
  AppHandle handle;
  std::thread thread;
};

void BM_MainThreadRoundTrip(benchmark::State& state) {
  Loop loop;
  for (auto _ : state)
    benchmark::DoNotOptimize(call_on_main_thread(loop.handle, [] { return 1; }));
}
BENCHMARK(BM_MainThreadRoundTrip);

void BM_InvokeRoundTrip(benchmark::State& state) {
  Loop loop;
  boost::json::value args = boost::json::object{{"paused", true}};
  for (auto _ : state) {
    std::promise<void> done;
    loop.handle.invoke(
        InvokeMessage{"computer_control_update", args, "main", "main", "http://app.localhost/"},
        InvokeResolver([&](bool, Json) { done.set_value(); }));
    done.get_future().wait();
  }
}
BENCHMARK(BM_InvokeRoundTrip);

void BM_EmitToPages(benchmark::State& state) {
  Loop loop;
  for (auto _ : state)
    loop.handle.emit("voice-orb-update", 0.5);
}
BENCHMARK(BM_EmitToPages);

}  // namespace
