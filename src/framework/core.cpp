#include "framework/core.hpp"
#include "base/result.hpp"
#include "framework/main_thread.hpp"
#include "net/url.hpp"
#include "wire/json.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/core.h>
#include <boost/json.hpp>

namespace framework {

std::shared_ptr<BackendHost> backend_host(const AppHandle& app) {
  return app.core_ptr();
}

}  // namespace framework

namespace framework::detail {

void report(std::string_view what) {
  std::fprintf(stderr, "framework: %.*s\n", int(what.size()), what.data());
}

namespace {
constexpr Size kScreen{1920, 1080};
}  // namespace

std::expected<void, std::string> check_label(std::string_view label) {
  if (label.empty())
    return std::unexpected("a window label must not be empty");
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok)
      return std::unexpected(
          "Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return {};
}

AppCore::AppCore(Context ctx, EnvLookup e)
    : context(std::move(ctx)), paths(context.identifier, e), env(std::move(e)) {
  event_thread_ = std::thread([this] { event_loop(); });
}

AppCore::~AppCore() {
  stop_event_thread(false);
}

// ---------------------------------------------------------------------------------------------------
// Main loop

std::expected<void, MainThreadError> AppCore::post(MainThreadJob job) {
  {
    std::lock_guard lock(loop_mutex_);
    if (loop_state_ == LoopState::ended)
      return std::unexpected(MainThreadError::loop_ended);
    jobs_.push_back(std::move(job));
    jobs_queued_.store(true, std::memory_order_release);
  }
  loop_cv_.notify_one();
  if (backend_loop_.load(std::memory_order_acquire))
    backend->wake_main_loop();
  return {};
}

void AppCore::on_main(MainThreadJob fn) {
  if (is_main_thread()) {
    fn();
    return;
  }
  // A refused post leaves the job with us: run it here, the main thread runs nothing any more.
  std::unique_lock lock(loop_mutex_);
  if (loop_state_ == LoopState::ended) {
    lock.unlock();
    fn();
    return;
  }
  jobs_.push_back(std::move(fn));
  jobs_queued_.store(true, std::memory_order_release);
  lock.unlock();
  loop_cv_.notify_one();
  if (backend_loop_.load(std::memory_order_acquire))
    backend->wake_main_loop();
}

bool AppCore::loop_ended() const {
  std::lock_guard lock(loop_mutex_);
  return loop_state_ == LoopState::ended;
}

void AppCore::request_exit(std::optional<int> code) {
  auto self = weak_from_this();
  // Always a job of its own, from the main thread too: the exit request's handlers take locks and
  // start work that the caller (a dialog's answer, a window's close) may be holding or be part of, so
  // they never run nested inside it. Asked on the main thread it is the next job, as it would have
  // been the caller's own next step. Once the loop ended there is nothing left to ask.
  MainThreadJob job = [self, code] {
    auto core = self.lock();
    if (!core)
      return;
    {
      std::lock_guard lock(core->loop_mutex_);
      if (core->stop_ || core->loop_state_ == LoopState::ended)
        return;
    }
    RunEvent event(RunEvent::Kind::exit_requested, code);
    AppHandle handle = core->handle();
    for (auto& p : core->plugins)
      guarded("a plugin's run-event hook", [&] { p->on_event(handle, event); });
    if (core->run_callback_)
      guarded("the run-event callback", [&] { core->run_callback_(handle, event); });
    if (event.exit_prevented())
      return;
    std::lock_guard lock(core->loop_mutex_);
    core->stop_ = true;
    core->exit_code_ = code.value_or(0);
    core->restart_ = code == kRestartExitCode;
  };
  if (!is_main_thread()) {
    (void)post(std::move(job));
    return;
  }
  {
    std::lock_guard lock(loop_mutex_);
    if (loop_state_ == LoopState::ended)
      return;
    jobs_.push_front(std::move(job));
    jobs_queued_.store(true, std::memory_order_release);
  }
  loop_cv_.notify_one();
  if (backend_loop_.load(std::memory_order_acquire))
    backend->wake_main_loop();
}

int AppCore::run(RunCallback callback) {
  {
    std::lock_guard lock(loop_mutex_);
    if (loop_state_ != LoopState::not_started) {
      report("the application can run only once");
      return 1;
    }
    loop_state_ = LoopState::running;
  }
  main_thread_.store(std::this_thread::get_id());
  run_callback_ = std::move(callback);
  AppHandle app = handle();
  backend->start();

  bool setup_ok = true;
  for (auto& w : context.windows) {
    if (!w.create)
      continue;
    if (auto r = create_window(w.label, w.url, w.options); !r) {
      report(fmt::format("failed to create the window `{}`: {}", w.label, r.error()));
      setup_ok = false;
      exit_code_ = 1;
    }
  }
  if (setup_ok && setup) {
    std::expected<void, std::string> r;
    try {
      r = setup(app);
    } catch (const std::exception& e) {
      r = base::fail(e.what());
    }
    if (!r) {
      report(fmt::format("failed to set up the application: {}", r.error()));
      setup_ok = false;
      exit_code_ = 1;
    }
  }
  if (setup_ok) {
    RunEvent ready(RunEvent::Kind::ready);
    for (auto& p : plugins)
      guarded("a plugin's run-event hook", [&] { p->on_event(app, ready); });
    if (run_callback_)
      guarded("the run-event callback", [&] { run_callback_(app, ready); });

    if (backend->runs_main_loop()) {
      backend_loop_.store(true, std::memory_order_release);
      // Jobs queued before the loop took over are run at its first turn.
      backend->wake_main_loop();
      backend->run_main_loop([this] { return run_queued_jobs(); });
      backend_loop_.store(false, std::memory_order_release);
    }
    for (; !backend->runs_main_loop();) {
      MainThreadJob job;
      {
        std::unique_lock lock(loop_mutex_);
        if (!stop_ && jobs_.empty()) {
          // A call's answer often brings the next call within a few microseconds: the main thread
          // looks for it before it sleeps, at the cost of this much processor time per quiet spell.
          lock.unlock();
          (void)look_for([&] { return jobs_queued_.load(std::memory_order_acquire); });
          lock.lock();
        }
        loop_cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_)
          break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        if (jobs_.empty())
          jobs_queued_.store(false, std::memory_order_relaxed);
      }
      guarded("a main-thread job", [&] { job(); });
    }
  }

