#include "framework/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "base/child_start.hpp"
#include "base/files.hpp"
#include "base/result.hpp"
#include "framework/core.hpp"
#include "framework/headless.hpp"
#include "framework/window_extras.hpp"
#include "net/url.hpp"
#include "wire/json.hpp"

namespace framework {

namespace {
using detail::guarded;
using detail::kWebviewNotFound;
using detail::kWindowNotFound;
using detail::report;

constexpr std::string_view kNoAnswer = "the command ended without an answer";
}  // namespace

std::string_view to_string(MainThreadError e) {
  return e == MainThreadError::loop_ended ? "the event loop is no longer running"
                                          : "the event loop ended before the job ran";
}

std::string WebviewUrl::to_string() const {
  if (kind == Kind::external)
    return value;
  if (value.starts_with("/"))
    return std::string(kAppOrigin) + value;
  return std::string(kAppOrigin) + "/" + value;
}

namespace {

bool parse_as_app_origin(std::string_view input) {
  // Read as the page's engine reads it, so the check and the engine never disagree about the origin:
  // the web scheme's slashes, backslashes, letter case, percent-encoded hosts and default ports are
  // all settled by the one parser. User info is refused outright: no page of ours carries any.
  auto url = net::Url::parse(input);
  if (!url || !url->username().empty() || !url->password().empty() || url->port())
    return false;
  if (url->scheme() == kAppScheme)
    return url->host() == "localhost";
  const std::string_view app_host = kAppOrigin.substr(kAppOrigin.find("://") + 3);
  return url->scheme() == "http" && url->host_kind() == net::HostKind::domain && url->host() == app_host;
}

}  // namespace

bool is_app_origin(std::string_view input) {
  // Every call of a page asks about the same address, and the parse is most of the access check's
  // time: the answer for the last address asked on this thread is kept (it depends on the text alone).
  thread_local std::string last_input;
  thread_local bool last_answer = false;
  thread_local bool known = false;
  if (known && input == last_input)
    return last_answer;
  const bool answer = parse_as_app_origin(input);
  last_input.assign(input);
  last_answer = answer;
  known = true;
  return answer;
}

// ---------------------------------------------------------------------------------------------------
// Plugin defaults

std::expected<void, std::string> Plugin::initialize(AppHandle&, const Json&) {
  return {};
}
void Plugin::on_window_ready(Window&) {}
void Plugin::on_webview_ready(Webview&) {}
void Plugin::on_window_event(Window&, WindowEvent&) {}
void Plugin::on_event(AppHandle&, RunEvent&) {}
bool Plugin::on_invoke(Invoke&) {
  return false;
}

// ---------------------------------------------------------------------------------------------------
// IPC pieces

struct InvokeResolver::Shared {
  Sink sink;
  TextSink text_sink;
  std::atomic<bool> answered{false};
  ~Shared() {
    if (!answered.exchange(true) && sink)
      guarded("answering a dropped call", [&] { sink(false, Json(kNoAnswer)); });
  }
};

InvokeResolver::InvokeResolver(Sink sink) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
}
InvokeResolver::InvokeResolver(Sink sink, TextSink text_sink) : InvokeResolver(std::move(sink)) {
  shared_->text_sink = std::move(text_sink);
}
void InvokeResolver::resolve_json(std::string json) const {
  if (shared_->answered.exchange(true))
    return;
  if (shared_->text_sink) {
    shared_->text_sink(std::move(json));
    return;
  }
  if (!shared_->sink)
    return;
  // Our own encoder's output reads back; a failure here would be a fault of the encoder.
  auto v = wire::parse(json);
  if (v)
    shared_->sink(true, std::move(*v));
  else
    shared_->sink(false, Json("JSON error: " + v.error().message));
}
void InvokeResolver::resolve(Json value) const {
  if (!shared_->answered.exchange(true) && shared_->sink)
    shared_->sink(true, std::move(value));
}
void InvokeResolver::reject(Json error) const {
  if (!shared_->answered.exchange(true) && shared_->sink)
    shared_->sink(false, std::move(error));
}
bool InvokeResolver::answered() const {
  return shared_->answered.load();
}

