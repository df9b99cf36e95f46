#pragma once
// A window's own background, matched to its page's; and the focus a window may never take.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace framework_webkitgtk {

// Until a page's first frame arrives (a moment after the window is shown; seconds on a busy machine)
// the window shows its own background, the toolkit theme's grey. It takes the web view's background
// instead (white unless the page is to be see-through), so a window shown before its page painted
// looks like the page about to appear. A see-through web view makes the window see-through too: the
// screen's visual with an alpha channel where there is one (a compositor then blends the page's
// transparent parts with what lies below), and no background of its own. Called before the window
// is realised.
void match_window_to_page(GtkWidget* window, WebKitWebView* view);

// A window that never takes the keyboard focus: the window manager is told it wants no input and
// is not offered to take the focus itself, so a click on it leaves the focus where it is. Called
// before the window is realised.
void never_take_focus(GtkWidget* window);

}  // namespace framework_webkitgtk