  return end_run();
}

int AppCore::end_run() {
  // A backend that cannot return from its loop (its display went away under it) ends the run from
  // inside the loop; the outer caller never resumes, so this runs once.
  if (ending_.exchange(true)) {
    std::lock_guard lock(loop_mutex_);
    return exit_code_;
  }
  AppHandle app = handle();
  std::deque<MainThreadJob> dropped;
  int code;
  bool restart;
  {
    std::lock_guard lock(loop_mutex_);
    loop_state_ = LoopState::ended;
    dropped.swap(jobs_);
    code = exit_code_;
    restart = restart_;
  }
  // Destroying the unrun jobs closes whatever answer channel they hold.
  dropped.clear();

  RunEvent exit_event(RunEvent::Kind::exit, code);
  for (auto& p : plugins)
    guarded("a plugin's run-event hook", [&] { p->on_event(app, exit_event); });
  if (run_callback_)
    guarded("the run-event callback", [&] { run_callback_(app, exit_event); });

  for (auto& s : window_snapshots())
    (void)destroy_window(s.label);
  finish_plugins_and_states();

  if (restart && reexec_on_restart) {
    std::string err = reexec_self();
    report(err);
  }
  return code;
}

std::size_t AppCore::queued_jobs() const {
  std::lock_guard lock(loop_mutex_);
  return jobs_.size();
}

bool AppCore::run_queued_jobs() {
  for (;;) {
    MainThreadJob job;
    {
      std::lock_guard lock(loop_mutex_);
      if (stop_)
        return false;
      if (jobs_.empty())
        return true;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (jobs_.empty())
        jobs_queued_.store(false, std::memory_order_relaxed);
    }
    guarded("a main-thread job", [&] { job(); });
  }
}

void AppCore::finish_plugins_and_states() {
  if (finished_.exchange(true))
    return;
  // An event emitted before the loop ended (the announcement that precedes a restart, say) still
  // reaches its listeners, while the states they may read are there.
  stop_event_thread(true);
  backend->stop();
  states.clear();
  // Plugins and handlers often hold handles on the application; letting them go ends the cycle.
  plugins.clear();
  invoke_handler = nullptr;
  access_check = nullptr;
  setup = nullptr;
  run_callback_ = nullptr;
  window_event_handlers.clear();
  page_load = nullptr;
  {
    std::lock_guard lock(schemes_mutex_);
    schemes_.clear();
  }
  std::lock_guard lock(listeners_mutex_);
  listeners_.clear();
}

