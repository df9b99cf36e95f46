// The backend the framework's driver talks to: WebkitGtkBackend hands each call to the engine
// (engine.hpp and the engine_*.cpp files), and to the headless driver where one runs beside it.

#include "framework_webkitgtk/webkitgtk_backend.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "framework/headless.hpp"
#include "framework_webkitgtk/engine.hpp"
#include "framework_webkitgtk/gtk_clipboard.hpp"
#include "wire/json.hpp"

namespace framework_webkitgtk {

using framework::Json;

std::expected<void, std::string> open_display(const framework::EnvLookup& given) {
  const framework::EnvLookup env = given ? given : framework::process_env();
  auto x11 = env("DISPLAY");
  auto wayland = env("WAYLAND_DISPLAY");
  if ((!x11 || x11->empty()) && (!wayland || wayland->empty()))
    return std::unexpected("neither DISPLAY nor WAYLAND_DISPLAY is set");
  // GTK reads the process's own environment; a display named only in the given view is passed on.
  if (x11 && !x11->empty()) {
    const char* current = std::getenv("DISPLAY");
    if (!current || *x11 != current)
      g_setenv("DISPLAY", x11->c_str(), TRUE);
  }
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(
        fmt::format("GTK cannot open the display {}", x11 && !x11->empty() ? *x11 : wayland.value_or("")));
  return {};
}

namespace {

// With BREVARO_DRIVER_SOCKET set, the headless driver runs beside the engine: tests and a developer
// can list the windows, make calls, fetch from our schemes and quit as they do headless, and its
// subscribers hear the same notices. Scripts, captures and dialogs stay the engine's.
class WebkitGtkBackend final : public framework::Backend {
 public:
  explicit WebkitGtkBackend(BackendOptions options) : clipboard_wait_(options.clipboard_wait) {
    auto socket = options.env ? options.env(framework::kDriverSocketVariable) : std::nullopt;
    auto env = options.env;
    engine_ = std::make_shared<Engine>(std::move(options));
    // The driver's window list tells the sizes the desktop shows (of windows and of their webviews),
    // not the records' restored or first ones.
    if (socket && !socket->empty())
      driver_ = framework::make_headless_backend(
          std::move(env),
          [engine = std::weak_ptr<Engine>(engine_)](std::string_view label) {
            auto alive = engine.lock();
            return alive ? alive->shown_bounds(label) : std::nullopt;
          },
          [engine = std::weak_ptr<Engine>(engine_)](std::string_view label) {
            auto alive = engine.lock();
            return alive ? alive->shown_view_bounds(label) : std::nullopt;
          });
  }
  ~WebkitGtkBackend() override { engine_->stop(); }

  void attach(framework::AppHandle app) override {
    if (driver_)
      driver_->attach(app);
    engine_->attach(std::move(app));
  }
  void start() override {
    engine_->start();
    if (driver_)
      driver_->start();
  }
  void stop() override {
    if (driver_)
      driver_->stop();
    engine_->stop();
  }
  std::optional<std::expected<void, std::string>> open_url(std::string_view url) override {
    // While a driver is attached it plays the desktop's browser, as it does headless.
    return driver_ ? driver_->open_url(url) : std::nullopt;
  }
  bool runs_main_loop() const override { return true; }
  void run_main_loop(std::function<bool()> run_jobs) override { engine_->run_loop(std::move(run_jobs)); }
  void wake_main_loop() override { engine_->wake(); }
  void window_notice(const framework::WindowNotice& notice) override {
    if (driver_)
      driver_->window_notice(notice);
    engine_->window_notice(notice);
  }
  void window_changed(std::string_view label) override { engine_->window_changed(label); }
  void webview_changed(std::string_view label) override { engine_->webview_changed(label); }
  void page_event(const framework::Event& event) override {
    if (driver_)
      driver_->page_event(event);
    engine_->page_event(event);
  }
  void eval(std::string_view webview, std::string_view script, framework::ScriptGesture gesture) override {
    if (driver_)
      driver_->eval(webview, script, gesture);
    engine_->run_script(webview, std::string(script), gesture);
  }
  void evaluate(std::string_view webview, std::string_view script, framework::ScriptGesture gesture,
                framework::ScriptCompletion done) override {
    engine_->evaluate(webview, script, gesture, std::move(done));
  }
  void capture_preview(std::string_view webview, framework::CaptureCompletion done) override {
    engine_->capture(webview, std::move(done));
  }
  void channel_message(std::string_view webview, std::uint64_t channel, const Json& message) override {
    channel_json(webview, channel, wire::write(message));
  }
  void channel_json(std::string_view webview, std::uint64_t channel, const std::string& message) override {
    // A channel that names no document was made by no page of the engine: it reaches none.
    if (driver_)
      driver_->channel_json(webview, channel, message);
  }
  void document_channel_json(std::string_view webview, std::string_view document, std::uint64_t channel,
                             const std::string& message) override {
    // The page's delivery is queued first: whoever hears the driver's notice and then asks the page
    // finds the message handed over (or dropped) already.
    engine_->channel_json(webview, document, channel, message);
    if (driver_)
      driver_->channel_json(webview, channel, message);
  }
  void show_dialog(const framework::DialogRequest& request, framework::DialogAnswer answer) override {
    engine_->show_dialog(request, std::move(answer));
  }
  std::shared_ptr<framework::PlatformClipboard> clipboard() override {
    std::call_once(clipboard_once_, [this] { clipboard_ = make_gtk_clipboard(clipboard_wait_); });
    return clipboard_;
  }

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<framework::Backend> driver_;
  std::chrono::milliseconds clipboard_wait_;
  std::once_flag clipboard_once_;
  std::shared_ptr<framework::PlatformClipboard> clipboard_;
};

}  // namespace

std::shared_ptr<framework::Backend> make_webkitgtk_backend(BackendOptions options) {
  return std::make_shared<WebkitGtkBackend>(std::move(options));
}

}  // namespace framework_webkitgtk
