#pragma once
// A window's own background, matched to its page's.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace framework_webkitgtk {

// Until a page's first frame arrives (a moment after the window is shown; seconds on a busy machine)
// the window shows its own background, the toolkit theme's grey. It takes the web view's background
// instead (white unless the page is to be see-through), so a window shown before its page painted
// looks like the page about to appear. A see-through web view leaves the window as it is.
void match_window_to_page(GtkWidget* window, WebKitWebView* view);

}  // namespace framework_webkitgtk
