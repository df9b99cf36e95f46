#include "desktop/windows.hpp"

#include <utility>

#include "base/panic.hpp"
#include "base/result.hpp"
#include "config/capabilities.hpp"
#include "framework/main_thread_task.hpp"
#include "logging/logging.hpp"
#include "plugins/window_state.hpp"

namespace windows {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::windows";

// What a move or resize changes; visibility and decorations are left to the window's own code.
constexpr std::uint32_t kGeometryFlags = plugins::window_state::kSize | plugins::window_state::kPosition |
                                         plugins::window_state::kMaximized |
                                         plugins::window_state::kFullscreen;

// Brings an existing window forward: each request is tried even when the one before failed.
void bring_forward_ignoring_failures(const framework::Window& window) {
  (void)window.show();
  (void)window.unminimize();
  (void)window.set_focus();
}

void save_geometry(const framework::AppHandle& app, const Settings& settings) {
  if (settings.save_window_state) {
    settings.save_window_state(app);
    return;
  }
  // The facility may be missing (a test build) or fail to write; either way the next move saves again.
  (void)plugins::window_state::save_window_state(app, kGeometryFlags);
}

}  // namespace

std::expected<framework::Window, std::string> WindowBuilder::build(const framework::AppHandle& app) && {
  return app.create_window(std::move(label), std::move(url), std::move(options));
}

WindowBuilder webview_options(WindowBuilder builder, const framework::AppHandle& app, bool decorations) {
  builder.options.decorations = decorations;
  builder.options.webview.web_resource_hook = workspace_page_headers;
  builder.options.webview.additional_browser_args = std::string(browser_args);
  auto config = app.path().base(framework::BaseDirectory::config);
  if (!config)
    base::panic(std::string(config_dir_missing_text));
  builder.options.webview.data_directory = *config / profile_folder;
  return builder;
}

// --- main window -----------------------------------------------------------------------------------

runtime::Task<void> reveal_fallback(framework::Window main, std::chrono::milliseconds delay) {
  co_await runtime::sleep(delay);
  auto job = [main] {
    auto visible = main.is_visible();
    if (!visible || *visible)
      return;
    (void)main.show();
    (void)main.set_focus();
  };
  // The loop may have ended meanwhile: then there is nothing left to show.
  (void)co_await framework::on_main_thread(main.app(), std::move(job));
}

runtime::Task<void> debounced_window_task(framework::AppHandle app, runtime::Receiver<SaveRequest> events,
                                          Settings settings) {
  for (;;) {
    auto got = co_await events.recv();
    if (!got)
      co_return;  // the window and its handlers are gone
    co_await runtime::sleep(settings.geometry_save_pause);
    (void)app.run_on_main_thread([app, settings] { save_geometry(app, settings); });
  }
}

std::expected<void, std::string> create_main_window(const framework::AppHandle& app) {
  runtime::Runtime* rt = nullptr;
  Settings settings;
  if (const auto tasks = app.try_state<WindowTasks>()) {
    rt = tasks->runtime;
    settings = tasks->settings;
  }
  if (rt == nullptr)
    rt = runtime::Runtime::current();
  return create_main_window(app, rt, settings);
}

std::expected<void, std::string> create_main_window(const framework::AppHandle& app, runtime::Runtime* rt,
                                                    const Settings& settings) {
  if (auto existing = app.get_window(main_label)) {
    bring_forward_ignoring_failures(*existing);
    return {};
  }
  WindowBuilder builder = webview_options(
      WindowBuilder(std::string(main_label), framework::WebviewUrl::app(std::string(main_page))), app, true);
  builder.options.title = std::string(window_title);
  builder.options.webview.drag_drop_handler = false;
  builder.options.min_inner_size = main_min_size;
  builder.options.visible = false;
  builder.options.webview.main_frame_initialization_scripts.push_back(std::string(main_init_script));
  builder.options.maximized = true;
  auto window = std::move(builder).build(app);
  if (!window)
    return std::unexpected(std::move(window.error()));

  auto channel = runtime::channel<SaveRequest>(1);
  const bool is_main = window->label() == main_label;
  window->on_window_event([sender = std::move(channel.sender), is_main](
                              framework::Window&, framework::WindowEvent& event) mutable {
    using Kind = framework::WindowEvent::Kind;
    switch (event.kind()) {
      case Kind::resized:
      case Kind::moved:
        // A save is already queued when the slot is full; the saver picks up this change with it.
        (void)sender.try_send(SaveRequest{});
        break;
      case Kind::close_requested:
      case Kind::destroyed:
        // The desktop-account client republishes its verification status here once it exists in
        // this build; until then there is nothing registered to reset.
        (void)is_main;
        break;
      default:
        break;
    }
  });

  if (rt == nullptr || rt->is_shut_down()) {
    LOG_WARN(kTarget, "main window tasks could not start: no async runtime");
    return {};
  }
  runtime::spawn(*rt, reveal_fallback(*window, settings.reveal_fallback_delay));
  runtime::spawn(*rt, debounced_window_task(app, std::move(channel.receiver), settings));
  return {};
}

std::expected<void, std::string> open_main_window_for_account(const framework::AppHandle& app) {
  auto created = create_main_window(app);
  if (!created)
    return std::unexpected(std::move(created.error()));
  return {};
}

// --- loading and sign-in windows ---------------------------------------------------------------------

std::expected<framework::Window, std::string> create_loading_window(const framework::AppHandle& app) {
  WindowBuilder builder = webview_options(
      WindowBuilder(std::string(loading_label), framework::WebviewUrl::app(std::string(loading_page))), app,
      true);
  builder.options.center = true;
  builder.options.resizable = false;
  builder.options.inner_size = loading_size;
  builder.options.visible = true;
  return std::move(builder).build(app);
}

std::expected<void, std::string> open_sign_in_window(const framework::AppHandle& app) {
  if (auto existing = app.get_window(config::kSignInWindowLabel)) {
    if (!existing->show())
      return base::fail(could_not_show_text);
    if (!existing->unminimize())
      return base::fail(could_not_restore_text);
    if (!existing->set_focus())
      return base::fail(could_not_focus_text);
    return {};
  }
  WindowBuilder builder =
      webview_options(WindowBuilder(std::string(config::kSignInWindowLabel),
                                    framework::WebviewUrl::app(std::string(sign_in_page))),
                      app, true);
  builder.options.title = std::string(window_title);
  builder.options.inner_size = sign_in_size;
  builder.options.min_inner_size = sign_in_min_size;
  builder.options.center = true;
  builder.options.visible = true;
  auto window = std::move(builder).build(app);
  if (!window)
    return base::fail(std::string(sign_in_create_failed_prefix) + window.error());
  return {};
}

}  // namespace windows
