// Text helpers sit on hot paths (log lines, JSON strings, relayed child output).
#include <benchmark/benchmark.h>

#include <string>

#include "base/random.hpp"
#include "base/text.hpp"

namespace {

std::string mixed_text(std::size_t size) {
  std::string s;
  while (s.size() < size)
    s += "plain ascii words, \xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 ";
  return s;
}

void BM_Utf8Valid(benchmark::State& state) {
  std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(base::utf8_valid(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8Valid)->Arg(1 << 10)->Arg(1 << 20);

void BM_Utf8Lossy(benchmark::State& state) {
  std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < text.size(); i += 97)
    text[i] = '\xFF';
  for (auto _ : state)
    benchmark::DoNotOptimize(base::utf8_lossy(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8Lossy)->Arg(1 << 10)->Arg(1 << 20);

void BM_Trim(benchmark::State& state) {
  std::string text = "\xE3\x80\x80  \t" + mixed_text(256) + " \xC2\xA0\n";
  for (auto _ : state)
    benchmark::DoNotOptimize(base::trim(text));
}
BENCHMARK(BM_Trim);

void BM_UuidV4(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(base::uuid_v4());
}
BENCHMARK(BM_UuidV4);

}  // namespace
