// The entry of the engine module: the program opens the module (dlopen) when it picks this engine and
// asks this function for its table. See framework/engine_module.hpp.

#include "framework/engine_module.hpp"

#include <type_traits>
#include <utility>

#include "framework_webkitgtk/webkitgtk_backend.hpp"

namespace {

std::expected<void, std::string> open_engine_display(const framework::EnvLookup& env) {
  return framework_webkitgtk::open_display(env);
}

std::shared_ptr<framework::Backend> make_engine_backend(framework::EnvLookup env,
                                                        std::function<void(std::string_view)> log) {
  return framework_webkitgtk::make_webkitgtk_backend({std::move(env), std::move(log)});
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const framework::EngineModule* lyceo_engine_module() {
  static const framework::EngineModule table{
      .version = framework::kEngineModuleVersion,
      .name = "webkitgtk",
      .open_display = &open_engine_display,
      .make_backend = &make_engine_backend,
  };
  return &table;
}

static_assert(std::is_same_v<decltype(&lyceo_engine_module), framework::EngineModuleEntry>,
              "the entry function has the type the program calls it with");
