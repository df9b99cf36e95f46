#include "desktop/webview_defaults.hpp"

#include <utility>

#include "logging/logging.hpp"

namespace webview_defaults {

namespace {

class Plugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "webview-defaults"; }
  // The facility takes no settings: whatever the configuration hands it is ignored.
  std::expected<void, std::string> initialize(framework::AppHandle&, const framework::Json&) override {
    return {};
  }
  void on_webview_ready(framework::Webview& webview) override { disable_default_context_menus(webview); }
};

}  // namespace

void disable_default_context_menus(const framework::Webview& webview) {
  auto posted =
      webview.with_platform_settings([](std::expected<framework::PlatformSettings*, std::string> settings) {
        if (!settings) {
          LOG_WARN_WITH(log_target, logging::fields("error", settings.error()), "{}",
                        menus_not_disabled_text);
          return;
        }
        (*settings)->default_context_menus_enabled = false;
      });
  if (!posted)
    LOG_WARN_WITH(log_target, logging::fields("error", posted.error()), "{}", menus_not_configured_text);
}

std::shared_ptr<framework::Plugin> init() {
  return std::make_shared<Plugin>();
}

}  // namespace webview_defaults
