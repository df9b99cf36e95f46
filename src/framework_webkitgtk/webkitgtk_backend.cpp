// The backend the framework's driver talks to: WebkitGtkBackend hands each call to the engine
// (engine.hpp and the engine_*.cpp files), and to the headless driver where one runs beside it.

#include "framework_webkitgtk/webkitgtk_backend.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "framework/guarded.hpp"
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

// stop() has ended the scheme workers; this is for a backend that never got to stop.
Engine::~Engine() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(scheme_mutex_);
    scheme_stopping_ = true;
    workers.swap(scheme_workers_);
  }
  scheme_cv_.notify_all();
  for (auto& worker : workers)
    if (worker.joinable())
      worker.join();
}

void Engine::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* engine = static_cast<Engine*>(data);
  auto core = engine->host();
  if (!core || engine->schemes_stopping()) {
    finish_scheme_error(request, G_IO_ERROR_CLOSED, kSchemeEnded);
    return;
  }
  framework::SchemeRequest scheme_request;
  scheme_request.url = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  scheme_request.method = method ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
      scheme_request.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[16384];
    gssize n = 0;
    while ((n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0)
      scheme_request.body.append(buffer, std::size_t(n));
    g_object_unref(body);
  }
  if (WebKitWebView* source = webkit_uri_scheme_request_get_web_view(request))
    for (auto& [label, view] : engine->views_)
      if (view->web_view == source)
        scheme_request.webview_label = label;
  core.reset();  // the workers take the core for each request themselves
  engine->queue_scheme_request(request, std::move(scheme_request));
}

bool Engine::schemes_stopping() {
  std::lock_guard lock(scheme_mutex_);
  return scheme_stopping_;
}

// GTK thread.
void Engine::queue_scheme_request(WebKitURISchemeRequest* request, framework::SchemeRequest scheme_request) {
  g_object_ref(request);
  bool unserved = false;
  {
    std::lock_guard lock(scheme_mutex_);
    if (scheme_stopping_) {
      unserved = true;
    } else {
      scheme_queue_.push_back({request, std::move(scheme_request)});
      if (scheme_idle_ == 0 && scheme_workers_.size() < kSchemeWorkers) {
        try {
          scheme_workers_.emplace_back([this] { serve_scheme_requests(); });
        } catch (const std::system_error&) {
          // No thread to be had now: the ones there serve it, and without any it is answered here.
          if (scheme_workers_.empty()) {
            scheme_queue_.pop_back();
            unserved = true;
          }
        }
      }
    }
  }
  if (unserved) {
    finish_scheme_error(request, G_IO_ERROR_FAILED, kSchemeUnserved);
    g_object_unref(request);
    return;
  }
  scheme_cv_.notify_one();
}

// A worker thread: serves queued requests until the backend stops.
void Engine::serve_scheme_requests() {
  for (;;) {
    SchemeJob job;
    {
      std::unique_lock lock(scheme_mutex_);
      ++scheme_idle_;
      scheme_cv_.wait(lock, [&] { return scheme_stopping_ || !scheme_queue_.empty(); });
      --scheme_idle_;
      if (scheme_queue_.empty())
        return;
      job = std::move(scheme_queue_.front());
      scheme_queue_.pop_front();
    }
    std::optional<framework::SchemeResponse> response;
    if (auto core = host_.lock())
      framework::detail::guarded("a scheme handler",
                                 [&] { response = core->fetch_scheme(job.scheme_request); });
    bool schedule_answers = false;
    {
      std::lock_guard lock(scheme_mutex_);
      scheme_answers_.push_back({job.request, std::move(response)});
      if (!scheme_answers_scheduled_ && !scheme_stopping_)
        schedule_answers = scheme_answers_scheduled_ = true;
    }
    if (schedule_answers)
      schedule(&Engine::finish_scheme_answers);
  }
}

// GTK thread: the answers the workers made, handed to the engine.
void Engine::finish_scheme_answers() {
  std::deque<SchemeAnswer> answers;
  {
    std::lock_guard lock(scheme_mutex_);
    answers.swap(scheme_answers_);
    scheme_answers_scheduled_ = false;
  }
  for (auto& answer : answers)
    finish_scheme(answer.request, std::move(answer.response));
}

// GTK thread, as the backend stops: requests not started yet are answered with an error, the ones
// being served are waited for and answered, and every worker has ended on return.
void Engine::stop_scheme_workers() {
  std::deque<SchemeJob> unstarted;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(scheme_mutex_);
    scheme_stopping_ = true;
    unstarted.swap(scheme_queue_);
    workers.swap(scheme_workers_);
  }
  scheme_cv_.notify_all();
  for (auto& job : unstarted) {
    finish_scheme_error(job.request, G_IO_ERROR_CLOSED, kSchemeEnded);
    g_object_unref(job.request);
  }
  for (auto& worker : workers)
    if (worker.joinable())
      worker.join();
  finish_scheme_answers();
}

void Engine::finish_scheme_error(WebKitURISchemeRequest* request, int code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void Engine::finish_scheme(WebKitURISchemeRequest* request,
                           std::optional<framework::SchemeResponse> response) {
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no scheme serves this URL");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
    return;
  }
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(out, guint(response->status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(out, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
  g_object_unref(request);
}

namespace {

// With BREVARO_DRIVER_SOCKET set, the headless driver runs beside the engine: tests and a developer
// can list the windows, make calls, fetch from our schemes and quit as they do headless, and its
// subscribers hear the same notices. Scripts, captures and dialogs stay the engine's.
class WebkitGtkBackend final : public framework::Backend {
 public:
  explicit WebkitGtkBackend(BackendOptions options) : clipboard_wait_(options.clipboard_wait) {
    auto socket = options.env ? options.env(framework::kDriverSocketVariable) : std::nullopt;
    if (socket && !socket->empty())
      driver_ = framework::make_headless_backend(options.env);
    engine_ = std::make_shared<Engine>(std::move(options));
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
  void eval(std::string_view webview, std::string_view script) override {
    if (driver_)
      driver_->eval(webview, script);
    engine_->run_script(webview, std::string(script));
  }
  void evaluate(std::string_view webview, std::string_view script,
                framework::ScriptCompletion done) override {
    engine_->evaluate(webview, script, std::move(done));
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
