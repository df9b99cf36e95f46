// What a log call costs the caller, and what the file writer sustains.
//
//   FilteredOut*   events the default filter rejects (by level, by target)
//   Written        an event that passes: formatted on the caller, written to standard error (here
//                  /dev/null: one system call) and queued for the file
//   FormatAndQueue the file layer's share of that: format and push, no system call
//   WriterThroughput  lines per second from the queue through the writer into a real file
//   SlowDisk       a sink that takes 2 ms per batch: the caller's cost stays that of a queue push,
//                  and what does not fit is dropped (counted), never waited for

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "logging/logging.hpp"
#include "logging/writer.hpp"

namespace {

std::filesystem::path temp_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "logging-bench-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// The process-wide pipeline, once; the console goes to /dev/null so that the terminal is not measured.
void ensure_init() {
  static logging::LogGuard* guard = [] {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv(logging::filter_env_var);
    auto g = logging::init(temp_dir() / "logs");
    return g ? new logging::LogGuard(std::move(*g)) : nullptr;
  }();
  (void)guard;
}

void FilteredOutByLevel(benchmark::State& state) {
  ensure_init();
  int i = 0;
  for (auto _ : state) {
    LOG_DEBUG("verizorodar_uva::bench", "value {}", ++i);
  }
  benchmark::DoNotOptimize(i);
}
BENCHMARK(FilteredOutByLevel);

void FilteredOutByTarget(benchmark::State& state) {
  ensure_init();
  int i = 0;
  for (auto _ : state) {
    LOG_INFO("framework::window::event_loop", "value {}", ++i);
  }
  benchmark::DoNotOptimize(i);
}
BENCHMARK(FilteredOutByTarget);

void Written(benchmark::State& state) {
  ensure_init();
  int i = 0;
  for (auto _ : state) {
    LOG_INFO_WITH("verizorodar_uva::bench", logging::fields("port", 4096), "request {} handled in {} ms", ++i,
                  3);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Written);
BENCHMARK(Written)->Threads(4);

// The file layer alone (no console write): format the line on the caller, hand it to the queue.
void FormatAndQueue(benchmark::State& state) {
  logging::NonBlocking writer([](std::string_view) {});
  const logging::Fields fields = logging::fields("port", 4096);
  int i = 0;
  for (auto _ : state) {
    fmt::memory_buffer message;
    fmt::format_to(std::back_inserter(message), "request {} handled in {} ms", ++i, 3);
    thread_local std::string line;
    line.clear();
    logging::format_line({std::chrono::system_clock::now(), logging::Level::info, "verizorodar_uva::bench",
                          "", std::string_view(message.data(), message.size()), fields},
                         false, line);
    writer.push(line);
  }
  state.counters["dropped"] = static_cast<double>(writer.dropped());
  writer.shutdown();
}
BENCHMARK(FormatAndQueue);

void WriterThroughput(benchmark::State& state) {
  const std::string line =
      "2026-12-14T18:09:10.123456Z  INFO verizorodar_uva::server: request 123456 handled in 3 ms port=4096\n";
  const std::size_t lines = 100'000;
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    auto path = temp_dir() / "throughput.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto file = std::make_shared<base::Mutex<logging::FileHandle>>(logging::FileHandle(fd));
    logging::NonBlocking writer(
        [w = logging::LogWriter(file)](std::string_view b) mutable { (void)w.write(b); });
    for (std::size_t i = 0; i < lines; ++i)
      writer.push(line);
    writer.shutdown();
    dropped += writer.dropped();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines * line.size()));
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(WriterThroughput)->Unit(benchmark::kMillisecond);

void SlowDisk(benchmark::State& state) {
  const std::string line = "2026-12-14T18:09:10.123456Z  INFO verizorodar_uva::server: slow disk line\n";
  std::atomic<std::uint64_t> written{0};
  logging::NonBlocking writer([&](std::string_view b) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    written.fetch_add(b.size(), std::memory_order_relaxed);
  });
  for (auto _ : state)
    writer.push(line);
  state.counters["dropped"] = static_cast<double>(writer.dropped());
  state.counters["pushed"] = static_cast<double>(state.iterations());
  writer.shutdown();
}
BENCHMARK(SlowDisk);

}  // namespace
