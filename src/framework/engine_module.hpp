#pragma once
// What a page-engine module offers the program. The engine and its toolkit are a module beside the
// executable (a shared object), opened only when the program picks that engine, so a run with
// another backend maps none of their libraries. The module answers one table through one entry
// function (named below, unmangled); everything else it needs of the program (the framework core it
// calls back into, the headless driver it keeps beside its windows) it takes from the executable,
// which exports exactly those symbols. The module is built from the same tree as the program, so the
// table carries C++ types; its version keeps a module of another layout from being used.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/backend.hpp"
#include "framework/paths.hpp"

namespace framework {

// Raised whenever the table below or what it passes changes shape.
inline constexpr std::uint32_t kEngineModuleVersion = 1;
inline constexpr char kEngineModuleEntry[] = "lyceo_engine_module";

struct EngineModule {
  std::uint32_t version = kEngineModuleVersion;  // first, so any build can read it
  std::string_view name;                         // the backend's name, e.g. "webkitgtk"
  // Whether a display can be reached and the engine's toolkit opens it (initialised on the calling
  // thread, which must be the one that runs the application); why not otherwise.
  std::expected<void, std::string> (*open_display)(const EnvLookup& env) = nullptr;
  // The backend, once the display is open. `log` receives its log lines (one each, no newline).
  std::shared_ptr<Backend> (*make_backend)(EnvLookup env,
                                           std::function<void(std::string_view)> log) = nullptr;
};

// The entry function's type: it answers the module's table, which lives as long as the process.
using EngineModuleEntry = const EngineModule* (*)();

}  // namespace framework
