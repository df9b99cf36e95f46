#include "shell/backend_choice.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include <fmt/core.h>

#include "framework/headless.hpp"

#ifndef LYCEO_ENGINE_MODULE_FILE
#define LYCEO_ENGINE_MODULE_FILE "lyceo-webkitgtk.so"
#endif

namespace shell {

namespace fs = std::filesystem;

namespace {

// Whether a display is named at all; opening it is the engine's own step, once its module is loaded.
std::expected<void, std::string> display_named(const framework::EnvLookup& env) {
  auto x11 = env("DISPLAY");
  auto wayland = env("WAYLAND_DISPLAY");
  if ((!x11 || x11->empty()) && (!wayland || wayland->empty()))
    return std::unexpected("neither DISPLAY nor WAYLAND_DISPLAY is set");
  return {};
}

// Why the engine cannot run: no display can be reached, or its module does not load.
struct NoEngine {
  std::string why;
  bool module = false;
  std::string text() const { return module ? "the page engine cannot be loaded: " + why : why; }
};

// The engine's backend once its module is loaded and the display opens, or why not.
std::expected<std::shared_ptr<framework::Backend>, NoEngine> open_engine(
    const framework::EnvLookup& env, LogSink log, const std::optional<fs::path>& module) {
  if (auto named = display_named(env); !named)
    return std::unexpected(NoEngine{std::move(named.error())});
  auto path = module ? std::expected<fs::path, std::string>(*module) : engine_module_path(env);
  if (!path)
    return std::unexpected(NoEngine{std::move(path.error()), true});
  auto loaded = load_engine_module(*path);
  if (!loaded)
    return std::unexpected(NoEngine{std::move(loaded.error()), true});
  const framework::EngineModule& engine = **loaded;
  if (auto opened = engine.open_display(env); !opened)
    return std::unexpected(NoEngine{std::move(opened.error())});
  if (!log)
    log = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  return engine.make_backend(env, std::move(log));
}

}  // namespace

std::expected<fs::path, std::string> engine_module_path(const framework::EnvLookup& env) {
  auto dir = framework::PathResolver(std::string(), env).executable_dir();
  if (!dir)
    return std::unexpected(fmt::format("the executable's folder is unknown: {}", dir.error()));
  return *dir / LYCEO_ENGINE_MODULE_FILE;
}

std::expected<const framework::EngineModule*, std::string> load_engine_module(const fs::path& path) {
  // A module is opened once and never closed: the toolkit it brings cannot be unloaded, and the
  // backend it made outlives any caller.
  static std::mutex lock;
  static std::map<fs::path, std::expected<const framework::EngineModule*, std::string>> opened;
  std::lock_guard hold(lock);
  if (auto known = opened.find(path); known != opened.end())
    return known->second;
  auto load = [&]() -> std::expected<const framework::EngineModule*, std::string> {
    // Every symbol is bound now, so a module that needs something the program does not export fails
    // here, with the loader's reason, rather than in the middle of a run. The toolkit's own plug-ins
    // (input methods, accessibility) expect its symbols in the global scope.
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return std::unexpected(std::string(why ? why : path.string() + ": unknown reason"));
    }
    auto entry =
        reinterpret_cast<framework::EngineModuleEntry>(::dlsym(handle, framework::kEngineModuleEntry));
    if (entry == nullptr)
      return std::unexpected(
          fmt::format("{} is no engine module (it has no {})", path.string(), framework::kEngineModuleEntry));
    const framework::EngineModule* table = entry();
    if (table == nullptr || table->version != framework::kEngineModuleVersion)
      return std::unexpected(
          fmt::format("{} is an engine module of version {}, this program takes version {}", path.string(),
                      table ? table->version : 0, framework::kEngineModuleVersion));
    if (table->open_display == nullptr || table->make_backend == nullptr)
      return std::unexpected(fmt::format("{} is an engine module without a backend", path.string()));
    return table;
  };
  return opened.emplace(path, load()).first->second;
}

std::expected<BackendChoice, std::string> choose_backend(framework::EnvLookup env, LogSink log,
                                                         std::optional<fs::path> module) {
  if (!env)
    env = framework::process_env();
  auto named = env(framework::kBackendVariable);
  if (named && *named == kHeadlessBackendName)
    return BackendChoice{framework::make_headless_backend(env), std::string(kHeadlessBackendName),
                         fmt::format("{}=headless", framework::kBackendVariable)};
  if (named && *named == kWebkitGtkBackendName) {
    auto engine = open_engine(env, std::move(log), module);
    if (!engine)
      return std::unexpected(fmt::format("the webkitgtk backend cannot start: {}", engine.error().text()));
    return BackendChoice{std::move(*engine), std::string(kWebkitGtkBackendName),
                         fmt::format("{}=webkitgtk", framework::kBackendVariable)};
  }
  if (named && !named->empty())
    return std::unexpected(fmt::format("unknown backend \"{}\" (\"webkitgtk\" or \"headless\")", *named));
  auto engine = open_engine(env, std::move(log), module);
  if (!engine && engine.error().module)
    return BackendChoice{framework::make_headless_backend(env), std::string(kHeadlessBackendName),
                         engine.error().text()};
  if (!engine)
    return BackendChoice{framework::make_headless_backend(env), std::string(kHeadlessBackendName),
                         fmt::format("no display: {}", engine.error().text())};
  return BackendChoice{std::move(*engine), std::string(kWebkitGtkBackendName), "a display is reachable"};
}

}  // namespace shell
