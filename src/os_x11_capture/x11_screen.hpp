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
  // _NET_WM_NAME, else WM_NAME; none when the window has neither (or is gone).
  std::optional<std::string> title(std::uint64_t window);

 private:
  struct State;
  explicit X11Screen(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace os::x11_capture
