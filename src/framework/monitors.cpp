// The desktop's displays.

#include "framework/monitors.hpp"

#include "base/result.hpp"
#include "framework/core.hpp"

namespace framework {
namespace {

bool contains(const PhysicalRect& r, double x, double y) {
  return x >= r.x && y >= r.y && x < static_cast<double>(r.x) + r.width &&
         y < static_cast<double>(r.y) + r.height;
}

}  // namespace

Monitor default_monitor() {
  return {
      .name = "headless-1", .area = {0, 0, 1920, 1080}, .work_area = {0, 0, 1920, 1040}, .scale_factor = 1.0};
}

std::vector<Monitor> monitors(const AppHandle& app) {
  return app.core().monitors();
}

void set_monitors(const AppHandle& app, std::vector<Monitor> monitors) {
  app.core().set_monitors(std::move(monitors));
}

std::expected<std::optional<Monitor>, std::string> current_monitor(const Window& window) {
  auto snap = window.app().core().window_snapshot(window.label());
  if (!snap)
    return base::fail(detail::kWindowNotFound);
  const auto all = monitors(window.app());
  const double cx = snap->position.x + snap->size.width / 2;
  const double cy = snap->position.y + snap->size.height / 2;
  for (const auto& m : all)
    if (contains(m.area, cx, cy))
      return m;
  for (const auto& m : all)
    if (contains(m.area, snap->position.x, snap->position.y))
      return m;
  return std::optional<Monitor>{};
}

}  // namespace framework
