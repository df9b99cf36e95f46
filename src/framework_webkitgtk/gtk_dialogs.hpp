#pragma once
// The framework's native dialogs (message, ask, confirm, open, save) as GTK dialogs.

#include <gtk/gtk.h>

#include "framework/backend.hpp"

namespace framework_webkitgtk {

// Shows the dialog `request` asks for, over `parent` when there is one, and returns at once: the
// dialog is not modal to the main loop, which keeps running while the user decides. `answer` is
// called exactly once, on the GTK main thread, with the answer in the form the dialog facility reads
// (a button's label, true or false, a path, a list of paths), or null when the dialog was dismissed.
// Call on the GTK main thread.
void show_gtk_dialog(GtkWindow* parent, const framework::DialogRequest& request,
                     framework::DialogAnswer answer);

}  // namespace framework_webkitgtk
