// Asset lookups and decompression, the access check, and building the whole context.
#include <benchmark/benchmark.h>

#include "config/access_check.hpp"
#include "config/context.hpp"
#include "config/embedded_assets.hpp"

namespace {

using namespace config;

void BM_AssetLookup(benchmark::State& state) {
  AssetTable table(embedded_assets());
  for (auto _ : state)
    benchmark::DoNotOptimize(table.stored("/assets/index-D97Zzqfu.js"));
}
BENCHMARK(BM_AssetLookup);

void BM_AssetGet(benchmark::State& state) {
  AssetTable table(embedded_assets());
  for (auto _ : state)
    benchmark::DoNotOptimize(table.get("/index.html"));
}
BENCHMARK(BM_AssetGet);

void BM_ServeRoute(benchmark::State& state) {
  AssetTable table(embedded_assets());
  const std::string csp = content_security_policy(build_settings());
  for (auto _ : state)
    benchmark::DoNotOptimize(serve_asset(table, "/settings/profile", csp));
}
BENCHMARK(BM_ServeRoute);

void BM_AccessCheck(benchmark::State& state) {
  std::optional<Context> slot;
  context::generate(slot, AssetTable(embedded_assets()));
  const AccessTable& table = *slot->authority.access;
  const OriginPolicy policy = default_origin_policy(std::nullopt);
  for (auto _ : state) {
    Caller caller{"workflow-3", "workflow-3",
                  classify_origin("http://app.localhost/index.html", policy, false)};
    benchmark::DoNotOptimize(check_access(table, "plugin:window|start_dragging", caller));
  }
}
BENCHMARK(BM_AccessCheck);

void BM_GenerateContext(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<Context> slot;
    context::generate(slot, AssetTable(embedded_assets()));
    benchmark::DoNotOptimize(slot);
  }
}
BENCHMARK(BM_GenerateContext)->Unit(benchmark::kMillisecond);

}  // namespace
