// The desktop integration's start-up pieces: the dock icon restore, the "mcp-app" scheme's handler,
// the "webview-defaults" facility and the reveal on a second launch.

#include "desktop/dock_icon_restore.hpp"
#include "desktop/mcp_app_sandbox.hpp"
#include "desktop/webview_defaults.hpp"
#include "desktop/window_reopen_state.hpp"
#include "desktop/windows.hpp"
#include "framework/main_thread_task.hpp"
#include "logging/logging.hpp"

namespace appearance {

runtime::Task<void> restore_dock_icon(framework::AppHandle app) {
  (void)app;
  co_return;
}

}  // namespace appearance

namespace mcp_app {

framework::SchemeResponse handle_protocol(framework::AppHandle& app,
                                          const framework::SchemeRequest& request) {
  (void)app;
  (void)request;
  return framework::SchemeResponse{
      .status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "Not found"};
}

}  // namespace mcp_app

namespace webview_defaults {

std::shared_ptr<framework::Plugin> init() {
  return framework::named_plugin("webview-defaults");
}

}  // namespace webview_defaults

namespace window_reopen {

runtime::Task<void> reopen(framework::AppHandle app) {
  auto job = [app] { return windows::reveal_job(app); };
  auto revealed = co_await runtime::timeout(main_thread_wait, framework::on_main_thread(app, std::move(job)));
  if (!revealed || !*revealed || !**revealed)
    LOG_WARN("verizorodar_uva", "{}", reopen_failed_text);
}

}  // namespace window_reopen