void AppCore::shutdown() {
  {
    std::lock_guard lock(loop_mutex_);
    if (loop_state_ == LoopState::running)
      return;  // run() finishes it
    if (loop_state_ == LoopState::not_started) {
      loop_state_ = LoopState::ended;
      std::deque<MainThreadJob> dropped;
      dropped.swap(jobs_);
    }
  }
  finish_plugins_and_states();
}

// ---------------------------------------------------------------------------------------------------
// Displays

std::vector<Monitor> AppCore::monitors() const {
  std::lock_guard lock(monitors_mutex_);
  return monitors_;
}

void AppCore::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(monitors_mutex_);
  monitors_ = std::move(monitors);
}

// ---------------------------------------------------------------------------------------------------
// Windows

std::expected<Window, std::string> AppCore::create_window(std::string label, WebviewUrl url,
                                                          WindowOptions options) {
  if (auto ok = check_label(label); !ok)
    return std::unexpected(ok.error());
  if (auto ok = backend->window_request(WindowRequest::create, label); !ok)
    return std::unexpected(ok.error());
  WindowRecord rec;
  rec.snap.label = label;
  rec.snap.title = options.title;
  rec.snap.url = url.to_string();
  rec.snap.visible = options.visible;
  rec.snap.focused = options.visible && options.focus;
  rec.snap.maximized = options.maximized;
  rec.snap.fullscreen = options.fullscreen;
  rec.snap.decorations = options.decorations;
  rec.snap.resizable = options.resizable;
  rec.snap.size = options.inner_size.value_or(kDefaultWindowSize);
  rec.snap.min_inner_size = options.min_inner_size;
  if (options.position) {
    rec.snap.position = *options.position;
  } else if (options.center) {
    rec.snap.position = {std::max(0.0, (kScreen.width - rec.snap.size.width) / 2),
                         std::max(0.0, (kScreen.height - rec.snap.size.height) / 2)};
  }
  rec.snap.theme = options.theme;
  rec.snap.webviews = {label};

  WebviewSnapshot wv;
  wv.label = label;
  wv.window_label = label;
  wv.url = rec.snap.url;
  wv.options = options.webview;
  wv.size = rec.snap.size;
  if (url.kind == WebviewUrl::Kind::app)
    for (auto& p : plugins)
      for (auto& s : p->init_scripts())
        wv.options.initialization_scripts.push_back(s);
  rec.options = std::move(options);

  std::vector<std::string> unfocused;
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.contains(label) || webviews_.contains(label))
      return std::unexpected(fmt::format("a window or webview with label `{}` already exists", label));
    if (rec.snap.focused)
      for (auto& [l, w] : windows_)
        if (w.snap.focused) {
          w.snap.focused = false;
          unfocused.push_back(l);
        }
    windows_.emplace(label, std::move(rec));
    window_order_.push_back(label);
    webviews_.emplace(label, wv);
    had_window_ = true;
  }
  backend->window_notice({"created", label, wv.url});
  for (auto& l : unfocused) {
    WindowEvent ev(WindowEvent::Kind::focused);
    deliver_window_event(l, ev);
  }
  AppHandle app = handle();
  Window window(app, label);
  Webview webview(app, label);
  for (auto& p : plugins)
    guarded("a plugin's window-ready hook", [&] { p->on_window_ready(window); });
  for (auto& p : plugins)
    guarded("a plugin's webview-ready hook", [&] { p->on_webview_ready(webview); });
  if (page_load)
    guarded("the page-load hook", [&] { page_load(webview, wv.url); });
  return window;
}

std::expected<Webview, std::string> AppCore::create_child_webview(const std::string& window,
                                                                  std::string label, WebviewUrl url,
                                                                  Position position, Size size,
                                                                  WebviewOptions options) {
  if (auto ok = check_label(label); !ok)
    return std::unexpected(ok.error());
  WebviewSnapshot wv;
  wv.label = label;
  wv.window_label = window;
  wv.url = url.to_string();
  wv.position = position;
  wv.size = size;
  wv.options = std::move(options);
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end())
      return base::fail(kWindowNotFound);
    if (windows_.contains(label) || webviews_.contains(label))
      return std::unexpected(fmt::format("a window or webview with label `{}` already exists", label));
    it->second.snap.webviews.push_back(label);
    webviews_.emplace(label, wv);
  }
  backend->window_notice({"navigated", label, wv.url});
  Webview webview(handle(), label);
  for (auto& p : plugins)
    guarded("a plugin's webview-ready hook", [&] { p->on_webview_ready(webview); });
  if (page_load)
    guarded("the page-load hook", [&] { page_load(webview, wv.url); });
  return webview;
}