Invoke::Invoke(AppHandle app, InvokeMessage message, InvokeResolver resolver, std::any grants)
    : app_(std::move(app)),
      message_(std::move(message)),
      resolver_(std::move(resolver)),
      grants_(std::move(grants)) {}

std::expected<Channel, std::string> Invoke::channel(std::string_view name) const {
  const auto* obj = message_.args.if_object();
  const Json* value = obj ? obj->if_contains(name) : nullptr;
  if (!value)
    return std::unexpected(fmt::format("command {} missing required key {}", message_.command, name));
  auto ch = Channel::from_arg(app_, message_.webview_label, *value, message_.document);
  if (!ch)
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", name, message_.command, ch.error()));
  return ch;
}

std::expected<Channel, std::string> Channel::from_arg(const AppHandle& app, std::string_view webview,
                                                      const Json& value, std::string_view document) {
  const auto* obj = value.if_object();
  const Json* id = obj ? obj->if_contains("__channel") : nullptr;
  if (!id)
    return std::unexpected("expected a channel object {\"__channel\": ID}");
  std::uint64_t n = 0;
  if (id->is_uint64())
    n = id->as_uint64();
  else if (id->is_int64() && id->as_int64() > 0)
    n = static_cast<std::uint64_t>(id->as_int64());
  else
    return std::unexpected("a channel id must be a positive integer");
  if (n == 0)
    return std::unexpected("a channel id must be a positive integer");
  Channel ch;
  ch.core_ = app.core_ptr();
  ch.webview_ = std::string(webview);
  ch.document_ = std::string(document);
  ch.id_ = n;
  return ch;
}

void Channel::send(Json message) const {
  if (auto core = core_.lock())
    core->channel_send(webview_, document_, id_, message);
}
void Channel::send_json(std::string message) const {
  if (auto core = core_.lock())
    core->channel_send_json(webview_, document_, id_, message);
}

void Backend::channel_json(std::string_view webview, std::uint64_t channel, const std::string& message) {
  auto v = wire::parse(message);
  if (v)
    channel_message(webview, channel, *v);
}

void Backend::document_channel_json(std::string_view webview, std::string_view document,
                                    std::uint64_t channel, const std::string& message) {
  (void)document;
  channel_json(webview, channel, message);
}

// ---------------------------------------------------------------------------------------------------
// AppHandle

const Context& AppHandle::context() const {
  return core_->context;
}
const PathResolver& AppHandle::path() const {
  return core_->paths;
}
StateRegistry& AppHandle::states() const {
  return core_->states;
}
std::expected<void, MainThreadError> AppHandle::run_on_main_thread(MainThreadJob job) const {
  return core_->post(std::move(job));
}
bool AppHandle::is_main_thread() const {
  return core_->is_main_thread();
}
bool AppHandle::loop_ended() const {
  return core_->loop_ended();
}
std::size_t AppHandle::queued_main_thread_jobs() const {
  return core_->queued_jobs();
}

std::expected<Window, std::string> AppHandle::create_window(std::string label, WebviewUrl url,
                                                            WindowOptions options) const {
  return core_->create_window(std::move(label), std::move(url), std::move(options));
}
std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_->window_snapshot(label))
    return std::nullopt;
  return Window(*this, std::string(label));
}
std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  for (auto& s : core_->window_snapshots())
    out.emplace_back(*this, s.label);
  return out;
}
std::optional<Webview> AppHandle::get_webview(std::string_view label) const {
  if (!core_->webview_snapshot(label))
    return std::nullopt;
  return Webview(*this, std::string(label));
}
std::vector<Webview> AppHandle::webviews() const {
  std::vector<Webview> out;
  for (auto& s : core_->webview_snapshots())
    out.emplace_back(*this, s.label);
  return out;
}

