// The framework core's own facilities as the pages call them: "plugin:event|…", "plugin:window|…",
// "plugin:webview|…", "plugin:path|…" and "plugin:app|…". Commands the application never grants to a
// page answer that they are not supported here.

#include <fmt/core.h>
#include <boost/json.hpp>

#include "framework/core.hpp"

namespace framework::detail {

namespace {

namespace json = boost::json;

const Json* arg(const Invoke& invoke, std::string_view key) {
  const auto* obj = invoke.args().if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

std::optional<std::string> string_arg(const Invoke& invoke, std::string_view key) {
  const Json* v = arg(invoke, key);
  if (v && v->is_string())
    return std::string(v->as_string());
  return std::nullopt;
}

std::optional<double> number(const Json& v) {
  if (v.is_double())
    return v.as_double();
  if (v.is_int64())
    return static_cast<double>(v.as_int64());
  if (v.is_uint64())
    return static_cast<double>(v.as_uint64());
  return std::nullopt;
}

// A size in any of the forms pages send: {width,height}, {"Logical":{…}}, {"Physical":{…}} or
// {"type":…, "data":{…}}.
std::optional<Size> size_value(const Json* v) {
  if (!v || !v->is_object())
    return std::nullopt;
  const auto& o = v->as_object();
  for (std::string_view wrap : {"Logical", "Physical", "data"})
    if (const Json* inner = o.if_contains(wrap))
      return size_value(inner);
  const Json* w = o.if_contains("width");
  const Json* h = o.if_contains("height");
  if (!w || !h)
    return std::nullopt;
  auto wn = number(*w), hn = number(*h);
  if (!wn || !hn)
    return std::nullopt;
  return Size{*wn, *hn};
}

void answer(const Invoke& invoke, const std::expected<void, std::string>& r) {
  if (r)
    invoke.resolver().resolve(nullptr);
  else
    invoke.resolver().reject(r.error());
}

template <typename T>
void answer_value(const Invoke& invoke, const std::expected<T, std::string>& r) {
  if (r)
    invoke.resolver().resolve(Json(*r));
  else
    invoke.resolver().reject(r.error());
}

std::string not_supported(std::string_view facility, std::string_view command) {
  return fmt::format("plugin:{}|{} is not supported on this platform", facility, command);
}

bool window_command(AppCore& core, Invoke& invoke) {
  const std::string& cmd = invoke.command();
  std::string label = string_arg(invoke, "label").value_or(invoke.message().window_label);
  // A page acts on its own window only: no grant names the windows it may act on, so a page granted
  // "close" could otherwise close every window of the application.
  if (cmd != "get_all_windows" && label != invoke.message().window_label) {
    invoke.resolver().reject(fmt::format("Command plugin:window|{} not allowed by ACL", cmd));
    return true;
  }
  Window w(invoke.app(), label);
  if (cmd == "get_all_windows") {
    json::array labels;
    for (auto& s : core.window_snapshots())
      labels.emplace_back(s.label);
    invoke.resolver().resolve(std::move(labels));
  } else if (cmd == "show") {
    answer(invoke, w.show());
  } else if (cmd == "hide") {
    answer(invoke, w.hide());
  } else if (cmd == "center") {
    answer(invoke, w.center());
  } else if (cmd == "close") {
    answer(invoke, w.request_close());
  } else if (cmd == "is_focused") {
    answer_value(invoke, w.is_focused());
  } else if (cmd == "is_maximized") {
    answer_value(invoke, w.is_maximized());
  } else if (cmd == "maximize") {
    answer(invoke, w.maximize());
  } else if (cmd == "minimize") {
    answer(invoke, w.minimize());
  } else if (cmd == "unmaximize") {
    answer(invoke, w.unmaximize());
  } else if (cmd == "unminimize") {
    answer(invoke, w.unminimize());
  } else if (cmd == "toggle_maximize") {
    answer(invoke, w.toggle_maximize());
  } else if (cmd == "internal_toggle_maximize") {
    // The title-bar double click: only a resizable window changes.
    auto snap = w.snapshot();
    if (!snap)
      invoke.resolver().reject(snap.error());
    else if (snap->resizable)
      answer(invoke, w.toggle_maximize());
    else
      invoke.resolver().resolve(nullptr);
  } else if (cmd == "set_focus") {
    answer(invoke, w.set_focus());
  } else if (cmd == "start_dragging") {
    answer(invoke, w.start_dragging());
  } else if (cmd == "set_size") {
    auto size = size_value(arg(invoke, "value"));
    if (!size)
      invoke.resolver().reject("invalid args `value` for command `set_size`: expected a size");
    else
      answer(invoke, w.set_size(*size));
  } else if (cmd == "set_theme") {
    const Json* v = arg(invoke, "value");
    std::optional<Theme> theme;
    if (v && v->is_string() && v->as_string() == "light")
      theme = Theme::light;
    else if (v && v->is_string() && v->as_string() == "dark")
      theme = Theme::dark;
    else if (v && !v->is_null()) {
      invoke.resolver().reject(
          "invalid args `value` for command `set_theme`: expected \"light\", \"dark\" or null");
      return true;
    }
    answer(invoke, w.set_theme(theme));
  } else {
    invoke.resolver().reject(not_supported("window", cmd));
  }
  return true;
}

bool event_command(Invoke& invoke) {
  const std::string& cmd = invoke.command();
  if (cmd == "listen") {
    // Pages receive events through their backend; the id lets the page unlisten.
    auto event = string_arg(invoke, "event");
    if (!event) {
      invoke.resolver().reject("invalid args `event` for command `listen`: expected a string");
      return true;
    }
    invoke.resolver().resolve(invoke.app().core().next_id());
  } else if (cmd == "unlisten") {
    invoke.resolver().resolve(nullptr);
  } else if (cmd == "emit" || cmd == "emit_to") {
    auto event = string_arg(invoke, "event");
    if (!event) {
      invoke.resolver().reject(fmt::format("invalid args `event` for command `{}`: expected a string", cmd));
      return true;
    }
    std::optional<std::string> target;
    if (cmd == "emit_to") {
      const Json* t = arg(invoke, "target");
      if (t && t->is_string()) {
        target = std::string(t->as_string());
      } else if (t && t->is_object() && t->as_object().contains("label") &&
                 t->as_object().at("label").is_string()) {
        target = std::string(t->as_object().at("label").as_string());
      }
    }
    const Json* payload = arg(invoke, "payload");
    invoke.app().emit_from_page(invoke.message().webview_label, *event, payload ? *payload : Json(nullptr),
                                std::move(target));
    invoke.resolver().resolve(nullptr);
  } else {
    invoke.resolver().reject(not_supported("event", cmd));
  }
  return true;
}

bool webview_command(Invoke& invoke) {
  const std::string& cmd = invoke.command();
  std::string label = string_arg(invoke, "label").value_or(invoke.message().webview_label);
  // As with windows, a page zooms its own webview only.
  if (cmd == "set_webview_zoom" && label != invoke.message().webview_label) {
    invoke.resolver().reject(fmt::format("Command plugin:webview|{} not allowed by ACL", cmd));
    return true;
  }
  if (cmd == "set_webview_zoom") {
    const Json* v = arg(invoke, "value");
    auto factor = v ? number(*v) : std::nullopt;
    if (!factor) {
      invoke.resolver().reject("invalid args `value` for command `set_webview_zoom`: expected a number");
      return true;
    }
    answer(invoke, Webview(invoke.app(), label).set_zoom(*factor));
  } else if (cmd == "get_all_webviews") {
    json::array out;
    for (auto& wv : invoke.app().core().webview_snapshots())
      out.push_back(json::object{{"label", wv.label}, {"windowLabel", wv.window_label}});
    invoke.resolver().resolve(std::move(out));
  } else {
    invoke.resolver().reject(not_supported("webview", cmd));
  }
  return true;
}

bool path_command(Invoke& invoke) {
  const std::string& cmd = invoke.command();
  if (cmd == "resolve_directory") {
    const Json* d = arg(invoke, "directory");
    auto n = d ? number(*d) : std::nullopt;
    if (!n || *n < 1 || *n > 23 || *n != static_cast<int>(*n)) {
      invoke.resolver().reject(
          "invalid args `directory` for command `resolve_directory`: unknown base directory");
      return true;
    }
    auto dir = static_cast<BaseDirectory>(static_cast<int>(*n));
    auto path = string_arg(invoke, "path");
    auto r = path && !path->empty() ? invoke.app().path().resolve(dir, *path) : invoke.app().path().base(dir);
    if (r)
      invoke.resolver().resolve(Json(r->string()));
    else
      invoke.resolver().reject(r.error());
  } else {
    invoke.resolver().reject(not_supported("path", cmd));
  }
  return true;
}

bool app_command(Invoke& invoke) {
  const std::string& cmd = invoke.command();
  const Context& ctx = invoke.app().context();
  if (cmd == "version")
    invoke.resolver().resolve(Json(ctx.version));
  else if (cmd == "name")
    invoke.resolver().resolve(Json(ctx.product_name));
  else if (cmd == "identifier")
    invoke.resolver().resolve(Json(ctx.identifier));
  else
    invoke.resolver().reject(not_supported("app", cmd));
  return true;
}

}  // namespace

bool AppCore::core_facility(std::string_view facility, Invoke& invoke) {
  if (facility == "window")
    return window_command(*this, invoke);
  if (facility == "event")
    return event_command(invoke);
  if (facility == "webview")
    return webview_command(invoke);
  if (facility == "path")
    return path_command(invoke);
  if (facility == "app")
    return app_command(invoke);
  if (facility == "image" || facility == "menu" || facility == "tray" || facility == "resources") {
    invoke.resolver().reject(not_supported(facility, invoke.command()));
    return true;
  }
  return false;
}

}  // namespace framework::detail
