// A child program for the tests of what only a whole process can show: logging::init (once per
// process), the panic block, the console and the environment. Usage: logging_probe <scenario> <dir>.
// It reports on standard output, one "key=value" line per fact.

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/panic.hpp"
#include "logging/excerpt.hpp"
#include "logging/frontend.hpp"
#include "logging/internal.hpp"
#include "logging/logging.hpp"

namespace {

// Values of several lines go on one line, with "\n" for a line feed and "\\" for a backslash.
void report(const char* key, const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\\') {
      escaped += "\\\\";
    } else {
      escaped += c;
    }
  }
  std::printf("%s=%s\n", key, escaped.c_str());
  std::fflush(stdout);
}

logging::LogGuard must_init(const char* dir) {
  auto guard = logging::init(dir);
  if (!guard) {
    report("init_error", guard.error());
    std::exit(3);
  }
  report("log_path", logging::current_log_path()->string());
  return std::move(*guard);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return 2;
  std::string scenario = argv[1];
  const char* dir = argv[2];

  if (scenario == "lines") {
    report("tail_before_init", logging::log_tail());
    report("excerpt_before_init", logging::recent_excerpt());
    auto guard = must_init(dir);
    LOG_INFO("verizorodar_uva::server", "listening on {}", "127.0.0.1:4096");
    LOG_DEBUG("verizorodar_uva::server", "debug detail");
    LOG_INFO("framework::window", "framework noise");
    LOG_WARN("other_debug::x", "other at warn");
    LOG_DEBUG("other_debug::x", "other at debug");
    {
      logging::Span outer("startup", logging::fields("attempt", 2));
      logging::Span inner("window");
      LOG_ERROR_WITH("zuduvodazad_desktop", logging::fields("label", "main", "code", 7), "could not open");
    }
    logging::frontend_log("hello from the page");
    guard = logging::LogGuard();  // writes out the queue
    report("tail", logging::log_tail());
    return 0;
  }

  if (scenario == "twice") {
    auto guard = must_init(dir);
    auto second = logging::init(dir);
    report("second", second ? "ok" : second.error());
    report("log_path_after", logging::current_log_path()->string());
    return 0;
  }

  if (scenario == "console_first") {
    auto console = logging::init_console("info");
    report("console", console ? "ok" : console.error());
    auto guard = logging::init(dir);
    report("init", guard ? "ok" : guard.error());
    return 0;
  }

  if (scenario == "panic_unnamed_thread") {
    auto guard = must_init(dir);
    // Nothing is logged first: a panic while the writer holds the file writes no block (the
    // panic_while_locked scenario shows that), so a line still being written would make the block's
    // presence depend on the writer thread's timing.
    std::thread([] { base::panic("the unnamed thread failed"); }).join();
    return 0;  // not reached: the panic escapes the thread and ends the process
  }

  if (scenario == "panic_caught_named") {
    auto guard = must_init(dir);
    std::thread([] {
      base::set_current_thread_name("worker-7");
      try {
        base::panic("contained");
      } catch (const base::Panic&) {
      }
    }).join();
    report("after", "still running");
    return 0;
  }

  if (scenario == "panic_while_locked") {
    // The panic block over a file of our own, after a previous hook that says it ran.
    base::set_panic_hook(
        [](const base::PanicInfo& info) { report("previous_hook", std::string(info.message)); });
    std::string path = std::string(dir) + "/locked.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto file = std::make_shared<base::Mutex<logging::FileHandle>>(logging::FileHandle(fd));
    logging::detail::install_panic_block(file);
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
      auto guard = file->lock();
      std::unique_lock lock(m);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return held; });
    }
    try {
      base::panic("while the writer holds the file");
    } catch (const base::Panic&) {
    }
    {
      std::lock_guard lock(m);
      release = true;
      cv.notify_all();
    }
    holder.join();
    try {
      base::panic("with the file free");
    } catch (const base::Panic&) {
    }
    return 0;
  }

  if (scenario == "terminate_other_exception") {
    auto guard = must_init(dir);
    std::thread([] { throw std::runtime_error("not a panic"); }).join();
    return 0;
  }

  return 2;
}
