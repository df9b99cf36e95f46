// The voice orb window.

#include "voice/voice_orb.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/describe/class.hpp>

#include "framework/monitors.hpp"
#include "ipc/events.hpp"
#include "runtime/sync.hpp"

namespace voice_orb {
namespace {

runtime::AsyncMutex& orb_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}

// Rounded half away from zero; NaN is 0 and the rest saturates at the type's bounds.
template <class I>
I scaled(double logical, double scale) {
  const double v = std::round(logical * scale);
  if (std::isnan(v))
    return 0;
  if (v <= static_cast<double>(std::numeric_limits<I>::min()))
    return std::numeric_limits<I>::min();
  if (v >= static_cast<double>(std::numeric_limits<I>::max()))
    return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int32_t to_pixel(double v) {
  return clamp32(static_cast<std::int64_t>(std::isnan(v) ? 0 : std::clamp(std::round(v), -9.0e18, 9.0e18)));
}

}  // namespace

framework::WindowOptions window_options() {
  framework::WindowOptions o;
  o.title = "Voice";
  o.inner_size = framework::Size{orb_width, orb_height};
  o.resizable = false;
  o.decorations = false;
  o.shadow = false;
  o.always_on_top = true;
  o.focus = false;
  o.focusable = false;
  o.visible = false;
  o.skip_taskbar = true;
  o.visible_on_all_workspaces = true;
  o.webview.transparent = true;
  o.webview.focused = false;
  return o;
}

Target target_on(const framework::Monitor& monitor, std::int32_t cx, std::int32_t cy, bool force) {
  const double s = monitor.scale_factor;
  Target t;
  t.width = scaled<std::uint32_t>(orb_width, s);
  t.height = scaled<std::uint32_t>(orb_height, s);
  const std::int64_t m = scaled<std::int32_t>(orb_margin, s);
  const auto& area = monitor.work_area;
  const std::int32_t xmin = clamp32(std::int64_t{area.x} + m);
  const std::int32_t ymin = clamp32(std::int64_t{area.y} + m);
  std::int32_t xt = clamp32(std::int64_t{area.x} + area.width - t.width - m);
  std::int32_t yt = clamp32(std::int64_t{area.y} + area.height - t.height - m);
  xt = std::max(xt, xmin);
  yt = std::max(yt, ymin);
  if (!force && xmin <= cx && cx <= xt && ymin <= cy && cy <= yt) {
    xt = cx;
    yt = cy;
  }
  t.x = xt;
  t.y = yt;
  t.move = xt != cx || yt != cy;
  return t;
}

std::expected<void, std::string> placement(const framework::AppHandle& app, const framework::Window& orb,
                                           bool force) {
  std::optional<framework::Monitor> monitor;
  if (auto main = app.get_window("main"))
    if (auto found = framework::current_monitor(*main); found && *found)
      monitor = **found;
  if (!monitor) {
    auto own = framework::current_monitor(orb);
    if (!own || !*own)
      return {};
    monitor = **own;
  }
  auto at = orb.outer_position();
  if (!at)
    return std::unexpected(std::move(at.error()));
  const Target t = target_on(*monitor, to_pixel(at->x), to_pixel(at->y), force);
  if (!t.move)
    return {};
  return orb.set_position(framework::Position{static_cast<double>(t.x), static_cast<double>(t.y)});
}

runtime::Task<std::expected<void, std::string>> show(framework::AppHandle app) {
  auto guard = co_await orb_lock().lock();
  if (auto orb = app.get_window(label)) {
    if (auto placed = placement(app, *orb, false); !placed)
      co_return placed;
    co_return orb->show();
  }
  auto created =
      app.create_window(std::string(label), framework::WebviewUrl::app(std::string(page)), window_options());
  if (!created)
    co_return std::unexpected(std::string(create_failed_prefix) + created.error());
  // A failed placement leaves the new orb hidden; the next show finds it.
  if (auto placed = placement(app, *created, true); !placed)
    co_return placed;
  co_return created->show();
}

runtime::Task<std::expected<void, std::string>> hide(framework::AppHandle app) {
  auto guard = co_await orb_lock().lock();
  if (auto orb = app.get_window(label))
    co_return orb->hide();
  co_return std::expected<void, std::string>{};
}

namespace {

// The orb's update notice, {"level", "state"} in this order.
struct OrbUpdate {
  double level = 0;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(OrbUpdate, (), (level, state))
constexpr wire::Record wire_traits(const OrbUpdate*) {
  return {.name = "OrbUpdate"};
}

}  // namespace

std::expected<void, std::string> update(const framework::AppHandle& app, double level,
                                        const std::string& state) {
  // Before the orb exists the event reaches nobody.
  return ipc::emit_record(app, update_event, OrbUpdate{level, state}, label);
}

}  // namespace voice_orb