void AppHandle::emit(std::string_view event, Json payload) const {
  core_->emit(Event{std::string(event), std::move(payload), std::nullopt, std::nullopt, {}});
}
void AppHandle::emit_encoded(std::string_view event, Json payload, std::string payload_json) const {
  core_->emit(
      Event{std::string(event), std::move(payload), std::nullopt, std::nullopt, std::move(payload_json)});
}
void AppHandle::emit_to(std::string_view label, std::string_view event, Json payload) const {
  core_->emit(Event{std::string(event), std::move(payload), std::string(label), std::nullopt, {}});
}
void AppHandle::emit_encoded_to(std::string_view label, std::string_view event, Json payload,
                                std::string payload_json) const {
  core_->emit(Event{std::string(event), std::move(payload), std::string(label), std::nullopt,
                    std::move(payload_json)});
}
ListenerId AppHandle::listen(std::string event, EventHandler handler) const {
  return core_->listen(std::move(event), std::move(handler), false);
}
ListenerId AppHandle::once(std::string event, EventHandler handler) const {
  return core_->listen(std::move(event), std::move(handler), true);
}
void AppHandle::unlisten(ListenerId id) const {
  core_->unlisten(id);
}
void AppHandle::emit_from_page(std::string_view webview, std::string_view event, Json payload,
                               std::optional<std::string> target, std::string payload_json) const {
  core_->emit(Event{std::string(event), std::move(payload), std::move(target), std::string(webview),
                    std::move(payload_json)});
}

void AppHandle::invoke(InvokeMessage call, InvokeResolver resolver) const {
  core_->invoke(std::move(call), std::move(resolver));
}
std::optional<SchemeResponse> AppHandle::fetch_scheme(const SchemeRequest& request) const {
  return core_->fetch_scheme(request);
}
void AppHandle::exit(int code) const {
  core_->request_exit(code);
}
void AppHandle::request_restart() const {
  core_->request_exit(kRestartExitCode);
}
void AppHandle::request_quit() const {
  core_->request_exit(std::nullopt);
}
Backend& AppHandle::backend() const {
  return *core_->backend;
}
const std::vector<std::shared_ptr<Plugin>>& AppHandle::plugins() const {
  return core_->plugins;
}

// ---------------------------------------------------------------------------------------------------
// Window and Webview

namespace {
template <typename T, typename F>
std::expected<T, std::string> from_window(const AppHandle& app, const std::string& label, F&& get) {
  auto snap = app.core().window_snapshot(label);
  if (!snap)
    return base::fail(kWindowNotFound);
  return get(*snap);
}
}  // namespace

bool Window::exists() const {
  return app_.core().window_snapshot(label_).has_value();
}
std::expected<WindowSnapshot, std::string> Window::snapshot() const {
  return from_window<WindowSnapshot>(app_, label_, [](auto& s) { return s; });
}
std::expected<std::string, std::string> Window::url() const {
  return from_window<std::string>(app_, label_, [](auto& s) { return s.url; });
}
std::expected<bool, std::string> Window::is_visible() const {
  if (auto r = app_.backend().window_request(WindowRequest::is_visible, label_); !r)
    return std::unexpected(std::move(r.error()));
  return from_window<bool>(app_, label_, [](auto& s) { return s.visible; });
}
std::expected<bool, std::string> Window::is_focused() const {
  return from_window<bool>(app_, label_, [](auto& s) { return s.focused; });
}
std::expected<bool, std::string> Window::is_maximized() const {
  return from_window<bool>(app_, label_, [](auto& s) { return s.maximized; });
}
std::expected<bool, std::string> Window::is_minimized() const {
  return from_window<bool>(app_, label_, [](auto& s) { return s.minimized; });
}
std::expected<bool, std::string> Window::is_fullscreen() const {
  return from_window<bool>(app_, label_, [](auto& s) { return s.fullscreen; });
}
std::expected<Size, std::string> Window::inner_size() const {
  return from_window<Size>(app_, label_, [](auto& s) { return s.size; });
}
std::expected<Position, std::string> Window::outer_position() const {
  return from_window<Position>(app_, label_, [](auto& s) { return s.position; });
}