std::optional<WindowSnapshot> AppCore::window_snapshot(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end())
    return std::nullopt;
  auto snap = it->second.snap;
  if (auto wv = webviews_.find(label); wv != webviews_.end()) {
    snap.url = wv->second.url;
    snap.zoom = wv->second.zoom;
  }
  return snap;
}

std::optional<WebviewSnapshot> AppCore::webview_snapshot(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = webviews_.find(label);
  if (it == webviews_.end())
    return std::nullopt;
  return it->second;
}

std::vector<WindowSnapshot> AppCore::window_snapshots() const {
  std::vector<std::string> order;
  {
    std::lock_guard lock(windows_mutex_);
    order = window_order_;
  }
  std::vector<WindowSnapshot> out;
  for (auto& l : order)
    if (auto s = window_snapshot(l))
      out.push_back(std::move(*s));
  return out;
}

std::optional<WindowOptions> AppCore::window_options(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end())
    return std::nullopt;
  return it->second.options;
}

std::optional<AppCore::WebviewOrigin> AppCore::webview_origin(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = webviews_.find(label);
  if (it == webviews_.end())
    return std::nullopt;
  return WebviewOrigin{it->second.window_label, it->second.url};
}

std::vector<WebviewSnapshot> AppCore::webview_snapshots() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<WebviewSnapshot> out;
  for (auto& l : window_order_) {
    auto w = windows_.find(l);
    if (w == windows_.end())
      continue;
    for (auto& wl : w->second.snap.webviews)
      if (auto it = webviews_.find(wl); it != webviews_.end())
        out.push_back(it->second);
  }
  return out;
}

std::expected<void, std::string> AppCore::change_window(std::string_view label, const WindowChange& change) {
  WindowNotice notice;
  std::optional<WindowEvent> event;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
      return base::fail(kWindowNotFound);
    auto r = change(it->second, notice);
    if (!r)
      return std::unexpected(r.error());
    event = std::move(*r);
    if (!notice.op.empty()) {
      notice.label = std::string(label);
      auto wv = webviews_.find(label);
      notice.url = wv != webviews_.end() ? wv->second.url : it->second.snap.url;
    }
  }
  if (!notice.op.empty())
    backend->window_notice(notice);
  backend->window_changed(label);
  if (event)
    deliver_window_event(std::string(label), std::move(*event));
  return {};
}

std::expected<void, std::string> AppCore::change_webview(std::string_view label,
                                                         const WebviewChange& change) {
  WindowNotice notice;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end())
      return base::fail(kWebviewNotFound);
    if (auto r = change(it->second, notice); !r)
      return r;
    if (!notice.op.empty()) {
      notice.label = std::string(label);
      notice.url = it->second.url;
    }
  }
  if (!notice.op.empty())
    backend->window_notice(notice);
  backend->webview_changed(label);
  return {};
}

std::expected<void, std::string> AppCore::change_window_state(std::string_view label,
                                                              const WindowStateChange& change) {
  return change_window(
      label,
      [&](WindowRecord& record, WindowNotice&) -> std::expected<std::optional<WindowEvent>, std::string> {
        return change(record.snap);
      });
}

std::expected<void, std::string> AppCore::change_webview_state(std::string_view label,
                                                               const WebviewStateChange& change) {
  return change_webview(label,
                        [&](WebviewSnapshot& webview, WindowNotice&) -> std::expected<void, std::string> {
                          change(webview);
                          return {};
                        });
}

ListenerId AppCore::add_window_handler(std::string_view label, WindowEventHandler handler) {
  ListenerId id = next_id();
  std::lock_guard lock(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end())
    it->second.handlers.emplace_back(id, std::move(handler));
  return id;
}

