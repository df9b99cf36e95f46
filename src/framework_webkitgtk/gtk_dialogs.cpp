#include "framework_webkitgtk/gtk_dialogs.hpp"

namespace framework_webkitgtk {

void show_gtk_dialog(GtkWindow* parent, const framework::DialogRequest& request,
                     framework::DialogAnswer answer) {
  (void)parent;
  (void)request;
  answer(nullptr);
}

}  // namespace framework_webkitgtk