namespace {
using Change = detail::AppCore::WindowChange;
using ChangeResult = std::expected<std::optional<WindowEvent>, std::string>;

ChangeResult none() {
  return std::optional<WindowEvent>{};
}
}  // namespace

std::expected<void, std::string> Window::show() const {
  if (auto r = app_.backend().window_request(WindowRequest::show, label_); !r)
    return r;
  return app_.core().change_window(label_, [](detail::WindowRecord& w, WindowNotice& n) -> ChangeResult {
    w.snap.visible = true;
    n.op = "shown";
    return none();
  });
}
std::expected<void, std::string> Window::hide() const {
  return app_.core().change_window(label_, [](detail::WindowRecord& w, WindowNotice& n) -> ChangeResult {
    bool was_focused = w.snap.focused;
    w.snap.visible = false;
    w.snap.focused = false;
    n.op = "hidden";
    if (!was_focused)
      return none();
    WindowEvent ev(WindowEvent::Kind::focused);
    ev.focused = false;
    return ev;
  });
}
std::expected<void, std::string> Window::set_focus() const {
  if (auto refused = app_.backend().window_request(WindowRequest::set_focus, label_); !refused)
    return refused;
  auto r = app_.core().change_window(label_, [](detail::WindowRecord& w, WindowNotice& n) -> ChangeResult {
    bool was_focused = w.snap.focused;
    w.snap.focused = true;
    n.op = "focused";
    if (was_focused)
      return none();
    WindowEvent ev(WindowEvent::Kind::focused);
    ev.focused = true;
    return ev;
  });
  if (!r)
    return r;
  // One window has the focus: the others lose it.
  for (auto& other : app_.core().window_snapshots()) {
    if (other.label == label_ || !other.focused)
      continue;
    (void)app_.core().change_window(other.label, [](detail::WindowRecord& w, WindowNotice&) -> ChangeResult {
      w.snap.focused = false;
      WindowEvent ev(WindowEvent::Kind::focused);
      ev.focused = false;
      return ev;
    });
  }
  return {};
}

namespace {
std::expected<void, std::string> set_flag(const AppHandle& app, const std::string& label,
                                          std::function<void(WindowSnapshot&)> f) {
  return app.core().change_window(label, [&](detail::WindowRecord& w, WindowNotice&) -> ChangeResult {
    f(w.snap);
    return none();
  });
}
}  // namespace

std::expected<void, std::string> Window::minimize() const {
  return set_flag(app_, label_, [](WindowSnapshot& s) {
    s.minimized = true;
    s.focused = false;
  });
}
std::expected<void, std::string> Window::unminimize() const {
  if (auto r = app_.backend().window_request(WindowRequest::unminimize, label_); !r)
    return r;
  return set_flag(app_, label_, [](WindowSnapshot& s) { s.minimized = false; });
}
std::expected<void, std::string> Window::maximize() const {
  return set_flag(app_, label_, [](WindowSnapshot& s) { s.maximized = true; });
}
std::expected<void, std::string> Window::unmaximize() const {
  return set_flag(app_, label_, [](WindowSnapshot& s) { s.maximized = false; });
}
std::expected<void, std::string> Window::toggle_maximize() const {
  return set_flag(app_, label_, [](WindowSnapshot& s) { s.maximized = !s.maximized; });
}
std::expected<void, std::string> Window::set_fullscreen(bool fullscreen) const {
  return set_flag(app_, label_, [fullscreen](WindowSnapshot& s) { s.fullscreen = fullscreen; });
}
std::expected<void, std::string> Window::set_decorations(bool decorations) const {
  return set_flag(app_, label_, [decorations](WindowSnapshot& s) { s.decorations = decorations; });
}
std::expected<void, std::string> Window::set_title(std::string title) const {
  return set_flag(app_, label_, [&title](WindowSnapshot& s) { s.title = title; });
}
std::expected<void, std::string> Window::start_dragging() const {
  return set_flag(app_, label_, [](WindowSnapshot&) {});
}

