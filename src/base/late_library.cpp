#include "base/late_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>

// Defined by the stubs (app/lazy/lazy_libraries.cpp) in a program that takes them; absent elsewhere,
// where the libraries are linked directly.
extern "C" const char* lyceo_lazy_open(unsigned library) __attribute__((weak));
extern "C" void* lyceo_lazy_symbol(unsigned library, const char* name) __attribute__((weak));

namespace base::late {

namespace {

struct State {
  std::mutex m;
  Handlers handlers;               // under `m`
  std::set<std::string> reported;  // under `m`: each reason once
};

State& state() {
  static State* s = new State();  // used until the very end: never torn down
  return *s;
}

void report_once(const std::string& why) {
  State& s = state();
  std::function<void(std::string_view)> to_log;
  {
    std::lock_guard lock(s.m);
    if (!s.reported.insert(why).second)
      return;
    to_log = s.handlers.report;
  }
  if (to_log)
    to_log(why);
  else
    std::fprintf(stderr, "error while loading shared libraries: %s\n", why.c_str());
}

}  // namespace

std::optional<std::string> unavailable(Library library) {
  if (lyceo_lazy_open == nullptr)
    return std::nullopt;
  const char* why = lyceo_lazy_open(static_cast<unsigned>(library));
  if (why == nullptr)
    return std::nullopt;
  std::string reason = why;
  report_once(reason);
  return reason;
}

void report(std::string_view why) {
  report_once(std::string(why));
}

void* data_symbol(Library library, const char* name) {
  if (lyceo_lazy_symbol == nullptr)
    return ::dlsym(RTLD_DEFAULT, name);
  if (unavailable(library))
    return nullptr;
  return lyceo_lazy_symbol(static_cast<unsigned>(library), name);
}

void set_handlers(Handlers handlers) {
  State& s = state();
  std::lock_guard lock(s.m);
  s.handlers = std::move(handlers);
}

}  // namespace base::late

// A call reached a library that cannot be opened, past every check: it has no caller to answer, so
// the program quits. The calling thread waits here for the quit flow to end the process; it never
// returns into the missing function.
extern "C" [[noreturn]] void lyceo_late_library_failed(const char* why) {
  using namespace base::late;
  const std::string reason = why != nullptr ? why : "unknown reason";
  report_once(reason);
  State& s = state();
  std::function<void(std::string_view)> quit;
  {
    std::lock_guard lock(s.m);
    quit = s.handlers.cannot_answer;
  }
  if (!quit) {
    // Before the program has a quit flow: as the loader would have ended it at exec.
    std::fflush(stderr);
    ::_exit(127);
  }
  quit(reason);
  for (;;)
    ::pause();
}
