#pragma once
// The X server as the capture helper reads it: a window's own pixels and its title. One connection,
// opened from DISPLAY (and the authority file the X libraries find).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "os_x11_capture/capture_image.hpp"

namespace os::x11_capture {

class X11Screen {
 public:
  // The connection, or why there is none.
  static std::expected<X11Screen, std::string> connect();
  ~X11Screen();
  X11Screen(X11Screen&&) noexcept;
  X11Screen& operator=(X11Screen&&) noexcept;

  // The window's own pixels inside the rectangle (root coordinates, physical pixels, the window
  // manager's frame included), whatever other windows cover it: from the contents a compositor keeps
  // of its top-level frame, or, where none does, from contents the frame is given for the moment
  // (Composite's automatic redirection), once the window has drawn what covering windows hid. The
  // screen itself is never read, so another window never shows in the picture. Fails when the
  // server offers no redirection, the rectangle is not the frame's, the window does not draw itself
  // within `repaint_wait`, or its visual is not true colour at 24 or 32 bits a pixel.
  std::expected<RgbImage, std::string> grab_window(std::uint64_t window, std::int32_t left, std::int32_t top,
                                                   std::int32_t right, std::int32_t bottom,
                                                   std::chrono::milliseconds repaint_wait);
  // _NET_WM_NAME, else WM_NAME; none when the window has neither (or is gone). A title longer than
  // 256 KiB is read as far as that (`cut`), up to the last whole character.
  struct Title {
    std::string text;
    bool cut = false;
  };
  std::optional<Title> title(std::uint64_t window);

 private:
  struct State;
  explicit X11Screen(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace os::x11_capture