namespace {
// The headless screen the windows are placed on.
constexpr Size kScreen{1920, 1080};
}  // namespace

std::expected<void, std::string> Window::center() const {
  return app_.core().change_window(label_, [](detail::WindowRecord& w, WindowNotice&) -> ChangeResult {
    w.snap.position = {std::max(0.0, (kScreen.width - w.snap.size.width) / 2),
                       std::max(0.0, (kScreen.height - w.snap.size.height) / 2)};
    WindowEvent ev(WindowEvent::Kind::moved);
    ev.position = w.snap.position;
    return ev;
  });
}
std::expected<void, std::string> Window::set_size(Size size) const {
  if (!(size.width > 0) || !(size.height > 0))
    return std::unexpected("a window size must be positive");
  return app_.core().change_window(label_, [size](detail::WindowRecord& w, WindowNotice&) -> ChangeResult {
    w.snap.size = size;
    WindowEvent ev(WindowEvent::Kind::resized);
    ev.size = size;
    return ev;
  });
}
std::expected<void, std::string> Window::set_position(Position position) const {
  return app_.core().change_window(label_,
                                   [position](detail::WindowRecord& w, WindowNotice&) -> ChangeResult {
                                     w.snap.position = position;
                                     WindowEvent ev(WindowEvent::Kind::moved);
                                     ev.position = position;
                                     return ev;
                                   });
}
std::expected<void, std::string> Window::set_theme(std::optional<Theme> theme) const {
  return app_.core().change_window(label_, [theme](detail::WindowRecord& w, WindowNotice&) -> ChangeResult {
    w.snap.theme = theme;
    WindowEvent ev(WindowEvent::Kind::theme_changed);
    ev.theme = theme;
    return ev;
  });
}
std::expected<void, std::string> Window::eval(std::string script, ScriptGesture gesture) const {
  return app_.core().eval(label_, std::move(script), gesture);
}
std::expected<void, std::string> Window::navigate(WebviewUrl url) const {
  return Webview(app_, label_).navigate(url);
}
std::expected<void, std::string> Window::request_close() const {
  return app_.core().request_close(label_);
}
std::expected<void, std::string> Window::destroy() const {
  return app_.core().destroy_window(label_);
}
ListenerId Window::on_window_event(WindowEventHandler handler) const {
  return app_.core().add_window_handler(label_, std::move(handler));
}
std::vector<Webview> Window::webviews() const {
  std::vector<Webview> out;
  if (auto s = app_.core().window_snapshot(label_))
    for (auto& l : s->webviews)
      out.emplace_back(app_, l);
  return out;
}
std::expected<Webview, std::string> Window::add_child_webview(std::string label, WebviewUrl url,
                                                              Position position, Size size,
                                                              WebviewOptions options) const {
  return app_.core().create_child_webview(label_, std::move(label), std::move(url), position, size,
                                          std::move(options));
}

