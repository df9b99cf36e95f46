#pragma once
// Noticing that the browser panel's page changed while it was being captured.
//
// A capture registers one handler body for two events of the panel's webview: a navigation begins
// (NavigationStarting) and a new document begins to load (ContentLoading). Either sets the capture's
// page-change flag, and the capture then rejects the image. The handler never cancels the navigation.
//
// `WebviewEvents` is our layer for those two webview events: per webview label, handlers registered
// with a token and removed with it. `EventBackend` wraps the framework's backend and raises both
// events, in that order, for every navigation of a webview (a reload included); the headless backend
// has no engine of its own to raise them.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/backend.hpp"

namespace browser_panel_capture_windows {

// The success answer of an event handler (the webview's S_OK).
inline constexpr std::int32_t handler_ok = 0;

// The page-change flag: created false for each capture; only the handler writes it, and only true.
using PageChangeFlag = std::shared_ptr<std::atomic<bool>>;
inline PageChangeFlag make_page_change_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// The event's sender and argument objects, each possibly absent; the handler reads neither.
using EventObject = std::shared_ptr<const void>;

// The handler body: sets the flag, releases the argument object and then the sender, answers success.
std::int32_t mark_page_changed(const PageChangeFlag& flag, EventObject sender, EventObject args);

}  // namespace browser_panel_capture_windows

namespace browser_panel {

enum class WebviewEvent { navigation_starting, content_loading };

// A registration token; 0 is never handed out and marks an empty token cell.
using EventToken = std::uint64_t;
inline constexpr EventToken no_token = 0;

using WebviewEventHandler = std::function<std::int32_t(browser_panel_capture_windows::EventObject sender,
                                                       browser_panel_capture_windows::EventObject args)>;

class WebviewEvents {
 public:
  // Fails with "webview not found" when no such webview is known (it was closed or never created).
  std::expected<EventToken, std::string> add(std::string_view webview, WebviewEvent event,
                                             WebviewEventHandler handler);
  // A token that is not registered (already removed, or its webview went away) changes nothing.
  std::expected<void, std::string> remove(std::string_view webview, WebviewEvent event, EventToken token);
  // Raises the event on the webview's handlers, in registration order, outside the registry's lock.
  void raise(std::string_view webview, WebviewEvent event);

  // Webview lifecycle, from the backend's notices.
  void webview_created(std::string_view webview);
  void webview_closed(std::string_view webview);
  std::size_t handler_count(std::string_view webview) const;

 private:
  struct Registered {
    EventToken token;
    WebviewEvent event;
    std::shared_ptr<WebviewEventHandler> handler;
  };
  mutable std::mutex mutex_;  // a leaf lock: no handler runs under it
  std::map<std::string, std::vector<Registered>, std::less<>> webviews_;
  EventToken next_ = 0;
};

// Forwards everything to `inner` and keeps `events` informed: a created or navigated webview raises
// navigation-starting then content-loading; a closed one drops its handlers.
class EventBackend final : public framework::Backend {
 public:
  EventBackend(std::shared_ptr<framework::Backend> inner, std::shared_ptr<WebviewEvents> events);
  void attach(framework::AppHandle app) override;
  void start() override;
  void stop() override;
  void window_notice(const framework::WindowNotice& notice) override;
  void page_event(const framework::Event& event) override;
  void eval(std::string_view webview, std::string_view script) override;
  void channel_message(std::string_view webview, std::uint64_t channel,
                       const framework::Json& message) override;
  void channel_json(std::string_view webview, std::uint64_t channel, const std::string& message) override;
  void show_dialog(const framework::DialogRequest& request, framework::DialogAnswer answer) override;

 private:
  std::shared_ptr<framework::Backend> inner_;
  std::shared_ptr<WebviewEvents> events_;
};

inline constexpr std::string_view capture_cancelled_text = "Browser capture was cancelled";
inline constexpr std::string_view changed_or_cancelled_text =
    "Browser page or zoom changed, or capture was cancelled";
inline constexpr std::string_view viewport_changed_text = "Browser viewport changed during capture";
inline constexpr std::string_view changed_during_capture_text = "Browser page or zoom changed during capture";

// One capture's watch over its panel webview: both handlers registered, each with its own reference
// to the page-change flag, and their tokens kept in shared cells until the clean-up takes them out.
class CaptureWatch {
 public:
  // Registers both handlers; a failed registration fails with the webview's error text. When the
  // capture was cancelled by then, both handlers are removed and "Browser capture was cancelled".
  static std::expected<CaptureWatch, std::string> begin(
      std::shared_ptr<WebviewEvents> events, std::string webview,
      browser_panel_capture_windows::PageChangeFlag page_changed,
      std::shared_ptr<std::atomic<bool>> cancelled);

  // At the preview's completion, before the image is looked at.
  std::expected<void, std::string> check_completion() const;
  // When the command is about to accept the image, after its own page verification.
  std::expected<void, std::string> check_acceptance(bool viewport_unchanged) const;
  // Takes both tokens out of their cells and removes each handler whose token was present; a failed
  // removal is ignored. Safe to call more than once.
  void finish();

  const browser_panel_capture_windows::PageChangeFlag& page_changed() const { return page_changed_; }

 private:
  CaptureWatch() = default;
  std::shared_ptr<WebviewEvents> events_;
  std::string webview_;
  browser_panel_capture_windows::PageChangeFlag page_changed_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::shared_ptr<std::atomic<EventToken>> navigation_token_;
  std::shared_ptr<std::atomic<EventToken>> loading_token_;
};

}  // namespace browser_panel
