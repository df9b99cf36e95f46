#pragma once
// The X connection breaking (the X server ended), told to the backend instead of ending the process.
// GTK's own handler of the connection's I/O error ends the process at once, without a word; this
// one calls back and lets the program quit as it does when asked. Kept apart from the backend, so
// that the X library's names reach no other file.

#include <functional>

#include <gdk/gdk.h>

namespace framework_webkitgtk {

// From now on a broken connection of `display` (an X11 display; others are left alone) calls
// `on_lost` once, on the thread that met the break, from inside the X call that met it. `on_lost`
// should not return: the toolkit's call would go on with a reply that was never read, and every
// later call on the connection fails the same way. If it returns, the process ends (code 1). One
// watch at a time: a later call replaces the earlier. Call after GTK opened the display, on its
// thread.
void watch_display_loss(GdkDisplay* display, std::function<void()> on_lost);

// Ends the watch: a break after this ends the process, as GTK would.
void unwatch_display_loss();

}  // namespace framework_webkitgtk