bool Webview::exists() const {
  return app_.core().webview_snapshot(label_).has_value();
}
std::expected<WebviewSnapshot, std::string> Webview::snapshot() const {
  auto s = app_.core().webview_snapshot(label_);
  if (!s)
    return base::fail(kWebviewNotFound);
  return *s;
}
std::expected<std::string, std::string> Webview::window_label() const {
  auto s = snapshot();
  if (!s)
    return std::unexpected(s.error());
  return s->window_label;
}
std::expected<std::string, std::string> Webview::url() const {
  auto s = snapshot();
  if (!s)
    return std::unexpected(s.error());
  return s->url;
}
std::expected<void, std::string> Webview::eval(std::string script, ScriptGesture gesture) const {
  return app_.core().eval(label_, std::move(script), gesture);
}
std::expected<void, std::string> Webview::evaluate(std::string script, ScriptGesture gesture,
                                                   ScriptCompletion done) const {
  return app_.core().evaluate(label_, std::move(script), gesture, std::move(done));
}
std::expected<void, std::string> Webview::navigate(WebviewUrl url) const {
  auto r = navigate_if_permitted(std::move(url));
  if (!r)
    return std::unexpected(r.error());
  return {};
}
std::expected<bool, std::string> Webview::navigate_if_permitted(WebviewUrl url) const {
  std::string target = url.to_string();
  if (!exists())
    return base::fail(kWebviewNotFound);
  if (!navigation_permitted(app_, label_, target))
    return false;
  app_.core().notify_watchers(label_, WebviewWatch::navigation_starting);
  auto r = app_.core().change_webview(
      label_, [&](WebviewSnapshot& w, WindowNotice& n) -> std::expected<void, std::string> {
        w.url = target;
        n.op = "navigated";
        return {};
      });
  if (r && app_.core().page_load) {
    Webview self(app_, label_);
    guarded("the page-load hook", [&] { app_.core().page_load(self, target); });
  }
  if (!r)
    return std::unexpected(r.error());
  return true;
}
std::expected<void, std::string> Webview::reload() const {
  auto s = snapshot();
  if (!s)
    return std::unexpected(s.error());
  return navigate(WebviewUrl::external(s->url));
}
std::expected<void, std::string> Webview::set_zoom(double factor) const {
  if (!(factor > 0))
    return std::unexpected("a zoom factor must be positive");
  bool changed = false;
  auto r = app_.core().change_webview(
      label_, [&](WebviewSnapshot& w, WindowNotice&) -> std::expected<void, std::string> {
        changed = w.zoom != factor;
        w.zoom = factor;
        return {};
      });
  if (r && changed)
    app_.core().notify_watchers(label_, WebviewWatch::zoom_changed);
  return r;
}
std::expected<void, std::string> Webview::show() const {
  return app_.core().change_webview(
      label_, [](WebviewSnapshot& w, WindowNotice&) -> std::expected<void, std::string> {
        w.visible = true;
        return {};
      });
}
std::expected<void, std::string> Webview::hide() const {
  return app_.core().change_webview(
      label_, [](WebviewSnapshot& w, WindowNotice&) -> std::expected<void, std::string> {
        w.visible = false;
        return {};
      });
}
std::expected<void, std::string> Webview::set_position(Position position) const {
  return app_.core().change_webview(
      label_, [position](WebviewSnapshot& w, WindowNotice&) -> std::expected<void, std::string> {
        w.position = position;
        return {};
      });
}
std::expected<void, std::string> Webview::set_size(Size size) const {
  if (!(size.width >= 0) || !(size.height >= 0))
    return std::unexpected("a webview size must not be negative");
  return app_.core().change_webview(
      label_, [size](WebviewSnapshot& w, WindowNotice&) -> std::expected<void, std::string> {
        w.size = size;
        return {};
      });
}
std::expected<void, std::string> Webview::close() const {
  return app_.core().close_webview(label_);
}
std::expected<void, std::string> Webview::with_platform_settings(PlatformJob job) const {
  auto posted = app_.run_on_main_thread([app = app_, label = label_, job = std::move(job)]() mutable {
    bool ran = false;
    (void)app.core().change_webview(
        label, [&](WebviewSnapshot& w, WindowNotice&) -> std::expected<void, std::string> {
          ran = true;
          job(&w.platform);
          return {};
        });
    if (!ran)
      job(std::unexpected(std::string(kWebviewNotFound)));
  });
  if (!posted)
    return std::unexpected(std::string(to_string(posted.error())));
  return {};
}

std::expected<void, std::string> Webview::capture_preview(CaptureCompletion done) const {
  return app_.core().capture_preview(label_, std::move(done));
}
std::expected<WatchToken, std::string> Webview::watch(WebviewWatch what,
                                                      std::function<void()> watcher) const {
  return app_.core().add_watcher(label_, what, std::move(watcher));
}
void Webview::unwatch(WatchToken token) const {
  app_.core().remove_watcher(token);
}

// ---------------------------------------------------------------------------------------------------
// Builder and App

