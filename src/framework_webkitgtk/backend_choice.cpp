#include "framework_webkitgtk/backend_choice.hpp"

#include <fmt/core.h>

#include "framework/headless.hpp"

namespace framework_webkitgtk {

std::expected<BackendChoice, std::string> choose_backend(framework::EnvLookup env, LogSink log) {
  if (!env)
    env = framework::process_env();
  auto named = env(framework::kBackendVariable);
  if (named && *named == kHeadlessBackendName)
    return BackendChoice{framework::make_headless_backend(env), std::string(kHeadlessBackendName),
                         fmt::format("{}=headless", framework::kBackendVariable)};
  if (named && *named == kWebkitGtkBackendName) {
    if (auto opened = open_display(env); !opened)
      return std::unexpected(fmt::format("the webkitgtk backend cannot start: {}", opened.error()));
    return BackendChoice{make_webkitgtk_backend({env, std::move(log)}), std::string(kWebkitGtkBackendName),
                         fmt::format("{}=webkitgtk", framework::kBackendVariable)};
  }
  if (named && !named->empty())
    return std::unexpected(fmt::format("unknown backend \"{}\" (\"webkitgtk\" or \"headless\")", *named));
  if (auto opened = open_display(env); !opened)
    return BackendChoice{framework::make_headless_backend(env), std::string(kHeadlessBackendName),
                         fmt::format("no display: {}", opened.error())};
  return BackendChoice{make_webkitgtk_backend({env, std::move(log)}), std::string(kWebkitGtkBackendName),
                       "a display is reachable"};
}

}  // namespace framework_webkitgtk
