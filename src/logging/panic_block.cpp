#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <boost/stacktrace.hpp>

#include "base/panic.hpp"
#include "logging/internal.hpp"

namespace logging::detail {

namespace {

struct PanicState {
  SharedLogFile file;
  base::PanicHook previous_hook;
  std::terminate_handler previous_terminate = nullptr;
};

// Set once by install_panic_block and kept for the life of the process (the handlers may run while
// static objects are being destroyed).
PanicState* state = nullptr;

void on_terminate() {
  PanicState* s = state;
  bool already_written = false;
  std::string source = "unknown";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const base::Panic&) {
      // base::panic wrote the block before it threw.
      already_written = true;
    } catch (...) {
    }
  }
  if (s && !already_written)
    write_panic_block(s->file, base::current_thread_name(), source);
  if (s && s->previous_terminate)
    s->previous_terminate();
  std::abort();
}

}  // namespace

bool write_panic_block(const SharedLogFile& file, std::string_view thread, std::string_view source) {
  if (!file)
    return false;
  auto guard = file->try_lock();
  if (!guard)
    return false;
  int fd = (*guard)->fd();
  std::string block =
      fmt::format("\nNative panic diagnostic: thread={}\nSource: {}\nBacktrace:\n", thread, source);
  try {
    block += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  } catch (...) {
  }
  // Boost ends every frame with a line feed already; the block ends with exactly one.
  if (block.back() != '\n')
    block += '\n';
  (void)write_all(fd, block);
  (void)::fsync(fd);
  return true;
}

void install_panic_block(SharedLogFile file) {
  auto* s = new PanicState{std::move(file), {}, nullptr};
  state = s;
  s->previous_hook = base::set_panic_hook([s](const base::PanicInfo& info) {
    std::string source =
        fmt::format("{}:{}:{}", info.where.file_name(), info.where.line(), info.where.column());
    write_panic_block(s->file, base::current_thread_name(), source);
    // The message itself goes to standard error only, through whoever handled panics before.
    if (s->previous_hook) {
      s->previous_hook(info);
    } else {
      std::string text = fmt::format("panic at {}: {}\n", source, info.message);
      (void)write_all(STDERR_FILENO, text);
    }
  });
  s->previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace logging::detail