struct AppBuilder::Parts {
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::map<std::string, SchemeHandler, std::less<>> schemes;
  InvokeHandler invoke_handler;
  AccessCheck access_check;
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  std::vector<WindowEventHandler> window_event_handlers;
  std::function<void(Webview&, const std::string&)> page_load;
  std::shared_ptr<Backend> backend;
  bool reexec = true;
  EnvLookup env;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  parts_->schemes.insert_or_assign(std::move(scheme), std::move(handler));
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::access_check(AccessCheck check) {
  parts_->access_check = std::move(check);
  return *this;
}
AppBuilder& AppBuilder::setup(std::function<std::expected<void, std::string>(AppHandle&)> hook) {
  parts_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  parts_->window_event_handlers.push_back(std::move(handler));
  return *this;
}
AppBuilder& AppBuilder::on_page_load(std::function<void(Webview&, const std::string&)> handler) {
  parts_->page_load = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::backend(std::shared_ptr<Backend> backend) {
  parts_->backend = std::move(backend);
  return *this;
}
AppBuilder& AppBuilder::reexec_on_restart(bool enabled) {
  parts_->reexec = enabled;
  return *this;
}
AppBuilder& AppBuilder::env(EnvLookup env) {
  parts_->env = std::move(env);
  return *this;
}

std::expected<App, std::string> AppBuilder::build(Context context) {
  EnvLookup env = parts_->env ? parts_->env : process_env();
  if (!context.access_check && parts_->access_check)
    context.access_check = parts_->access_check;
  auto core = std::make_shared<detail::AppCore>(std::move(context), env);
  core->set_schemes(std::move(parts_->schemes));
  core->invoke_handler = std::move(parts_->invoke_handler);
  core->access_check = core->context.access_check;
  core->setup = std::move(parts_->setup);
  core->window_event_handlers = std::move(parts_->window_event_handlers);
  core->page_load = std::move(parts_->page_load);
  core->reexec_on_restart = parts_->reexec;
  core->backend = parts_->backend ? std::move(parts_->backend) : make_headless_backend(env);
  for (auto& pending : pending_states_)
    pending(core->states);
  pending_states_.clear();

  AppHandle handle(core);
  App app(handle);
  core->backend->attach(handle);
  // Plugins are initialised in registration order; each sees the ones before it.
  for (auto& plugin : parts_->plugins) {
    core->plugins.push_back(plugin);
    const Json* settings = core->context.plugin_settings.if_contains(plugin->name());
    std::expected<void, std::string> r;
    try {
      r = plugin->initialize(handle, settings ? *settings : Json(nullptr));
    } catch (const std::exception& e) {
      r = base::fail(e.what());
    }
    if (!r)
      return std::unexpected(fmt::format("failed to initialize plugin `{}`: {}", plugin->name(), r.error()));
  }
  parts_->plugins.clear();
  return app;
}

App::~App() {
  if (handle_)
    handle_.core().shutdown();
}

int App::run_return(RunCallback callback) {
  return handle_.core().run(std::move(callback));
}

void App::run(RunCallback callback) {
  int code = run_return(std::move(callback));
  std::fflush(nullptr);
  std::exit(code);
}

std::vector<std::string> command_line() {
  // Read through a close-on-exec descriptor (a stream's is not), as every file of ours.
  const std::string all = base::read_file_bounded("/proc/self/cmdline", 1u << 24).value_or("");
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty())
    args.push_back(cur);
  return args;
}

std::string reexec_self() {
  std::vector<std::string> args = command_line();
  if (args.empty())
    return "could not read the program's arguments";
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The new image sets up its own sockets and files; none of ours (event-loop sockets, the driver's
  // listener, log files) may outlive the exec unnoticed.
  base::close_descriptors_on_exec();
  ::execv("/proc/self/exe", argv.data());
  return fmt::format("could not execute the program again: {}", std::strerror(errno));
}

namespace {
class NamedPlugin : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};
}  // namespace

std::shared_ptr<Plugin> named_plugin(std::string name) {
  return std::make_shared<NamedPlugin>(std::move(name));
}

}  // namespace framework
