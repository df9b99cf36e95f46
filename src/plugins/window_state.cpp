#include "plugins/window_state.hpp"

#include <fmt/core.h>
#include <boost/json.hpp>

#include "base/files.hpp"
#include "logging/logging.hpp"
#include "plugins/common.hpp"

namespace plugins::window_state {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::size_t kMaxStateFile = 4 * 1024 * 1024;
constexpr std::string_view kTarget = "plugins::window_state";

namespace {
double num(const json::object& o, std::string_view k, double fallback) {
  const json::value* v = o.if_contains(k);
  if (!v)
    return fallback;
  if (v->is_double())
    return v->as_double();
  if (v->is_int64())
    return static_cast<double>(v->as_int64());
  if (v->is_uint64())
    return static_cast<double>(v->as_uint64());
  return fallback;
}
bool flag(const json::object& o, std::string_view k, bool fallback) {
  const json::value* v = o.if_contains(k);
  return v && v->is_bool() ? v->as_bool() : fallback;
}
}  // namespace

Tracker::Tracker(fs::path file, Options options) : file_(std::move(file)), options_(std::move(options)) {
  // A missing or damaged file means no remembered state; it is replaced at the next save. So does a
  // link, or a file another user owns or may write: what it holds is not ours.
  auto text = base::read_private_file(file_, kMaxStateFile);
  if (!text) {
    if (text.error().kind == base::FileErrorKind::untrusted ||
        text.error().kind == base::FileErrorKind::symlink)
      LOG_WARN_WITH(kTarget, logging::fields("reason", text.error().message),
                    "The window-state file is not trusted; no window state is restored");
    return;
  }
  boost::system::error_code ec;
  auto v = json::parse(*text, ec);
  if (ec || !v.is_object())
    return;
  for (auto& [label, entry] : v.as_object()) {
    if (!entry.is_object())
      continue;
    auto& o = entry.as_object();
    WindowState s;
    s.width = num(o, "width", 0);
    s.height = num(o, "height", 0);
    s.x = num(o, "x", 0);
    s.y = num(o, "y", 0);
    s.maximized = flag(o, "maximized", false);
    s.visible = flag(o, "visible", true);
    s.decorated = flag(o, "decorated", true);
    s.fullscreen = flag(o, "fullscreen", false);
    cache_.emplace(std::string(label), s);
  }
}

bool Tracker::tracked(const std::string& label) const {
  if (options_.denylist.contains(label))
    return false;
  return !options_.filter || options_.filter(label);
}

void Tracker::remember(const framework::Window& window, std::uint32_t flags) {
  if (!tracked(window.label()))
    return;
  auto snap = window.snapshot();
  if (!snap)
    return;
  std::lock_guard lock(mutex_);
  auto& s = cache_[window.label()];
  // The snapshot's bounds are the restored ones (maximising does not change them), so a maximised
  // window is remembered with the size and place it returns to.
  if ((flags & kSize) && snap->size.width > 0 && snap->size.height > 0) {
    s.width = snap->size.width;
    s.height = snap->size.height;
  }
  if (flags & kPosition) {
    s.x = snap->position.x;
    s.y = snap->position.y;
  }
  if (flags & kMaximized)
    s.maximized = snap->maximized;
  if (flags & kVisible)
    s.visible = snap->visible;
  if (flags & kDecorations)
    s.decorated = snap->decorations;
  if (flags & kFullscreen)
    s.fullscreen = snap->fullscreen;
}

std::optional<WindowState> Tracker::state_of(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(label);
  if (it == cache_.end())
    return std::nullopt;
  return it->second;
}

void Tracker::restore(const framework::Window& window, std::uint32_t flags) const {
  if (!tracked(window.label()))
    return;
  auto s = state_of(window.label());
  if (!s)
    return;
  if ((flags & kSize) && s->width > 0 && s->height > 0)
    (void)window.set_size({s->width, s->height});
  if (flags & kPosition)
    (void)window.set_position({s->x, s->y});
  if ((flags & kMaximized) && s->maximized)
    (void)window.maximize();
  if ((flags & kFullscreen) && s->fullscreen)
    (void)window.set_fullscreen(true);
  if (flags & kDecorations)
    (void)window.set_decorations(s->decorated);
  if (flags & kVisible)
    (void)(s->visible ? window.show() : window.hide());
}

std::expected<void, std::string> Tracker::save_all(const framework::AppHandle& app, std::uint32_t flags) {
  for (auto& w : app.windows())
    remember(w, flags);
  json::object out;
  {
    std::lock_guard lock(mutex_);
    for (auto& [label, s] : cache_)
      out[label] = json::object{{"width", s.width},
                                {"height", s.height},
                                {"x", s.x},
                                {"y", s.y},
                                {"maximized", s.maximized},
                                {"visible", s.visible},
                                {"decorated", s.decorated},
                                {"fullscreen", s.fullscreen}};
  }
  if (auto made = base::create_private_dir(file_.parent_path(), false); !made)
    return std::unexpected(fmt::format("failed to save the window state: {}", made.error().message));
  if (auto r = base::atomic_replace(file_, json::serialize(out)); !r)
    return std::unexpected(fmt::format("failed to save the window state: {}", r.error().message));
  return {};
}

std::expected<void, std::string> save_window_state(const framework::AppHandle& app, std::uint32_t flags) {
  const auto t = app.try_state<Tracker>();
  if (!t)
    return std::unexpected("the window-state facility is not registered");
  return t->save_all(app, flags);
}

std::expected<void, std::string> Plugin::initialize(framework::AppHandle& app, const framework::Json&) {
  auto dir = app.path().app_config_dir();
  if (!dir)
    return std::unexpected(dir.error());
  app.manage_with<Tracker>(*dir / options_.filename, options_);
  return {};
}

void Plugin::on_window_ready(framework::Window& window) {
  if (const auto t = window.app().try_state<Tracker>())
    t->restore(window, options_.flags);
}

void Plugin::on_window_event(framework::Window& window, framework::WindowEvent& event) {
  const auto t = window.app().try_state<Tracker>();
  if (!t)
    return;
  using K = framework::WindowEvent::Kind;
  // The window is still there while its close is being asked for; afterwards it is gone.
  if (event.kind() == K::close_requested || event.kind() == K::resized || event.kind() == K::moved)
    t->remember(window, options_.flags);
}

void Plugin::on_event(framework::AppHandle& app, framework::RunEvent& event) {
  if (event.kind() != framework::RunEvent::Kind::exit)
    return;
  if (const auto t = app.try_state<Tracker>()) {
    if (auto r = t->save_all(app, options_.flags); !r)
      std::fprintf(stderr, "%s\n", r.error().c_str());
  }
}

bool Plugin::on_invoke(framework::Invoke& invoke) {
  const std::string& cmd = invoke.command();
  if (cmd != "filename" && cmd != "restore_state" && cmd != "save_window_state")
    return false;
  invoke.resolver().reject(detail::not_supported("window-state", cmd));
  return true;
}

}  // namespace plugins::window_state
