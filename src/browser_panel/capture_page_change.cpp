// The capture page-change handler, the webview event layer and the capture's watch.

#include "browser_panel/capture_page_change.hpp"
#include "base/result.hpp"

#include <algorithm>
#include <vector>

namespace browser_panel_capture_windows {

std::int32_t mark_page_changed(const PageChangeFlag& flag, EventObject sender, EventObject args) {
  if (flag)
    flag->store(true, std::memory_order_release);
  args.reset();
  sender.reset();
  return handler_ok;
}

}  // namespace browser_panel_capture_windows

namespace browser_panel {

std::expected<EventToken, std::string> WebviewEvents::add(std::string_view webview, WebviewEvent event,
                                                          WebviewEventHandler handler) {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(webview);
  if (it == webviews_.end())
    return base::fail("webview not found");
  const EventToken token = ++next_;
  it->second.push_back({token, event, std::make_shared<WebviewEventHandler>(std::move(handler))});
  return token;
}

std::expected<void, std::string> WebviewEvents::remove(std::string_view webview, WebviewEvent event,
                                                       EventToken token) {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(webview);
  if (it == webviews_.end())
    return base::fail("webview not found");
  std::erase_if(it->second, [&](const Registered& r) { return r.token == token && r.event == event; });
  return {};
}

void WebviewEvents::raise(std::string_view webview, WebviewEvent event) {
  std::vector<std::shared_ptr<WebviewEventHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(webview);
    if (it == webviews_.end())
      return;
    for (const auto& r : it->second)
      if (r.event == event)
        handlers.push_back(r.handler);
  }
  for (const auto& handler : handlers)
    (void)(*handler)(nullptr, nullptr);
}

void WebviewEvents::webview_created(std::string_view webview) {
  std::lock_guard lock(mutex_);
  webviews_.try_emplace(std::string(webview));
}

void WebviewEvents::webview_closed(std::string_view webview) {
  std::lock_guard lock(mutex_);
  if (auto it = webviews_.find(webview); it != webviews_.end())
    webviews_.erase(it);
}

std::size_t WebviewEvents::handler_count(std::string_view webview) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(webview);
  return it == webviews_.end() ? 0 : it->second.size();
}

EventBackend::EventBackend(std::shared_ptr<framework::Backend> inner, std::shared_ptr<WebviewEvents> events)
    : inner_(std::move(inner)), events_(std::move(events)) {}

void EventBackend::attach(framework::AppHandle app) {
  inner_->attach(std::move(app));
}
void EventBackend::start() {
  inner_->start();
}
void EventBackend::stop() {
  inner_->stop();
}
void EventBackend::window_notice(const framework::WindowNotice& notice) {
  if (notice.op == "created" || notice.op == "navigated") {
    events_->webview_created(notice.label);
    events_->raise(notice.label, WebviewEvent::navigation_starting);
    events_->raise(notice.label, WebviewEvent::content_loading);
  } else if (notice.op == "closed") {
    events_->webview_closed(notice.label);
  }
  inner_->window_notice(notice);
}
void EventBackend::page_event(const framework::Event& event) {
  inner_->page_event(event);
}
void EventBackend::eval(std::string_view webview, std::string_view script) {
  inner_->eval(webview, script);
}
void EventBackend::channel_message(std::string_view webview, std::uint64_t channel,
                                   const framework::Json& message) {
  inner_->channel_message(webview, channel, message);
}
void EventBackend::channel_json(std::string_view webview, std::uint64_t channel, const std::string& message) {
  inner_->channel_json(webview, channel, message);
}
void EventBackend::show_dialog(const framework::DialogRequest& request, framework::DialogAnswer answer) {
  inner_->show_dialog(request, std::move(answer));
}

std::expected<CaptureWatch, std::string> CaptureWatch::begin(
    std::shared_ptr<WebviewEvents> events, std::string webview,
    browser_panel_capture_windows::PageChangeFlag page_changed,
    std::shared_ptr<std::atomic<bool>> cancelled) {
  CaptureWatch watch;
  watch.events_ = std::move(events);
  watch.webview_ = std::move(webview);
  watch.page_changed_ = std::move(page_changed);
  watch.cancelled_ = std::move(cancelled);
  watch.navigation_token_ = std::make_shared<std::atomic<EventToken>>(no_token);
  watch.loading_token_ = std::make_shared<std::atomic<EventToken>>(no_token);

  // Each handler object holds its own reference to the flag.
  auto handler = [flag = watch.page_changed_](browser_panel_capture_windows::EventObject sender,
                                              browser_panel_capture_windows::EventObject args) {
    return browser_panel_capture_windows::mark_page_changed(flag, std::move(sender), std::move(args));
  };
  auto navigation = watch.events_->add(watch.webview_, WebviewEvent::navigation_starting, handler);
  if (!navigation)
    return std::unexpected(std::move(navigation.error()));
  watch.navigation_token_->store(*navigation);
  auto loading = watch.events_->add(watch.webview_, WebviewEvent::content_loading, handler);
  if (!loading) {
    watch.finish();
    return std::unexpected(std::move(loading.error()));
  }
  watch.loading_token_->store(*loading);
  if (watch.cancelled_ && watch.cancelled_->load()) {
    watch.finish();
    return base::fail(capture_cancelled_text);
  }
  return watch;
}

std::expected<void, std::string> CaptureWatch::check_completion() const {
  if (page_changed_->load() || (cancelled_ && cancelled_->load()))
    return base::fail(changed_or_cancelled_text);
  return {};
}

std::expected<void, std::string> CaptureWatch::check_acceptance(bool viewport_unchanged) const {
  if (!viewport_unchanged)
    return base::fail(viewport_changed_text);
  if (page_changed_->load())
    return base::fail(changed_during_capture_text);
  return {};
}

void CaptureWatch::finish() {
  if (!events_)
    return;
  if (auto token = navigation_token_->exchange(no_token); token != no_token)
    (void)events_->remove(webview_, WebviewEvent::navigation_starting, token);
  if (auto token = loading_token_->exchange(no_token); token != no_token)
    (void)events_->remove(webview_, WebviewEvent::content_loading, token);
}

}  // namespace browser_panel
