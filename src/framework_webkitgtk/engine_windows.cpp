// The engine's windows: a GTK window for each of the framework's, made from its record, kept in step
// with it both ways (what the program asks is applied, what the window manager does is reported),
// closed with it; and the program's dialogs.

#include "framework_webkitgtk/engine.hpp"

#include <algorithm>
#include <utility>

#include "framework_webkitgtk/gtk_dialogs.hpp"
#include "framework_webkitgtk/window_background.hpp"

namespace framework_webkitgtk {

void Engine::window_notice(const framework::WindowNotice& notice) {
  auto self = shared_from_this();
  on_gtk([self, notice] {
    if (notice.op == "created")
      self->create_window(notice.label);
    else if (notice.op == "closed")
      self->closed(notice.label);
    else if (notice.op == "navigated")
      self->navigated(notice.label, notice.url);
    else if (notice.op == "shown" || notice.op == "hidden" || notice.op == "focused")
      self->apply_window(notice.label);
  });
}

void Engine::window_changed(std::string_view label) {
  auto self = shared_from_this();
  on_gtk([self, label = std::string(label)] { self->apply_window(label); });
}

void Engine::create_window(const std::string& label) {
  auto core = host();
  if (!core || windows_.contains(label))
    return view_settled(label);
  auto snap = core->window_snapshot(label);
  auto webview = core->webview_snapshot(label);
  if (!snap || !webview)
    return view_settled(label);  // closed again before we got to it
  auto win = std::make_unique<EngineWindow>();
  win->engine = this;
  win->label = label;
  win->toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(win->toplevel), label.c_str());
  win->overlay = gtk_overlay_new();
  win->child_layer = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(win->toplevel), win->overlay);
  auto view = make_view(label, label, *webview, false);
  match_window_to_page(win->toplevel, view->web_view);
  gtk_container_add(GTK_CONTAINER(win->overlay), GTK_WIDGET(view->web_view));
  gtk_overlay_add_overlay(GTK_OVERLAY(win->overlay), win->child_layer);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(win->overlay), win->child_layer, TRUE);
  gtk_widget_show_all(win->overlay);

  GtkWindow* gtk_window = GTK_WINDOW(win->toplevel);
  gtk_window_set_title(gtk_window, snap->title.c_str());
  win->applied.title = snap->title;
  gtk_window_set_default_size(gtk_window, int(snap->size.width), int(snap->size.height));
  win->applied.size = snap->size;
  gtk_window_move(gtk_window, int(snap->position.x), int(snap->position.y));
  win->applied.position = snap->position;
  gtk_window_set_decorated(gtk_window, snap->decorations);
  win->applied.decorations = snap->decorations;
  win->applied.resizable = snap->resizable;
  win->applied.min_size = snap->min_inner_size;
  set_size_hints(*win, snap->size);
  // What only the creation asks for, from the window's options.
  if (auto options = core->window_options(label)) {
    gtk_window_set_keep_above(gtk_window, options->always_on_top);
    gtk_window_set_skip_taskbar_hint(gtk_window, options->skip_taskbar);
    gtk_window_set_deletable(gtk_window, options->closable);
    if (options->visible_on_all_workspaces)
      gtk_window_stick(gtk_window);
    if (!options->focusable)
      never_take_focus(win->toplevel);
    if (options->parent)
      if (auto owner = windows_.find(*options->parent); owner != windows_.end())
        gtk_window_set_transient_for(gtk_window, GTK_WINDOW(owner->second->toplevel));
  }
  g_signal_connect(win->toplevel, "delete-event", G_CALLBACK(&Engine::on_delete), win.get());
  g_signal_connect(win->toplevel, "configure-event", G_CALLBACK(&Engine::on_configure), win.get());
  g_signal_connect(win->toplevel, "window-state-event", G_CALLBACK(&Engine::on_window_state), win.get());
  g_signal_connect(win->toplevel, "focus-in-event", G_CALLBACK(&Engine::on_focus_in), win.get());
  g_signal_connect(win->toplevel, "focus-out-event", G_CALLBACK(&Engine::on_focus_out), win.get());
  EngineWindow& ref = *win;
  windows_.emplace(label, std::move(win));
  views_.emplace(label, std::move(view));
  load(*views_.at(label), webview->url);
  apply_window_state(ref, *snap);
  view_settled(label);
}

// A window that may not be resized keeps its size through the hints (minimum = maximum = its size),
// not through the toolkit's own switch: that one sizes the window to its content's natural size,
// which for a web view is not the size asked for (a 272 x 76 window would come out 272 x 200).
void Engine::set_size_hints(EngineWindow& win, const framework::Size& size) {
  const AppliedState& applied = win.applied;
  GdkGeometry hints{};
  GdkWindowHints mask = GdkWindowHints(0);
  if (!applied.resizable) {
    hints.min_width = hints.max_width = std::max(1, int(size.width));
    hints.min_height = hints.max_height = std::max(1, int(size.height));
    mask = GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
  } else if (applied.min_size) {
    hints.min_width = int(applied.min_size->width);
    hints.min_height = int(applied.min_size->height);
    mask = GDK_HINT_MIN_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(win.toplevel), nullptr, &hints, mask);
}