void AppCore::deliver_window_event(const std::string& label, WindowEvent event) {
  auto self = shared_from_this();
  // The destroyed event names a window that is no longer registered: its handlers travel with it.
  on_main([self, label, event]() mutable {
    std::vector<WindowEventHandler> handlers;
    {
      std::lock_guard lock(self->windows_mutex_);
      if (auto it = self->windows_.find(label); it != self->windows_.end())
        for (auto& [id, h] : it->second.handlers)
          handlers.push_back(h);
    }
    Window window(self->handle(), label);
    for (auto& h : self->window_event_handlers)
      guarded("a window-event handler", [&] { h(window, event); });
    for (auto& p : self->plugins)
      guarded("a plugin's window-event hook", [&] { p->on_window_event(window, event); });
    for (auto& h : handlers)
      guarded("a window-event handler", [&] { h(window, event); });
  });
}

std::expected<void, std::string> AppCore::request_close(std::string_view label) {
  if (!window_snapshot(label))
    return base::fail(kWindowNotFound);
  auto self = shared_from_this();
  on_main([self, label = std::string(label)] {
    std::vector<WindowEventHandler> handlers;
    {
      std::lock_guard lock(self->windows_mutex_);
      auto it = self->windows_.find(label);
      if (it == self->windows_.end())
        return;
      for (auto& [id, h] : it->second.handlers)
        handlers.push_back(h);
    }
    Window window(self->handle(), label);
    WindowEvent event(WindowEvent::Kind::close_requested);
    for (auto& h : self->window_event_handlers)
      guarded("a window-event handler", [&] { h(window, event); });
    for (auto& p : self->plugins)
      guarded("a plugin's window-event hook", [&] { p->on_window_event(window, event); });
    for (auto& h : handlers)
      guarded("a window-event handler", [&] { h(window, event); });
    if (!event.close_prevented())
      (void)self->destroy_window(label);
  });
  return {};
}

std::expected<void, std::string> AppCore::destroy_window(std::string_view label) {
  WindowRecord rec;
  bool last = false;
  std::vector<std::string> gone;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
      return base::fail(kWindowNotFound);
    rec = std::move(it->second);
    windows_.erase(it);
    std::erase(window_order_, std::string(label));
    for (auto& wl : rec.snap.webviews) {
      if (auto wv = webviews_.find(wl); wv != webviews_.end()) {
        if (wl == label)
          rec.snap.url = wv->second.url;
        webviews_.erase(wv);
      }
      drop_watchers_locked(wl);
      gone.push_back(wl);
    }
    last = windows_.empty() && had_window_;
  }
  backend->window_notice({"closed", std::string(label), rec.snap.url});
  // The handlers are gone with the record; deliver the destroyed event to them directly.
  auto self = shared_from_this();
  auto handlers = std::move(rec.handlers);
  on_main([self, label = std::string(label), handlers = std::move(handlers)]() mutable {
    Window window(self->handle(), label);
    WindowEvent event(WindowEvent::Kind::destroyed);
    for (auto& h : self->window_event_handlers)
      guarded("a window-event handler", [&] { h(window, event); });
    for (auto& p : self->plugins)
      guarded("a plugin's window-event hook", [&] { p->on_window_event(window, event); });
    for (auto& [id, h] : handlers)
      guarded("a window-event handler", [&] { h(window, event); });
  });
  // Closing the last window asks to exit, as a desktop application does.
  if (last && !loop_ended())
    request_exit(std::nullopt);
  return {};
}

std::expected<void, std::string> AppCore::close_webview(std::string_view label) {
  std::string url;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end())
      return base::fail(kWebviewNotFound);
    if (it->second.window_label == label)
      return std::unexpected("a window's own webview closes with its window");
    if (auto w = windows_.find(it->second.window_label); w != windows_.end())
      std::erase(w->second.snap.webviews, std::string(label));
    url = it->second.url;
    webviews_.erase(it);
    drop_watchers_locked(label);
  }
  backend->window_notice({"closed", std::string(label), url});
  return {};
}

void AppCore::drop_watchers_locked(std::string_view webview) {
  std::erase_if(watchers_, [&](const Watcher& w) { return w.webview == webview; });
}

std::expected<void, std::string> AppCore::capture_preview(std::string_view webview, CaptureCompletion done) {
  {
    std::lock_guard lock(windows_mutex_);
    if (!webviews_.contains(webview))
      return base::fail(kWebviewNotFound);
  }
  backend->capture_preview(webview, std::move(done));
  return {};
}

