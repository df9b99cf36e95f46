#pragma once
// A GTK window with one webview on the tests' display, and waits for its page.

#include <webkit2/webkit2.h>

#include <string>

#include "gtk_rig.hpp"

namespace gtkrig {

class WebviewWindow {
 public:
  WebviewWindow(int width, int height) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED)
                         ++static_cast<WebviewWindow*>(self)->loads_;
                     }),
                     this);
    gtk_widget_show_all(window_);
  }
  ~WebviewWindow() { gtk_widget_destroy(window_); }
  WebviewWindow(const WebviewWindow&) = delete;
  WebviewWindow& operator=(const WebviewWindow&) = delete;

  WebKitWebView* view() const { return view_; }

  // Shows `html` and waits until it finished loading.
  bool show_html(const std::string& html) {
    const int before = loads_;
    webkit_web_view_load_html(view_, html.c_str(), "http://127.0.0.1/");
    return pump_until([&] { return loads_ > before; });
  }
  bool load(const std::string& uri) {
    const int before = loads_;
    webkit_web_view_load_uri(view_, uri.c_str());
    return pump_until([&] { return loads_ > before; });
  }

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int loads_ = 0;
};

}  // namespace gtkrig