void Engine::apply_window(const std::string& label) {
  auto core = host();
  auto it = windows_.find(label);
  if (!core || it == windows_.end())
    return;
  auto snap = core->window_snapshot(label);
  if (!snap)
    return;
  apply_window_state(*it->second, *snap);
}

void Engine::apply_window_state(EngineWindow& win, const framework::WindowSnapshot& snap) {
  GtkWindow* gtk_window = GTK_WINDOW(win.toplevel);
  AppliedState& applied = win.applied;
  if (snap.title != applied.title) {
    gtk_window_set_title(gtk_window, snap.title.c_str());
    applied.title = snap.title;
  }
  if (snap.decorations != applied.decorations) {
    gtk_window_set_decorated(gtk_window, snap.decorations);
    applied.decorations = snap.decorations;
  }
  if (snap.min_inner_size != applied.min_size || snap.resizable != applied.resizable ||
      (!snap.resizable && !(snap.size == applied.size))) {
    applied.min_size = snap.min_inner_size;
    applied.resizable = snap.resizable;
    // The hints of a window that may not be resized follow its size.
    set_size_hints(win, snap.size);
  }
  if (!(snap.size == applied.size)) {
    // Asked for while the window is shown maximised or full screen, the size would be lost: the window
    // manager ignores it and GTK does not ask for the same size twice.
    if (win.shown_maximized || win.shown_fullscreen) {
      win.size_after_restore = snap.size;
    } else {
      gtk_window_resize(gtk_window, std::max(1, int(snap.size.width)), std::max(1, int(snap.size.height)));
      win.size_after_restore.reset();
    }
    applied.size = snap.size;
  }
  if (!(snap.position == applied.position)) {
    gtk_window_move(gtk_window, int(snap.position.x), int(snap.position.y));
    applied.position = snap.position;
  }
  if (snap.maximized != applied.maximized) {
    snap.maximized ? gtk_window_maximize(gtk_window) : gtk_window_unmaximize(gtk_window);
    applied.maximized = snap.maximized;
  }
  if (snap.fullscreen != applied.fullscreen) {
    snap.fullscreen ? gtk_window_fullscreen(gtk_window) : gtk_window_unfullscreen(gtk_window);
    applied.fullscreen = snap.fullscreen;
  }
  if (snap.visible != applied.visible) {
    if (snap.visible)
      gtk_widget_show(win.toplevel);
    else
      gtk_widget_hide(win.toplevel);
    applied.visible = snap.visible;
  }
  if (snap.minimized != applied.minimized) {
    snap.minimized ? gtk_window_iconify(gtk_window) : gtk_window_deiconify(gtk_window);
    applied.minimized = snap.minimized;
  }
  if (snap.visible && snap.focused && !applied.focused) {
    gtk_window_present(gtk_window);
    applied.focused = true;
  } else if (!snap.focused) {
    applied.focused = false;
  }
}

void Engine::closed(const std::string& label) {
  if (auto it = windows_.find(label); it != windows_.end()) {
    auto win = std::move(it->second);
    windows_.erase(it);
    // The window's webviews go with it.
    std::vector<std::string> gone;
    for (auto view_it = views_.begin(); view_it != views_.end();)
      if (view_it->second->window_label == label) {
        g_signal_handlers_disconnect_by_data(view_it->second->web_view, view_it->second.get());
        g_signal_handlers_disconnect_by_data(view_it->second->content_manager, view_it->second.get());
        gone.push_back(view_it->first);
        set_view_shown(view_it->first, std::nullopt);
        view_it = views_.erase(view_it);
      } else {
        ++view_it;
      }
    destroy_window(*win);
    for (const auto& view_label : gone)
      view_settled(view_label);
    view_settled(label);
    return;
  }
  if (auto view_it = views_.find(label); view_it != views_.end()) {
    auto view = std::move(view_it->second);
    views_.erase(view_it);
    set_view_shown(label, std::nullopt);
    g_signal_handlers_disconnect_by_data(view->web_view, view.get());
    g_signal_handlers_disconnect_by_data(view->content_manager, view.get());
    gtk_widget_destroy(GTK_WIDGET(view->web_view));
  }
  view_settled(label);
}

void Engine::destroy_window(EngineWindow& win) {
  if (win.destroying)
    return;
  win.destroying = true;
  set_shown(win.label, std::nullopt);
  g_signal_handlers_disconnect_by_data(win.toplevel, &win);
  for (auto& [label, view] : views_)
    if (view->window_label == win.label) {
      g_signal_handlers_disconnect_by_data(view->web_view, view.get());
      g_signal_handlers_disconnect_by_data(view->content_manager, view.get());
    }
  gtk_widget_destroy(win.toplevel);
}

