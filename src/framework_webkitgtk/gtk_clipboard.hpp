#pragma once
// The desktop's clipboard (the X CLIPBOARD selection) through GTK, for the clipboard facility.

#include <chrono>
#include <memory>

#include "framework/backend.hpp"

namespace framework_webkitgtk {

// How long a read waits for the program that holds the clipboard before it answers nothing.
inline constexpr std::chrono::milliseconds kClipboardWait{10000};

// The clipboard the backend answers from `Backend::clipboard()`. Make it once GTK is initialised;
// its calls may then come from any thread: each is carried out on the thread that runs GTK's main
// context. Reads use GTK's requests, which answer from the loop, never a loop run inside the caller:
// a request is answered when the holder has (or after `wait`), and a blocking read waits for that on
// another thread, while on GTK's thread itself it answers nothing at once (use the requests there).
std::shared_ptr<framework::PlatformClipboard> make_gtk_clipboard(
    std::chrono::milliseconds wait = kClipboardWait);

}  // namespace framework_webkitgtk
