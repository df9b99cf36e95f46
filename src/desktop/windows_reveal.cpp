#include <atomic>
#include <variant>

#include <boost/json.hpp>

#include "base/result.hpp"
#include "base/text.hpp"
#include "config/capabilities.hpp"
#include "desktop/windows.hpp"
#include "framework/backend.hpp"
#include "logging/logging.hpp"
#include "net/url.hpp"
#include "plugins/dialog.hpp"
#include "startup/init_state.hpp"

namespace windows {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva";

// Numbers of additional windows: never reused, also after a window closed or a build failed.
std::atomic<std::uint32_t> window_counter{1};

bool initialisation_done(const framework::AppHandle& app) {
  const auto init = app.try_state<InitState>();
  if (init == nullptr)
    return false;
  InitStep step = init->subscribe().borrow();
  return std::holds_alternative<init_step::Done>(static_cast<const InitStep::variant&>(step));
}

void show_new_window_failure(const framework::AppHandle& app, const std::string& error) {
  framework::DialogRequest request;
  request.kind = "message";
  request.title = std::string(new_window_dialog_title);
  request.message = "Brevaro could not open a new window.\n\n" + error +
                    "\n\nYou can keep using or close your existing windows. Choose File > New Window to try "
                    "again.";
  request.options = boost::json::object{
      {"kind", "error"}, {"buttons", boost::json::array{std::string(new_window_dialog_button)}}};
  // Not awaited: the user's answer changes nothing, and the command answers at once.
  plugins::dialog::show_and_forget(app, std::move(request));
}

}  // namespace

void reveal_main_window(const framework::AppHandle& app) {
  auto main = app.get_window(main_label);
  if (!main)
    return;
  auto visible = main->is_visible();
  if (!visible || *visible)
    return;
  (void)main->show();
  (void)main->set_focus();
}

RevealAnswer reveal_current_window(const framework::AppHandle& app) {
  for (std::string_view label : {main_label, config::kSignInWindowLabel, loading_label}) {
    auto window = app.get_window(label);
    if (!window)
      continue;
    if (!window->show())
      return base::fail(could_not_show_text);
    if (!window->unminimize())
      return base::fail(could_not_restore_text);
    if (!window->set_focus())
      return base::fail(could_not_focus_text);
    return true;
  }
  if (initialisation_done(app))
    return false;
  // Start-up is still under way without a window: the sign-in window is the one to show.
  auto opened = open_sign_in_window(app);
  if (!opened)
    return std::unexpected(std::move(opened.error()));
  return true;
}

RevealAnswer reveal_job(const framework::AppHandle& app) {
  return reveal_current_window(app);
}

std::expected<void, std::string> restore_job(const framework::AppHandle& app,
                                             const std::optional<std::string>& binding_key,
                                             const AccountBoundOpen& open) {
  // A window may have been opened since the first reveal.
  auto revealed = reveal_current_window(app);
  if (!revealed)
    return std::unexpected(std::move(revealed.error()));
  if (*revealed)
    return {};
  if (!binding_key)
    return open_sign_in_window(app);
  return open(*binding_key, [app] { return open_main_window_for_account(app); });
}

std::string app_url(const std::optional<std::string>& folder) {
  if (!folder || base::trim(*folder).empty())
    return "/#noauto";
  std::string out = "/?openDir=";
  net::append_form_encoded(out, *folder);
  out += "#noauto";
  return out;
}

std::uint32_t peek_window_counter() {
  return window_counter.load();
}

std::expected<void, std::string> create_new_window(const framework::AppHandle& app,
                                                   const std::optional<std::string>& folder) {
  const std::uint32_t n = window_counter.fetch_add(1);
  WindowBuilder builder =
      webview_options(WindowBuilder(std::string(additional_label_prefix) + std::to_string(n),
                                    framework::WebviewUrl::app(app_url(folder))),
                      app, true);
  builder.options.title = std::string(window_title);
  builder.options.webview.drag_drop_handler = false;
  builder.options.inner_size = additional_size;
  builder.options.min_inner_size = additional_min_size;
  builder.options.webview.browser_extensions = false;
  auto window = std::move(builder).build(app);
  if (!window)
    return base::fail(std::string(create_failed_prefix) + window.error());
  return {};
}

runtime::Task<std::expected<void, std::string>> new_window(framework::AppHandle app,
                                                           std::optional<std::string> folder) {
  auto job = [app, folder] { return create_new_window(app, folder); };
  auto ran = co_await runtime::spawn_blocking(std::move(job));
  std::expected<void, std::string> outcome;
  if (!ran)
    outcome = std::unexpected(ran.error().message);
  else
    outcome = std::move(*ran);
  if (outcome)
    co_return outcome;
  LOG_ERROR_WITH(kTarget, logging::fields("error", outcome.error()), "{}", new_window_log_message);
  show_new_window_failure(app, outcome.error());
  co_return outcome;
}

}  // namespace windows
