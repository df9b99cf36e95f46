// The region capture's orchestration over the framework's webview interface.

#include "browser_panel/browser_panel_capture_windows.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/base64.hpp"
#include "base/result.hpp"
#include "browser_panel/browser_capture_image.hpp"
#include "browser_panel/panel_commands.hpp"
#include "browser_panel/panel_state.hpp"
#include "framework/main_thread_task.hpp"
#include "framework/monitors.hpp"
#include "runtime/channels.hpp"

namespace browser_panel_capture_windows {

namespace {

namespace image = browser_capture_image;

constexpr std::string_view needs_visible_main_text = "Browser capture requires its visible main window";
constexpr std::string_view capture_cancelled_text = "Browser capture was cancelled";
constexpr std::string_view page_changed_before_text = "Browser page changed before capture";
constexpr std::string_view no_longer_visible_text = "Browser page is no longer visible";
constexpr std::string_view zoom_invalid_text = "Browser page zoom is invalid";
constexpr std::string_view dimensions_mismatch_text =
    "Browser controller and child viewport dimensions do not match";
constexpr std::string_view png_size_text = "Browser capture PNG is empty or exceeds its expected size";
constexpr std::string_view changed_or_cancelled_text =
    "Browser page or zoom changed, or capture was cancelled";
constexpr std::string_view window_changed_text = "Browser window or display changed during capture";
constexpr std::string_view closed_during_text = "Browser page closed during capture";
constexpr std::string_view viewport_changed_text = "Browser viewport changed during capture";
constexpr std::string_view timed_out_text = "Browser capture timed out";
constexpr std::string_view verification_timed_out_text = "Browser page verification timed out";
constexpr std::string_view closed_during_verification_text =
    "Browser page closed during capture verification";
constexpr std::string_view changed_during_text = "Browser page or zoom changed during capture";

constexpr framework::WatchToken no_watch = 0;

struct Preview {
  std::vector<std::uint8_t> png;
  image::BrowserCaptureSelection selection;
  double zoom = 1;
  image::BrowserCaptureRect bounds;
};
using Report = std::expected<Preview, std::string>;

// One capture's cells, shared by the command, the main-thread steps and the watchers.
struct Shared {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> changed{false};
  std::atomic<framework::WatchToken> navigation_token{no_watch};
  std::atomic<framework::WatchToken> zoom_token{no_watch};
  std::mutex slot_mutex;  // a leaf: only the sender is taken out under it
  std::optional<runtime::OneShotSender<Report>> slot;

