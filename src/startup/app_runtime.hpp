#pragma once
// The async runtime the application's tasks run on, as a managed state: the assembly registers it
// before the build, so code on the main thread (setup, window events) can start tasks.

#include "base/panic.hpp"
#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace startup {

struct AppRuntime {
  runtime::Runtime* runtime = nullptr;  // outlives the application
};

// The runtime of the calling worker thread, else the registered one.
inline runtime::Runtime& runtime_of(const framework::AppHandle& app) {
  if (auto* current = runtime::Runtime::current())
    return *current;
  if (const auto registered = app.try_state<AppRuntime>(); registered && registered->runtime)
    return *registered->runtime;
  base::panic("the application's async runtime is not registered");
}

}  // namespace startup
