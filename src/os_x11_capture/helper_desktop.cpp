// The helper's desktop backend.

#include "os_x11_capture/helper_desktop.hpp"

namespace os::x11_capture {

std::shared_ptr<os::desktop::DesktopBackend> connect_desktop() {
  return nullptr;
}

}  // namespace os::x11_capture
