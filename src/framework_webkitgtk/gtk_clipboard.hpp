#pragma once
// The desktop's clipboard (the X CLIPBOARD selection) through GTK, for the clipboard facility.

#include <memory>

#include "framework/backend.hpp"

namespace framework_webkitgtk {

// The clipboard the backend answers from `Backend::clipboard()`. Make it once GTK is initialised;
// its calls may then come from any thread: each is carried out on the thread that runs GTK's main
// context, and a read made on that thread itself runs there without waiting for a hop.
std::shared_ptr<framework::PlatformClipboard> make_gtk_clipboard();

}  // namespace framework_webkitgtk