  void report(Report r) {
    std::optional<runtime::OneShotSender<Report>> sender;
    {
      std::lock_guard lock(slot_mutex);
      sender.swap(slot);
    }
    if (sender)
      (void)sender->send(std::move(r));
  }
  void remove_watchers(const framework::Webview& webview) {
    if (auto t = navigation_token.exchange(no_watch); t != no_watch)
      webview.unwatch(t);
    if (auto t = zoom_token.exchange(no_watch); t != no_watch)
      webview.unwatch(t);
  }
};

// What the engine reports of the page: its visible bounds in physical pixels and its zoom.
std::expected<image::BrowserCaptureRect, std::string> read_visible_bounds(
    const framework::WebviewSnapshot& snap, double scale) {
  if (!snap.visible)
    return base::fail(no_longer_visible_text);
  const auto x = static_cast<std::int32_t>(std::lround(snap.position.x * scale));
  const auto y = static_cast<std::int32_t>(std::lround(snap.position.y * scale));
  return image::BrowserCaptureRect{x, y, x + static_cast<std::int32_t>(std::lround(snap.size.width * scale)),
                                   y + static_cast<std::int32_t>(std::lround(snap.size.height * scale))};
}

std::expected<double, std::string> read_zoom(const framework::WebviewSnapshot& snap) {
  if (!std::isfinite(snap.zoom) || snap.zoom < 0.2 || snap.zoom > 10.0)
    return base::fail(zoom_invalid_text);
  return snap.zoom;
}

struct Start {
  framework::Webview webview;
  std::string expected_url;
  browser_panel::BrowserBounds region;
  image::BrowserCaptureRect rect;
  BrowserCaptureViewport before;
  std::shared_ptr<Shared> shared;
};

void on_capture_completed(const Start& start, const image::BrowserCaptureRect& bounds, double zoom,
                          std::uint64_t budget, const image::BrowserCaptureSelection& selection,
                          framework::CaptureResult status) {
  auto checked = [&]() -> Report {
    if (!status)
      return std::unexpected(status.error());
    if (start.shared->cancelled.load() || start.shared->changed.load())
      return base::fail(changed_or_cancelled_text);
    auto snap = start.webview.snapshot();
    if (!snap)
      return base::fail(closed_during_text);
    if (snap->url != start.expected_url)
      return base::fail(changed_or_cancelled_text);
    auto now_bounds = read_visible_bounds(*snap, start.before.scale);
    if (!now_bounds)
      return std::unexpected(now_bounds.error());
    if (*now_bounds != bounds)
      return base::fail(window_changed_text);
    auto now_zoom = read_zoom(*snap);
    if (!now_zoom)
      return std::unexpected(now_zoom.error());
    if (*now_zoom != zoom)
      return base::fail(window_changed_text);
    auto viewport = read_viewport(start.webview);
    if (!viewport)
      return std::unexpected(viewport.error());
    if (!(*viewport == start.before))
      return base::fail(viewport_changed_text);
    if (status->empty() || status->size() > budget)
      return base::fail(png_size_text);
    return Preview{std::move(*status), selection, zoom, bounds};
  };
  start.shared->report(checked());
}

// On the main thread: checks the page and starts the engine's capture.
void start_capture(const Start& start) {
  auto failed = [&](std::string_view text) { start.shared->report(base::fail(text)); };
  if (start.shared->cancelled.load())
    return failed(capture_cancelled_text);
  auto snap = start.webview.snapshot();
  if (!snap)
    return failed(closed_during_text);
  if (snap->url != start.expected_url)
    return failed(page_changed_before_text);
  auto bounds = read_visible_bounds(*snap, start.before.scale);
  if (!bounds)
    return failed(bounds.error());
  auto zoom = read_zoom(*snap);
  if (!zoom)
    return failed(zoom.error());
  auto selection = image::region_in_pixels(start.region, start.rect, start.before.scale);
  if (!selection)
    return failed(selection.error());
  if (std::int64_t(bounds->right) - bounds->left != start.before.width ||
      std::int64_t(bounds->bottom) - bounds->top != start.before.height)
    return failed(dimensions_mismatch_text);
  auto budget = image::pixel_budget(start.before.width, start.before.height);
  if (!budget)
    return failed(budget.error());
  auto mark = [shared = start.shared] { shared->changed.store(true); };
  auto navigation = start.webview.watch(framework::WebviewWatch::navigation_starting, mark);
  if (!navigation)
    return failed(navigation.error());
  start.shared->navigation_token.store(*navigation);
  auto zoomed = start.webview.watch(framework::WebviewWatch::zoom_changed, mark);
  if (!zoomed)
    return failed(zoomed.error());
  start.shared->zoom_token.store(*zoomed);
  if (start.shared->cancelled.load()) {
    start.shared->remove_watchers(start.webview);
    return failed(capture_cancelled_text);
  }
  auto app = start.webview.app();
  auto begun =
      start.webview.capture_preview([app, start, bounds = *bounds, zoom = *zoom, budget = *budget,
                                     selection = *selection](framework::CaptureResult status) mutable {
        // The engine may answer on any thread: the checks run on the main thread.
        auto posted = app.run_on_main_thread(
            [start, bounds, zoom, budget, selection, status = std::move(status)]() mutable {
              on_capture_completed(start, bounds, zoom, budget, selection, std::move(status));
            });
        (void)posted;  // undelivered: the command runs into its time-out
      });
  if (!begun)
    failed(begun.error());
}

}  // namespace

std::expected<BrowserCaptureViewport, std::string> read_viewport(const framework::Webview& webview) {
  auto snap = webview.snapshot();
  if (!snap)
    return std::unexpected(snap.error());
  framework::Window window(webview.app(), snap->window_label);
  auto wsnap = window.snapshot();
  if (snap->window_label != browser_panel::main_window_label || !wsnap || !wsnap->visible || wsnap->minimized)
    return base::fail(needs_visible_main_text);
  auto monitor = framework::current_monitor(window);
  if (!monitor)
    return std::unexpected(monitor.error());
  const double scale = *monitor ? (*monitor)->scale_factor : 1.0;
  auto physical = [scale](double v) { return std::lround(v * scale); };
  return BrowserCaptureViewport{static_cast<std::int32_t>(physical(snap->position.x)),
                                static_cast<std::int32_t>(physical(snap->position.y)),
                                static_cast<std::uint32_t>(std::max(0L, physical(snap->size.width))),
                                static_cast<std::uint32_t>(std::max(0L, physical(snap->size.height))),
                                scale,
                                static_cast<std::uint32_t>(std::max(0L, physical(wsnap->size.width))),
                                static_cast<std::uint32_t>(std::max(0L, physical(wsnap->size.height)))};
}

runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>> capture(
    framework::Webview panel, browser_panel::BrowserBounds region, std::string expected_url,
    CaptureTimes times) {
  auto before = read_viewport(panel);
  if (!before)
    co_return std::unexpected(before.error());
  auto rect = image::viewport_rect(before->x, before->y, before->width, before->height);
  if (!rect)
    co_return std::unexpected(rect.error());
  auto shared = std::make_shared<Shared>();
  auto pair = runtime::oneshot<Report>();
  shared->slot.emplace(std::move(pair.sender));
  auto receiver = std::move(pair.receiver);
  framework::AppHandle app = panel.app();
  Start start{panel, expected_url, region, *rect, *before, shared};
  if (auto posted = app.run_on_main_thread([start] { start_capture(start); }); !posted)
    co_return base::fail(framework::to_string(posted.error()));

  auto finish = [&](std::expected<std::vector<std::uint8_t>, std::string> result) {
    // Watchers still registered are removed on the main thread; the result stands either way.
    if (shared->navigation_token.load() != no_watch || shared->zoom_token.load() != no_watch)
      (void)app.run_on_main_thread([shared, panel] { shared->remove_watchers(panel); });
    return result;
  };

  auto result_wait = runtime::timeout(times.result, receiver.recv());
  auto waited = co_await std::move(result_wait);
  shared->cancelled.store(true);
  receiver = {};
  if (!waited || !*waited)
    co_return finish(base::fail(timed_out_text));
  Report report = std::move(**waited);
  if (!report)
    co_return finish(std::unexpected(report.error()));

  auto same_viewport = [&]() -> std::expected<void, std::string> {
    if (!app.get_webview(panel.label()))
      return base::fail(closed_during_text);
    auto now = read_viewport(panel);
    if (!now)
      return std::unexpected(now.error());
    if (!(*now == *before))
      return base::fail(viewport_changed_text);
    return {};
  };
  if (auto same = same_viewport(); !same)
    co_return finish(std::unexpected(same.error()));

  auto verify = framework::on_main_thread(app,
                                          [panel, expected_url, zoom = report->zoom, bounds = report->bounds,
                                           scale = before->scale]() -> std::expected<void, std::string> {
                                            auto snap = panel.snapshot();
                                            if (!snap || snap->url != expected_url)
                                              return base::fail(changed_during_text);
                                            auto now_zoom = read_zoom(*snap);
                                            if (!now_zoom)
                                              return std::unexpected(now_zoom.error());
                                            if (*now_zoom != zoom)
                                              return base::fail(changed_during_text);
                                            auto now_bounds = read_visible_bounds(*snap, scale);
                                            if (!now_bounds)
                                              return std::unexpected(now_bounds.error());
                                            if (*now_bounds != bounds)
                                              return base::fail(changed_during_text);
                                            return {};
                                          });
  auto verification_wait = runtime::timeout(times.verification, std::move(verify));
  auto verified = co_await std::move(verification_wait);
  if (!verified)
    co_return finish(base::fail(verification_timed_out_text));
  if (!*verified)
    co_return finish(base::fail(closed_during_verification_text));
  if (!**verified)
    co_return finish(std::unexpected((**verified).error()));

  // Named before the co_await: GCC 12 destroys a temporary of a co_await expression twice.
  auto crop = [png = std::move(report->png), width = before->width, height = before->height,
               selection = report->selection] {
    return image::decode_and_crop(png, width, height, selection);
  };
  auto crop_task = runtime::spawn_blocking(std::move(crop));
  auto cropped = co_await std::move(crop_task);
  if (!cropped)
    co_return finish(base::fail("Browser capture could not be decoded: the blocking task failed"));
  if (!*cropped)
    co_return finish(std::unexpected(cropped->error()));
  if (auto same = same_viewport(); !same)
    co_return finish(std::unexpected(same.error()));
  if (shared->changed.load())
    co_return finish(base::fail(changed_during_text));
  co_return finish(std::move(**cropped));
}

}  // namespace browser_panel_capture_windows

namespace browser_panel {

runtime::Task<std::expected<std::string, std::string>> capture(framework::AppHandle app,
                                                               framework::Webview caller,
                                                               BrowserBounds region,
                                                               std::optional<BrowserCaptureContext> context) {
  // The calling webview itself must be the main window's page: a panel page inside the main window
  // is not the main window, whatever window holds it.
  if (caller.label() != main_window_label)
    co_return base::fail("Browser capture requires its main window");
  if (!context)
    co_return base::fail("Browser capture requires its selected page");
  auto panel = app.get_webview(panel_label(context->id));
  if (!panel)
    co_return base::fail("Browser panel is not open");
  auto png = co_await browser_panel_capture_windows::capture(*panel, region, context->url);
  if (!png)
    co_return std::unexpected(png.error());
  co_return std::string(data_url_prefix) +
      base::base64_encode(std::span<const unsigned char>(png->data(), png->size()));
}

}  // namespace browser_panel
