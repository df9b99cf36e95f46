#pragma once
// The desktop the helper checks the window against: the same X11 backend the shell asks, so both
// sides read the window's process, rectangle and states the same way.

#include <memory>

#include "os/desktop.hpp"

namespace os::x11_capture {

// None when the display cannot be reached.
std::shared_ptr<os::desktop::DesktopBackend> connect_desktop();

}  // namespace os::x11_capture
