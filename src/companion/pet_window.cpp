#include "companion/pet_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "companion/voice_handoff.hpp"
#include "framework/window_extras.hpp"

namespace companion_window {

namespace {

// Rounds half away from zero into the signed 32-bit range; not-a-number counts as 0.
std::int64_t round_saturated(double v) {
  if (std::isnan(v))
    return 0;
  const double r = std::round(v);
  constexpr double lo = double(std::numeric_limits<std::int32_t>::min());
  constexpr double hi = double(std::numeric_limits<std::int32_t>::max());
  return std::int64_t(std::clamp(r, lo, hi));
}

std::int32_t saturate(std::int64_t v) {
  return std::int32_t(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::expected<void, std::string> check_lease(const framework::AppHandle& app, std::string_view lease) {
  auto state = states(app).pet.lock();
  if (!state)
    return fail(state_unavailable_text);
  const auto now = clock()->steady_now();
  const PetState& s = **state;
  const bool live = !lease.empty() && lease == s.lease &&
                    (!s.renewed_at || !lease_expired(*s.renewed_at, now, pet_lease_life));
  if (!live)
    return fail(expired_scope_text);
  return {};
}

framework::WindowOptions pet_window_options() {
  framework::WindowOptions o;
  o.title = std::string(pet_title);
  o.inner_size = framework::Size{96, 96};
  o.resizable = false;
  o.visible = false;
  o.decorations = false;
  o.always_on_top = true;
  o.focus = false;
  o.skip_taskbar = true;
  o.visible_on_all_workspaces = true;
  o.shadow = false;
  o.webview.transparent = true;
  o.webview.focused = false;
  return o;
}

std::expected<std::pair<framework::Window, bool>, std::string> ensure_window(
    const framework::AppHandle& app) {
  if (auto existing = app.get_window(pet_label)) {
    auto webview = app.get_webview(pet_label);
    if (!webview)
      return fail("The desktop pet renderer is unavailable");
    if (auto ok = check_requester(*webview, ExpectedWindow::pet); !ok)
      return std::unexpected(std::move(ok.error()));
    return std::pair{*existing, false};
  }
  // Installed before the window exists, so the pet's page can never leave it.
  framework::set_navigation_handler(app, std::string(pet_label), &pet_navigation_handler);
  auto created = app.create_window(std::string(pet_label), framework::WebviewUrl::app(std::string(pet_page)),
                                   pet_window_options());
  if (!created)
    return fail("The desktop pet window could not be created");
  // The window hands itself to the handler, so the handler keeps no handle on the application.
  (void)created->on_window_event([](framework::Window& window, framework::WindowEvent& event) {
    on_pet_window_event(window.app(), event);
  });
  return std::pair{*created, true};
}

PetPlacement pet_placement(const framework::Monitor& monitor, framework::Size outer,
                           framework::Position position, std::uint16_t size, bool expanded,
                           bool created_now) {
  const double s = monitor.scale_factor;
  const double side = double(std::max<std::uint16_t>(size, 80) + 16);
  const double logical_w = expanded ? 324 : side;
  const double logical_h = expanded ? 420 : side;
  const std::int64_t w = round_saturated(logical_w * s);
  const std::int64_t h = round_saturated(logical_h * s);
  const std::int64_t m = round_saturated(20 * s);
  const std::int64_t mx = round_saturated(monitor.area.x), my = round_saturated(monitor.area.y);
  const std::int64_t mw = round_saturated(monitor.area.width), mh = round_saturated(monitor.area.height);
  std::int64_t x, y;
  if (created_now) {
    x = mx + mw - m - w;
    y = my + mh - 3 * m - h;
  } else {
    x = round_saturated(position.x) + round_saturated(outer.width) - w;
    y = round_saturated(position.y) + round_saturated(outer.height) - h;
  }
  x = std::clamp(x, mx + m, std::max(mx + mw - m - w, mx + m));
  y = std::clamp(y, my + m, std::max(my + mh - m - h, my + m));
  return PetPlacement{saturate(x), saturate(y), std::uint32_t(std::max<std::int64_t>(w, 0)),
                      std::uint32_t(std::max<std::int64_t>(h, 0))};
}

std::expected<void, std::string> place_window(const framework::Window& window, std::uint16_t size,
                                              bool expanded, bool created_now) {
  auto monitor = framework::current_monitor(window);
  if (!monitor || !*monitor)
    return fail("The pet display is unavailable");
  // Undecorated and without a shadow, the pet's outer size is its inner size.
  auto outer = window.inner_size();
  if (!outer)
    return fail("The pet size is unavailable");
  auto position = window.outer_position();
  if (!position)
    return fail("The pet position is unavailable");
  const PetPlacement target = pet_placement(**monitor, *outer, *position, size, expanded, created_now);
  if (outer->width != double(target.width) || outer->height != double(target.height))
    if (!window.set_size(framework::Size{double(target.width), double(target.height)}))
      return fail("The desktop pet could not be resized");
  if (position->x != double(target.x) || position->y != double(target.y))
    if (!window.set_position(framework::Position{double(target.x), double(target.y)}))
      return fail("The desktop pet could not be positioned");
  return {};
}

std::expected<void, std::string> show_window(const framework::Window& window) {
  if (auto visible = window.is_visible(); visible && *visible)
    return {};
  if (!window.show())
    return fail("The desktop pet could not be shown");
  return {};
}

std::expected<void, std::string> publish_snapshot(const framework::AppHandle& app) {
  if (!app.get_window(pet_label))
    return {};
  auto webview = app.get_webview(pet_label);
  if (!webview)
    return fail("The desktop pet renderer is unavailable");
  if (auto ok = check_requester(*webview, ExpectedWindow::pet); !ok)
    return ok;
  CompanionWindowSnapshot snap;
  {
    auto state = states(app).pet.lock();
    if (!state)
      return fail(state_unavailable_text);
    snap = snapshot(**state);
  }
  auto script = page_event_script(policy::changed_event, snap);
  if (!script)
    return std::unexpected(std::move(script.error()));
  if (!webview->eval(std::move(*script)))
    return fail("The desktop pet could not receive its update");
  return {};
}

std::expected<framework::Window, std::string> main_window(const framework::AppHandle& app) {
  auto window = app.get_window(main_label);
  if (!window)
    return fail("The main Brevaro window is unavailable");
  return *window;
}

std::expected<void, std::string> deliver_request(const framework::AppHandle& app,
                                                 CompanionWindowRequest request) {
  auto window = main_window(app);
  if (!window)
    return std::unexpected(std::move(window.error()));
  if (auto ok = check_requester(framework::Webview(app, std::string(main_label)), ExpectedWindow::main); !ok)
    return ok;
  auto script = page_event_script(policy::requested_event, request);
  if (!script)
    return std::unexpected(std::move(script.error()));
  if (!window->eval(std::move(*script)))
    return fail("The main window could not receive the pet action");
  return {};
}

std::expected<void, std::string> hide_window(const framework::AppHandle& app, PetLogEvent event) {
  // First, so that its flags show the state as it was.
  log_event(app, event);
  {
    auto state = states(app).pet.lock();
    if (!state)
      return fail(state_unavailable_text);
    (*state)->clear();
  }
  auto window = app.get_window(pet_label);
  if (!window)
    return {};
  // The page sees the cleared snapshot before it disappears.
  (void)publish_snapshot(app);
  if (!window->hide())
    return fail("The desktop pet could not be hidden");
  if (auto visible = window->is_visible(); !visible || *visible)
    return fail("The desktop pet is still visible");
  return {};
}

void on_pet_window_event(const framework::AppHandle& app, framework::WindowEvent& event) {
  if (event.kind() == framework::WindowEvent::Kind::close_requested) {
    // The pet is never closed, only hidden: the main window owns it and is told.
    event.prevent_close();
    std::string lease;
    if (auto state = states(app).pet.lock())
      lease = (*state)->lease;
    (void)deliver_request(app, CompanionWindowRequest{std::move(lease), policy::action::Hide{}});
    (void)hide_window(app, PetLogEvent::UserHide);
  } else if (event.kind() == framework::WindowEvent::Kind::destroyed) {
    log_event(app, PetLogEvent::WindowDestroyed);
    if (auto state = states(app).pet.lock())
      (*state)->clear();
  }
}

void hide_pet(const framework::AppHandle& app) {
  CompanionStates& s = states(app);
  if (auto intent = s.voice_intent.lock())
    (*intent)->scope.reset();
  if (auto voice = s.voice_background.lock())
    **voice = VoiceBackgroundState{};
  (void)hide_window(app, PetLogEvent::Shutdown);
  if (auto window = app.get_window(pet_label))
    (void)window->destroy();
}

}  // namespace companion_window
