#pragma once
// One capture as the helper runs it: the window checked against the request before and after each
// stage (and before every accessibility node), the image from the screen, the text from the
// accessibility bus.

#include <expected>
#include <string>

#include "computer/computer_capture.hpp"
#include "os/desktop.hpp"
#include "os_x11_capture/capture_rules.hpp"
#include "os_x11_capture/x11_screen.hpp"

namespace os::x11_capture {

// The window, its process, its rectangle, its visibility and (when asked) its foreground state are
// as the request says, and the input desktop is the user's own; else the first sentence that fails.
std::expected<void, std::string> verify(os::desktop::DesktopBackend& desktop, const Request& request);

// The whole capture: a result with the image and text asked for, or one whose only member is `error`.
computer::capture::Observation run_capture(const Request& request, os::desktop::DesktopBackend& desktop,
                                           X11Screen& screen, const Limits& limits = {});

}  // namespace os::x11_capture
