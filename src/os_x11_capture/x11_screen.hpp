#pragma once
// The X server as the capture helper reads it: the pixels of a rectangle of the screen and a window's
// title. One connection, opened from DISPLAY (and the authority file the X libraries find).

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

  // The screen's pixels inside the rectangle (root coordinates, physical pixels), what other windows
  // in front of it show included; the parts beyond the screen keep the fill colour. Fails on a visual
  // that is not true colour at 24 or 32 bits a pixel, or when the server refuses.
  std::expected<RgbImage, std::string> grab(std::int32_t left, std::int32_t top, std::int32_t right,
                                            std::int32_t bottom);
  // The window's rectangle as `grab` reads it, but from the window's own contents where a compositor
  // keeps them (its top-level frame redirected), so that other windows in front do not show; the
  // screen otherwise.
  std::expected<RgbImage, std::string> grab_window(std::uint64_t window, std::int32_t left, std::int32_t top,
                                                   std::int32_t right, std::int32_t bottom);
  // _NET_WM_NAME, else WM_NAME; none when the window has neither (or is gone).
  std::optional<std::string> title(std::uint64_t window);

 private:
  struct State;
  explicit X11Screen(std::unique_ptr<State> state);
  // The rectangle from the composited pixmap of the window's top-level frame; none where the window
  // is not redirected, the rectangle leaves the frame, or the pixmap is blank.
  std::optional<RgbImage> composited(std::uint64_t window, std::int32_t left, std::int32_t top,
                                     std::int32_t right, std::int32_t bottom);
  std::unique_ptr<State> state_;
};

}  // namespace os::x11_capture