// The window's signals, all on the GTK thread.

gboolean Engine::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<EngineWindow*>(data);
  if (auto core = win->engine->host())
    (void)core->request_close(win->label);
  return TRUE;  // the framework decides; it destroys the window when nobody keeps it open
}

gboolean Engine::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* win = static_cast<EngineWindow*>(data);
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  const framework::Size size{double(width), double(height)};
  const framework::Position position{double(x), double(y)};
  win->engine->set_shown(win->label, framework::ShownBounds{size, position});
  auto core = win->engine->host();
  if (!core)
    return FALSE;
  // The restored bounds stay as they were while the window is maximised or full screen (asked for or
  // still shown), and while a size asked for meanwhile waits for the window to be restored.
  if (win->applied.maximized || win->applied.fullscreen || win->shown_maximized || win->shown_fullscreen ||
      win->size_after_restore)
    return FALSE;
  const bool resized = !(size == win->applied.size);
  const bool moved = !(position == win->applied.position);
  if (!resized && !moved)
    return FALSE;
  win->applied.size = size;
  win->applied.position = position;
  (void)core->change_window_state(
      win->label, [&](framework::WindowSnapshot& snap) -> std::optional<framework::WindowEvent> {
        snap.size = size;
        snap.position = position;
        if (resized) {
          framework::WindowEvent event(framework::WindowEvent::Kind::resized);
          event.size = size;
          return event;
        }
        framework::WindowEvent event(framework::WindowEvent::Kind::moved);
        event.position = position;
        return event;
      });
  return FALSE;
}

void Engine::set_shown(const std::string& label, std::optional<framework::ShownBounds> bounds) {
  std::lock_guard lock(shown_mutex_);
  if (bounds)
    shown_[label] = *bounds;
  else
    shown_.erase(label);
}

std::optional<framework::ShownBounds> Engine::shown_bounds(std::string_view label) const {
  std::lock_guard lock(shown_mutex_);
  if (auto it = shown_.find(label); it != shown_.end())
    return it->second;
  return std::nullopt;
}

gboolean Engine::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* win = static_cast<EngineWindow*>(data);
  auto core = win->engine->host();
  if (!core)
    return FALSE;
  const auto state = event->new_window_state;
  const bool maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  const bool fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  const bool minimized = state & GDK_WINDOW_STATE_ICONIFIED;
  win->shown_maximized = maximized;
  win->shown_fullscreen = fullscreen;
  if (!maximized && !fullscreen && win->size_after_restore) {
    const auto size = *std::exchange(win->size_after_restore, std::nullopt);
    gtk_window_resize(GTK_WINDOW(win->toplevel), std::max(1, int(size.width)), std::max(1, int(size.height)));
  }
  AppliedState& applied = win->applied;
  if (maximized == applied.maximized && fullscreen == applied.fullscreen && minimized == applied.minimized)
    return FALSE;
  applied.maximized = maximized;
  applied.fullscreen = fullscreen;
  applied.minimized = minimized;
  (void)core->change_window_state(
      win->label, [&](framework::WindowSnapshot& snap) -> std::optional<framework::WindowEvent> {
        snap.maximized = maximized;
        snap.fullscreen = fullscreen;
        snap.minimized = minimized;
        return std::nullopt;
      });
  return FALSE;
}

void Engine::focus_changed(EngineWindow* win, bool focused) {
  auto core = win->engine->host();
  if (!core || win->applied.focused == focused)
    return;
  win->applied.focused = focused;
  (void)core->change_window_state(
      win->label, [&](framework::WindowSnapshot& snap) -> std::optional<framework::WindowEvent> {
        if (snap.focused == focused)
          return std::nullopt;
        snap.focused = focused;
        framework::WindowEvent event(framework::WindowEvent::Kind::focused);
        event.focused = focused;
        return event;
      });
}

gboolean Engine::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  focus_changed(static_cast<EngineWindow*>(data), true);
  return FALSE;
}

gboolean Engine::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  focus_changed(static_cast<EngineWindow*>(data), false);
  return FALSE;
}

void Engine::show_dialog(const framework::DialogRequest& request, framework::DialogAnswer answer) {
  auto shared = std::make_shared<framework::DialogAnswer>(std::move(answer));
  // Without a display nobody can see a dialog, let alone answer it.
  if (display_lost_.load()) {
    (*shared)(nullptr);
    return;
  }
  const bool queued = on_gtk([request, shared] {
    // A window of its own, tied to none of ours: the program's dialogs (a window that stopped
    // rendering, an exit that failed, a save) must stay answerable whatever state its windows are
    // in, and must not hold a window's input while they wait.
    show_gtk_dialog(nullptr, request, std::move(*shared));
  });
  if (!queued)
    (*shared)(nullptr);  // the program is ending: nobody can answer
}

}  // namespace framework_webkitgtk
