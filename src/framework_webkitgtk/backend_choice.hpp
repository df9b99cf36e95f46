#pragma once
// The program's choice of backend. BREVARO_BACKEND names it ("webkitgtk" or "headless"); without it
// the page engine is chosen where a display can be reached, the headless backend otherwise. The
// answer says which and why, for the log.

#include <expected>
#include <memory>
#include <string>

#include "framework/backend.hpp"
#include "framework/paths.hpp"
#include "framework_webkitgtk/webkitgtk_backend.hpp"

namespace framework_webkitgtk {

inline constexpr std::string_view kWebkitGtkBackendName = "webkitgtk";
inline constexpr std::string_view kHeadlessBackendName = "headless";

struct BackendChoice {
  std::shared_ptr<framework::Backend> backend;
  std::string name;    // "webkitgtk" or "headless"
  std::string reason;  // why, in words, for the log
};

// Refuses an unknown name, and "webkitgtk" where no display can be reached.
std::expected<BackendChoice, std::string> choose_backend(framework::EnvLookup env, LogSink log = {});

}  // namespace framework_webkitgtk
