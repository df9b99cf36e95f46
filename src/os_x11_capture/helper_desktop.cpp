// The helper's desktop backend: the X11 one, on the display of the environment.

#include "os_x11_capture/helper_desktop.hpp"

#include "os_x11/x11_desktop.hpp"

namespace os::x11_capture {

std::shared_ptr<os::desktop::DesktopBackend> connect_desktop() {
  auto desktop = os::x11::connect_desktop(std::string());
  if (!desktop)
    return nullptr;
  return std::move(*desktop);
}

}  // namespace os::x11_capture
