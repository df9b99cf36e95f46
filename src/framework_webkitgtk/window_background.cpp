#include "framework_webkitgtk/window_background.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace framework_webkitgtk {

namespace {

void add_css(GtkWidget* window, const std::string& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, css.c_str(), gssize(css.size()), nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);  // the style context holds it
}

#ifdef GDK_WINDOWING_X11
// The toolkit offers WM_TAKE_FOCUS on every window it makes, and answers the window manager's offer
// by taking the focus: a window that may not have it offers nothing.
void drop_take_focus(GtkWidget* window, gpointer) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window))
    return;
  Display* display = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk_window));
  const ::Window xid = gdk_x11_window_get_xid(gdk_window);
  Atom* protocols = nullptr;
  int count = 0;
  if (!XGetWMProtocols(display, xid, &protocols, &count))
    return;
  const Atom take_focus =
      gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdk_window), "WM_TAKE_FOCUS");
  std::vector<Atom> kept(protocols, protocols + count);
  XFree(protocols);
  std::erase(kept, take_focus);
  if (int(kept.size()) != count)
    XSetWMProtocols(display, xid, kept.data(), int(kept.size()));
}
#endif

}  // namespace

void match_window_to_page(GtkWidget* window, WebKitWebView* view) {
  GdkRGBA colour{};
  webkit_web_view_get_background_color(view, &colour);
  if (colour.alpha < 1.0) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    add_css(window, "window { background-color: transparent; }");
    return;
  }
  auto channel = [](double v) { return int(v * 255.0 + 0.5); };
  add_css(window, fmt::format("window {{ background-color: rgb({},{},{}); }}", channel(colour.red),
                              channel(colour.green), channel(colour.blue)));
}

void never_take_focus(GtkWidget* window) {
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
#ifdef GDK_WINDOWING_X11
  g_signal_connect_after(window, "realize", G_CALLBACK(&drop_take_focus), nullptr);
#endif
}

}  // namespace framework_webkitgtk