std::expected<WatchToken, std::string> AppCore::add_watcher(std::string_view webview, WebviewWatch what,
                                                            std::function<void()> watcher) {
  std::lock_guard lock(windows_mutex_);
  if (!webviews_.contains(webview))
    return base::fail(kWebviewNotFound);
  WatchToken token = next_id();
  watchers_.push_back(
      {token, std::string(webview), what, std::make_shared<std::function<void()>>(std::move(watcher))});
  return token;
}

void AppCore::remove_watcher(WatchToken token) {
  std::lock_guard lock(windows_mutex_);
  std::erase_if(watchers_, [&](const Watcher& w) { return w.token == token; });
}

void AppCore::notify_watchers(std::string_view webview, WebviewWatch what) {
  std::vector<std::shared_ptr<std::function<void()>>> fns;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& w : watchers_)
      if (w.webview == webview && w.what == what)
        fns.push_back(w.fn);
  }
  if (fns.empty())
    return;
  on_main([fns = std::move(fns)] {
    for (const auto& fn : fns)
      guarded("a webview watcher", [&] { (*fn)(); });
  });
}

namespace {
// The hooks of a webview as its record holds them, copied out so that none runs under the lock.
std::optional<WebviewHandlers> handlers_of(const std::optional<WebviewSnapshot>& snap) {
  if (!snap)
    return std::nullopt;
  return snap->options.handlers;
}
}  // namespace

std::expected<void, std::string> AppCore::page_title_changed(std::string_view webview, std::string title) {
  auto r =
      change_webview(webview, [&](WebviewSnapshot& w, WindowNotice&) -> std::expected<void, std::string> {
        w.title = title;
        return {};
      });
  if (!r)
    return r;
  auto handlers = handlers_of(webview_snapshot(webview));
  if (handlers && handlers->title_changed) {
    Webview view(handle(), std::string(webview));
    guarded("a title hook", [&] { handlers->title_changed(view, title); });
  }
  return {};
}

std::expected<void, std::string> AppCore::page_load_event(std::string_view webview, PageLoadEvent event) {
  auto handlers = handlers_of(webview_snapshot(webview));
  if (!handlers)
    return base::fail(kWebviewNotFound);
  if (handlers->page_load) {
    Webview view(handle(), std::string(webview));
    guarded("a page-load hook", [&] { handlers->page_load(view, event); });
  }
  return {};
}

std::expected<void, std::string> AppCore::page_new_window(std::string_view webview, std::string url) {
  auto handlers = handlers_of(webview_snapshot(webview));
  if (!handlers)
    return base::fail(kWebviewNotFound);
  if (handlers->new_window) {
    Webview view(handle(), std::string(webview));
    guarded("a new-window hook", [&] { handlers->new_window(view, url); });
  }
  return {};
}

std::expected<std::pair<DownloadEvent, bool>, std::string> AppCore::page_download(std::string_view webview,
                                                                                  DownloadEvent event) {
  auto handlers = handlers_of(webview_snapshot(webview));
  if (!handlers)
    return base::fail(kWebviewNotFound);
  bool proceed = true;
  if (handlers->download) {
    Webview view(handle(), std::string(webview));
    guarded("a download hook", [&] { proceed = handlers->download(view, event); });
  }
  return std::pair{std::move(event), proceed};
}

std::expected<void, std::string> AppCore::eval(std::string_view webview, std::string script,
                                               ScriptGesture gesture) {
  {
    std::lock_guard lock(windows_mutex_);
    auto it = webviews_.find(webview);
    if (it == webviews_.end())
      return base::fail(kWebviewNotFound);
    // The headless record keeps the most recent scripts only, so a long run stays small.
    constexpr std::size_t kKeptScripts = 256;
    auto& ev = it->second.evaluated;
    if (ev.size() >= kKeptScripts)
      ev.erase(ev.begin());
    ev.push_back(script);
  }
  backend->eval(webview, script, gesture);
  return {};
}

std::expected<void, std::string> AppCore::evaluate(std::string_view webview, std::string script,
                                                   ScriptGesture gesture, ScriptCompletion done) {
  {
    std::lock_guard lock(windows_mutex_);
    if (!webviews_.contains(webview))
      return base::fail(kWebviewNotFound);
  }
  backend->evaluate(webview, script, gesture, std::move(done));
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Events

namespace {
// The core whose event thread this is, if any.
thread_local const AppCore* t_event_core = nullptr;
}  // namespace

void AppCore::emit(Event event) {
  std::vector<std::shared_ptr<Listener>> matched;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto& [id, l] : listeners_)
      if (l->event == event.name && l->active.load())
        matched.push_back(l);
  }
  backend->page_event(event);
  if (matched.empty())
    return;
  {
    std::lock_guard lock(event_queue_mutex_);
    if (event_stop_)
      return;
    event_queue_.emplace_back(std::move(event), std::move(matched));
  }
  event_cv_.notify_one();
}

