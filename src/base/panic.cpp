#include "base/panic.hpp"

#include <pthread.h>
#include <unistd.h>
#include <cstdio>
#include <mutex>
#include <utility>

namespace base {

namespace {
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}
}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  return std::exchange(hook_slot(), std::move(hook));
}

void panic(std::string message, std::source_location where) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) {
    hook(PanicInfo{message, where});
  } else {
    std::fprintf(stderr, "panic at %s:%u:%u: %s\n", where.file_name(), where.line(), where.column(),
                 message.c_str());
  }
  throw Panic(std::move(message), where);
}

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
    return "unnamed";
  // A thread that was never named carries the process name; the main thread is the exception.
  static const std::string process_name = [] {
    char buf[64] = {};
    std::FILE* f = std::fopen("/proc/self/comm", "re");
    if (f) {
      if (std::fgets(buf, sizeof buf, f) == nullptr)
        buf[0] = '\0';
      std::fclose(f);
    }
    std::string s(buf);
    while (!s.empty() && s.back() == '\n')
      s.pop_back();
    return s;
  }();
  if (name == process_name && gettid() != getpid())
    return "unnamed";
  if (gettid() == getpid() && name == process_name)
    return "main";
  return name;
}

void set_current_thread_name(std::string_view name) {
  std::string truncated(name.substr(0, 15));  // the kernel keeps 15 bytes
  pthread_setname_np(pthread_self(), truncated.c_str());
}

}  // namespace base
