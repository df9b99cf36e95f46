#pragma once
// The program's own "webview-defaults" facility: hooks on window and webview creation that apply the
// shared webview defaults. The headless backend has no engine settings to apply, so the hooks are
// the framework's defaults for now.

#include <memory>

#include "framework/app.hpp"

namespace webview_defaults {

std::shared_ptr<framework::Plugin> init();

}  // namespace webview_defaults
