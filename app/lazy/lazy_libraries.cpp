// The first call into a library of lazy_libraries.S: the library is opened (once; it stays open), the
// function looked up in it and put in the stub's slot, so later calls jump straight to it. The
// libraries are opened by the names the link found (lazy_sonames.h, written at configure time), with
// their symbols kept to themselves: the program reaches them only through the stubs.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "lazy_libraries.h"
#include "lazy_sonames.h"

namespace {

// One stub's slot, as lazy_libraries.S lays it out.
struct LazySlot {
  void* target;  // the stub's first-call path, then the function
  const char* name;
  unsigned long library;
};

constexpr const char* kSonames[LYCEO_LAZY_COUNT] = {LYCEO_LAZY_SONAMES};

std::atomic<void*> opened[LYCEO_LAZY_COUNT];

// A library that cannot be opened or lacks the function ends the process as the loader would have
// at exec, with its words and its exit status.
[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "error while loading shared libraries: %s\n", why ? why : "unknown reason");
  std::fflush(stderr);
  ::_exit(127);
}

}  // namespace

extern "C" void* lyceo_lazy_resolve(LazySlot* slot) {
  if (slot->library >= LYCEO_LAZY_COUNT)
    fail(slot->name);
  void* handle = opened[slot->library].load(std::memory_order_acquire);
  if (handle == nullptr) {
    // Two threads may both get here: the loader hands both the same library.
    handle = ::dlopen(kSonames[slot->library], RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
      fail(::dlerror());
    opened[slot->library].store(handle, std::memory_order_release);
  }
  void* function = ::dlsym(handle, slot->name);
  if (function == nullptr)
    fail(::dlerror());
  __atomic_store_n(&slot->target, function, __ATOMIC_RELEASE);
  return function;
}
