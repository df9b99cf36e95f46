#include "framework_webkitgtk/window_background.hpp"

#include <string>

#include <fmt/core.h>

namespace framework_webkitgtk {

void match_window_to_page(GtkWidget* window, WebKitWebView* view) {
  GdkRGBA colour{};
  webkit_web_view_get_background_color(view, &colour);
  if (colour.alpha < 1.0)
    return;
  auto channel = [](double v) { return int(v * 255.0 + 0.5); };
  const std::string css = fmt::format("window {{ background-color: rgb({},{},{}); }}", channel(colour.red),
                                      channel(colour.green), channel(colour.blue));
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, css.c_str(), gssize(css.size()), nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);  // the style context holds it
}

}  // namespace framework_webkitgtk
