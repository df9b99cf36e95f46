#pragma once
// The program's choice of backend. BREVARO_BACKEND names it ("webkitgtk" or "headless"); without it
// the page engine is chosen where a display can be reached, the headless backend otherwise. The
// answer says which and why, for the log.
//
// The page engine is a module beside the executable (framework/engine_module.hpp), opened only here
// and only once the engine is wanted and a display is named: a headless run maps none of the engine's
// libraries. A module that is missing or cannot be loaded counts as a display that cannot be reached:
// the engine is refused where it was named, the headless backend runs otherwise, and the reason says
// why the module did not load.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/backend.hpp"
#include "framework/engine_module.hpp"
#include "framework/paths.hpp"

namespace shell {

inline constexpr std::string_view kWebkitGtkBackendName = "webkitgtk";
inline constexpr std::string_view kHeadlessBackendName = "headless";

struct BackendChoice {
  std::shared_ptr<framework::Backend> backend;
  std::string name;    // "webkitgtk" or "headless"
  std::string reason;  // why, in words, for the log
};

// Receives the engine's log lines (one line each, without a newline).
using LogSink = std::function<void(std::string_view line)>;

// The engine module's file beside the executable.
std::expected<std::filesystem::path, std::string> engine_module_path(const framework::EnvLookup& env);

// Opens the engine module at `path` (once per process: it stays loaded) and answers its table, or why
// it cannot: the loader's own words (a missing file, a library or symbol it needs), a module without
// the entry function, or one of another version.
std::expected<const framework::EngineModule*, std::string> load_engine_module(
    const std::filesystem::path& path);

// Refuses an unknown name, and "webkitgtk" where no display can be reached or the engine module does
// not load. `module` is where the engine module is looked for (none: beside the executable).
std::expected<BackendChoice, std::string> choose_backend(
    framework::EnvLookup env, LogSink log = {}, std::optional<std::filesystem::path> module = std::nullopt);

}  // namespace shell
