// Our schemes served to the engine: each request read on the GTK thread, served by a small bounded
// pool of workers of its own (a handler may take its time or wait for the main thread), and its
// answer handed back to the engine on the GTK thread.

#include "framework_webkitgtk/engine.hpp"

#include <system_error>
#include <utility>

#include "framework/guarded.hpp"

namespace framework_webkitgtk {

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

}  // namespace framework_webkitgtk
