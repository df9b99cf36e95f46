// The first use of a library of lazy_libraries.S: the library is opened (once; it stays open) and
// every function the program calls in it looked up and put in its stub's slot, so later calls jump
// straight to them. A library that cannot be opened or lacks one of them is refused whole, with the
// reason, which the program's callers ask for before they call in (base/late_library.hpp). The
// libraries are opened by the names the link found (lazy_sonames.h, written at configure time), with
// their symbols kept to themselves: the program reaches them only through the stubs.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// A library's state, published once it is known. No lock is held across the loader: a library's
// constructors, or a module the loader is opening on another thread, may call in here themselves.
struct Opened {
  std::atomic<int> state{0};  // 0 not yet known, 1 usable, 2 refused
  std::atomic<void*> handle{nullptr};
  std::atomic<const char*> failure{nullptr};  // set before `state` becomes 2; never freed
};

Opened opened[LYCEO_LAZY_COUNT];

const char* refuse(Opened& lib, const std::string& why) {
  char* mine = ::strdup(why.c_str());
  const char* none = nullptr;
  if (!lib.failure.compare_exchange_strong(none, mine, std::memory_order_acq_rel))
    std::free(mine);  // another thread's words stand
  lib.state.store(2, std::memory_order_release);
  return lib.failure.load(std::memory_order_acquire);
}

}  // namespace

// Every slot, as the linker gathers them (lazy_libraries.S).
extern "C" LazySlot* const __start_lyceo_lazy_slots[];
extern "C" LazySlot* const __stop_lyceo_lazy_slots[];

// Where a call reaches a library that is refused (base/late_library.cpp); the program quits there.
extern "C" [[noreturn]] void lyceo_late_library_failed(const char* why) __attribute__((weak));

// Opens `library` and fills every slot of it; null when it can be used, else why not. Two threads
// may both do it at first: the loader hands both the same library, and they fill the slots alike.
extern "C" const char* lyceo_lazy_open(unsigned library) {
  if (library >= LYCEO_LAZY_COUNT)
    return "no such library";
  Opened& lib = opened[library];
  if (const int state = lib.state.load(std::memory_order_acquire); state != 0)
    return state == 1 ? nullptr : lib.failure.load(std::memory_order_acquire);
  const char* soname = kSonames[library];
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return refuse(lib, why != nullptr ? why : std::string(soname) + ": cannot be opened");
  }
  // Every function first, so that a library lacking one is refused before any slot leads into it.
  for (LazySlot* const* slot = __start_lyceo_lazy_slots; slot != __stop_lyceo_lazy_slots; ++slot)
    if ((*slot)->library == library && ::dlsym(handle, (*slot)->name) == nullptr)
      return refuse(lib, std::string(soname) + ": no function " + (*slot)->name);
  for (LazySlot* const* slot = __start_lyceo_lazy_slots; slot != __stop_lyceo_lazy_slots; ++slot)
    if ((*slot)->library == library)
      __atomic_store_n(&(*slot)->target, ::dlsym(handle, (*slot)->name), __ATOMIC_RELEASE);
  lib.handle.store(handle, std::memory_order_release);
  lib.state.store(1, std::memory_order_release);
  return nullptr;
}

// The data symbol `name` of `library` (opened as for a call), or null.
extern "C" void* lyceo_lazy_symbol(unsigned library, const char* name) {
  if (lyceo_lazy_open(library) != nullptr)
    return nullptr;
  return ::dlsym(opened[library].handle.load(std::memory_order_acquire), name);
}

extern "C" void* lyceo_lazy_resolve(LazySlot* slot) {
  const char* why = lyceo_lazy_open(static_cast<unsigned>(slot->library));
  if (why == nullptr)
    return __atomic_load_n(&slot->target, __ATOMIC_ACQUIRE);
  if (lyceo_late_library_failed != nullptr)
    lyceo_late_library_failed(why);
  // A program without the quit flow's handler: as the loader would have ended it at exec.
  std::fprintf(stderr, "error while loading shared libraries: %s\n", why);
  std::fflush(stderr);
  ::_exit(127);
}