ListenerId AppCore::listen(std::string event, EventHandler handler, bool once) {
  auto l = std::make_shared<Listener>();
  l->id = next_id();
  l->event = std::move(event);
  l->handler = std::move(handler);
  l->once = once;
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(l->id, l);
  return l->id;
}

void AppCore::unlisten(ListenerId id) {
  std::shared_ptr<Listener> gone;
  {
    std::lock_guard lock(listeners_mutex_);
    if (auto it = listeners_.find(id); it != listeners_.end()) {
      gone = std::move(it->second);
      gone->active.store(false);
      listeners_.erase(it);
    }
  }
  // Whatever the handler captured may go as soon as this returns: wait for a call already running.
  // On the event thread itself no other handler can be running (and this one may be the caller).
  if (gone && t_event_core != this) {
    std::lock_guard wait_for_handler(gone->running);
  }
}

void AppCore::event_loop() {
  t_event_core = this;
  for (;;) {
    std::pair<Event, std::vector<std::shared_ptr<Listener>>> item;
    {
      std::unique_lock lock(event_queue_mutex_);
      event_cv_.wait(lock, [&] { return event_stop_ || !event_queue_.empty(); });
      // Once stopped, only what was queued before is left (a stop that drops it clears the queue).
      if (event_queue_.empty())
        return;
      item = std::move(event_queue_.front());
      event_queue_.pop_front();
    }
    for (auto& l : item.second) {
      std::lock_guard running(l->running);
      if (l->once) {
        if (!l->active.exchange(false))
          continue;
        unlisten(l->id);
      } else if (!l->active.load()) {
        continue;
      }
      guarded("an event listener", [&] { l->handler(item.first); });
    }
  }
}

void AppCore::stop_event_thread(bool deliver_queued) {
  {
    std::lock_guard lock(event_queue_mutex_);
    event_stop_ = true;
    if (!deliver_queued)
      event_queue_.clear();
  }
  event_cv_.notify_all();
  if (event_thread_.joinable()) {
    if (event_thread_.get_id() == std::this_thread::get_id())
      event_thread_.detach();
    else
      event_thread_.join();
  }
}

// ---------------------------------------------------------------------------------------------------
// IPC

void AppCore::invoke(InvokeMessage call, InvokeResolver resolver) {
  // The body is not judged here: the access check answers first, and each command reads only the
  // members of an object body, so one without arguments takes any body.
  if (call.args.is_null() || call.bytes)
    call.args = boost::json::object();
  auto self = shared_from_this();
  auto posted = post([self, call = std::move(call), resolver]() mutable {
    std::any grants;
    if (self->access_check) {
      auto r = self->access_check(call);
      if (!r) {
        resolver.reject(std::move(r.error()));
        return;
      }
      grants = std::move(*r);
    }
    Invoke invoke(self->handle(), std::move(call), resolver, std::move(grants));
    try {
      self->route(invoke);
    } catch (const std::exception& e) {
      resolver.reject(fmt::format("command {} failed: {}", invoke.command(), e.what()));
    }
  });
  if (!posted)
    resolver.reject(std::string(to_string(posted.error())));
}

void AppCore::route(Invoke& invoke) {
  const std::string& key = invoke.message().command;
  if (key.starts_with("plugin:")) {
    auto bar = key.find('|');
    if (bar == std::string::npos) {
      invoke.resolver().reject(fmt::format("Command {} not found", key));
      return;
    }
    std::string facility = key.substr(7, bar - 7);
    InvokeMessage msg = invoke.message();
    msg.command = key.substr(bar + 1);
    Invoke inner(invoke.app(), std::move(msg), invoke.resolver(), invoke.grants());
    for (auto& p : plugins) {
      if (p->name() != facility)
        continue;
      if (!p->on_invoke(inner))
        inner.resolver().reject(fmt::format("Command {} not found", key));
      return;
    }
    if (core_facility(facility, inner))
      return;
    inner.resolver().reject(fmt::format("plugin {} not found", facility));
    return;
  }
  if (!invoke_handler || !invoke_handler(invoke))
    invoke.resolver().reject(fmt::format("Command {} not found", key));
}

