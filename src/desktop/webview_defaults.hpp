#pragma once
// The program's own "webview-defaults" facility: hooks on window and webview creation that apply the
// shared webview defaults. The headless backend has no engine settings to apply, so the hooks are
// the framework's defaults for now.

#include <memory>
#include <string_view>

#include "framework/app.hpp"

namespace webview_defaults {

class Plugin : public framework::Plugin {
 public:
  std::string_view name() const override { return "webview-defaults"; }
};

inline std::shared_ptr<framework::Plugin> init() {
  return std::make_shared<Plugin>();
}

}  // namespace webview_defaults