void AppCore::invoke_from_webview(std::string_view webview_label, std::string command, Json args,
                                  InvokeResolver resolver, std::string frame_origin, std::string document) {
  auto wv = webview_origin(webview_label);
  if (!wv) {
    resolver.reject(fmt::format("no webview with label `{}`", webview_label));
    return;
  }
  invoke(InvokeMessage{std::move(command), std::move(args), std::move(wv->window_label),
                       std::string(webview_label), std::move(wv->url), std::nullopt, std::move(frame_origin),
                       std::move(document)},
         std::move(resolver));
}

void AppCore::invoke_bytes_from_webview(std::string_view webview_label, std::string command,
                                        InvokeBytes bytes, InvokeResolver resolver, std::string frame_origin,
                                        std::string document) {
  auto wv = webview_origin(webview_label);
  if (!wv) {
    resolver.reject(fmt::format("no webview with label `{}`", webview_label));
    return;
  }
  invoke(InvokeMessage{std::move(command), boost::json::object(), std::move(wv->window_label),
                       std::string(webview_label), std::move(wv->url), std::move(bytes),
                       std::move(frame_origin), std::move(document)},
         std::move(resolver));
}

void AppCore::channel_send(std::string_view webview, std::string_view document, std::uint64_t id,
                           const Json& message) {
  {
    std::lock_guard lock(windows_mutex_);
    if (!webviews_.contains(webview))
      return;  // the page is gone: nobody to tell
  }
  if (document.empty())
    backend->channel_message(webview, id, message);
  else
    backend->document_channel_json(webview, document, id, wire::write(message));
}

void AppCore::channel_send_json(std::string_view webview, std::string_view document, std::uint64_t id,
                                const std::string& message) {
  {
    std::lock_guard lock(windows_mutex_);
    if (!webviews_.contains(webview))
      return;
  }
  if (document.empty())
    backend->channel_json(webview, id, message);
  else
    backend->document_channel_json(webview, document, id, message);
}

std::optional<SchemeResponse> AppCore::fetch_scheme(const SchemeRequest& request) {
  // One parser decides where the request goes, the same one that decides the application's origin,
  // so "http://app.localhost.evil.test/" is never read as ours.
  const auto url = net::Url::parse(request.url);
  if (!url)
    return std::nullopt;
  if (is_app_origin(request.url)) {
    if (!context.assets)
      return SchemeResponse{404, {}, ""};
    SchemeResponse response = context.assets(request);
    // The calling webview's web-resource hook sees the finished response.
    WebResourceHook hook;
    if (!request.webview_label.empty()) {
      std::lock_guard lock(windows_mutex_);
      if (auto it = webviews_.find(request.webview_label); it != webviews_.end())
        hook = it->second.options.web_resource_hook;
    }
    if (hook)
      guarded("a web-resource hook", [&] { hook(request, response.headers); });
    return response;
  }
  std::string name;
  constexpr std::string_view kLocalSuffix = ".localhost";
  if (url->scheme() == "http" || url->scheme() == "https") {
    // The webview's form of a custom scheme: "<scheme>.localhost" on the web schemes.
    const std::string& host = url->host();
    if (url->host_kind() != net::HostKind::domain || !host.ends_with(kLocalSuffix) ||
        host.size() == kLocalSuffix.size())
      return std::nullopt;
    name = host.substr(0, host.size() - kLocalSuffix.size());
  } else if (!url->is_special() && url->host_kind() != net::HostKind::none) {
    name = url->scheme();
  } else {
    return std::nullopt;
  }
  SchemeHandler handler;
  {
    std::lock_guard lock(schemes_mutex_);
    auto it = schemes_.find(name);
    if (it == schemes_.end())
      return std::nullopt;
    handler = it->second;
  }
  AppHandle app = handle();
  return handler(app, request);
}

void AppCore::set_schemes(std::map<std::string, SchemeHandler, std::less<>> schemes) {
  std::lock_guard lock(schemes_mutex_);
  schemes_ = std::move(schemes);
}

std::set<std::string> AppCore::scheme_names() const {
  std::set<std::string> names;
  std::lock_guard lock(schemes_mutex_);
  for (const auto& [name, handler] : schemes_)
    names.insert(name);
  return names;
}

}  // namespace framework::detail
